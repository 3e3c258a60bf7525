// Runs the built kel-box-emu in the test's namespace on loopback and plays the host against it
// with a plain UDP socket, as the plug-in's stagebox transport would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "common/wire/control_datagram.h"
#include "common/wire/stagebox_status.h"
#include "driver/stagebox/stagebox_owner.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kd = kel::driver;

// The tests give the box no data port, so this must equal the port it uses by default.
constexpr uint16_t kDataPort = 6138;

// The last byte is set in host order before the swap: 2 gives 127.0.0.2. The result compares
// directly with the addresses recvfrom fills in.
uint32_t loopback_address(uint8_t last) { return htonl(0x7F000000u | last); }

// One received datagram and where it came from.
struct Datagram {
  std::vector<uint8_t> bytes;
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;
};

// The host's side: one UDP socket on 127.0.0.1 with a short receive time-out.
class TestHost {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back, so that several
  // hosts can live in one test and each can name its own port in a claim.
  explicit TestHost(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 4 MiB so that capture arriving while the test is busy elsewhere can queue instead
    // of being lost.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The 20 ms limit lets the waiting loops below look at their deadlines even when nothing
    // arrives.
    timeval tv{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = loopback_address(1);
    sin.sin_port = htons(port);
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check through ok().
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~TestHost() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  uint32_t address() const { return loopback_address(1); }

  void send(const void* data, size_t length, uint16_t to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback_address(1);
    to.sin_port = htons(to_port);
    ::sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void send_control(const kd::ControlDatagram& r, uint16_t to_port = kDataPort) const {
    uint8_t b[16];
    kd::write_control(r, b);
    send(b, sizeof b, to_port);
  }
  // Waits up to the receive time-out for one datagram.
  std::optional<Datagram> receive(int flags = 0) const {
    Datagram d;
    // Larger than any UDP payload, so a datagram is not cut short; the vector shrinks to the
    // received length below.
    d.bytes.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), flags, reinterpret_cast<sockaddr*>(&from), &len);
    // A time-out and a socket error look the same to the caller, and both mean trying again until
    // the caller's own deadline.
    if (n < 0) return std::nullopt;
    d.bytes.resize(size_t(n));
    d.address = from.sin_addr.s_addr;
    d.port = ntohs(from.sin_port);
    return d;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// The emulator as a child process; killed when the test leaves early.
class Emulator : public kel::test::ChildProcess {
 public:
  Emulator(const kel::test::TempDir& dir, std::vector<std::string> args)
      : ChildProcess(command(dir.file("box.json"), std::move(args)), dir.file("out.txt"), dir.file("err.txt")),
        dir_(dir),
        json_path_(dir.file("box.json")) {}
  // The tests read this after wait() has returned, so the counters are the final ones and the box
  // is no longer writing the file.
  nlohmann::json report() const {
    return kel::test::parse_json_or_fail(kel::test::read_file(json_path_), "report", "stderr: " + err());
  }
  std::string err() const { return kel::test::read_file(dir_.file("err.txt")); }

 private:
  // Static because it runs while the base class is being built, before this class's own members
  // exist.
  static std::vector<std::string> command(const std::string& json_path, std::vector<std::string> args) {
    std::vector<std::string> text = {KEL_BOX_EMU_PATH};
    text.insert(text.end(), args.begin(), args.end());
    text.insert(text.end(), {"--json-out", json_path});
    return text;
  }

  // Only a reference is kept, so a test must declare its TempDir before the emulator, which is
  // then destroyed first.
  const kel::test::TempDir& dir_;
  std::string json_path_;
};

bool is_status(const Datagram& d) {
  return kd::parse_stagebox_status(d.bytes.data(), d.bytes.size()).valid();
}

// Returns none for whatever does not parse as audio, which lets callers pick the audio out of a
// socket that also carries status and control datagrams.
std::optional<kd::AudioDatagram> as_audio(const Datagram& d) {
  kd::AudioDatagram a;
  if (kd::parse_audio_datagram(d.bytes.data(), d.bytes.size(), &a) != kd::AudioParseStatus::Ok) return std::nullopt;
  return a;
}

// Claims every 100 ms (to port) until a status names a decision for this host; the status, or
// none after the limit.
std::optional<kd::StageboxStatus> claim_until_status(const TestHost& host, uint32_t uid, uint16_t port = kDataPort,
                                                     std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = Clock::now() + limit;
  auto next_claim = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_claim) {
      host.send_control(kd::make_claim(uid, host.port()), port);
      // Advances from the planned time, not from now, so a late round does not push the later
      // claims back.
      next_claim += 100ms;
    }
    const auto d = host.receive();
    if (!d || !is_status(*d)) continue;
    const kd::StageboxStatus s = kd::parse_stagebox_status(d->bytes.data(), d->bytes.size());
    // State 0 names no owner yet, so such a status is passed over and claiming goes on. A nonzero
    // state may name this host or another one; decision_for tells which.
    if (s.record.owner_state != 0) return s;
  }
  return std::nullopt;
}

// Runs the host's own ownership decision on the status: the reported owner is compared with this
// socket's address and port and the uid. A status from which no owner can be read gives Unknown.
kd::ReturnState decision_for(const kd::StageboxStatus& s, const TestHost& host, uint32_t uid) {
  kd::StageboxOwner owner;
  if (!kd::stagebox_owner_from_status(s, &owner)) return kd::ReturnState::Unknown;
  return kd::decide_ownership(owner, {host.address(), host.port(), uid}, true).state;
}

// Collects the audio datagrams that arrive within the time given.
// Audio datagrams for span, or (when blocks is not 0) until blocks whole blocks have begun and one
// more after them, waiting at most span; a busy machine may pace the box late.
std::vector<Datagram> collect_audio(const TestHost& host, std::chrono::milliseconds span, size_t blocks = 0) {
  std::vector<Datagram> list;
  size_t begun = 0;
  const auto deadline = Clock::now() + span;
  // Runs on while begun equals blocks: with 100, it ends after the first slice of block 101, by
  // which time the slices sent for block 100 have had their turn.
  while (Clock::now() < deadline && (blocks == 0 || begun <= blocks)) {
    auto d = host.receive();
    if (!d) continue;
    const auto x = as_audio(*d);
    if (!x) continue;
    // The slice that starts at channel 0 marks a new block. A lost first slice leaves its block
    // uncounted, and a duplicated one counts twice.
    if (x->header.first_channel == 0) ++begun;
    list.push_back(std::move(*d));
  }
  return list;
}

TEST(KelBoxEmu, ClaimedBoxStreamsCaptureLoopsPlaybackBackAndAnswersEverything) {
  kel::test::TempDir dir;
  Emulator emu(dir, {"--duration", "20", "--loopback-delay-ms", "20", "--tone", "0", "--model", "8pre", "--card",
                     "USB Audio Interface", "--latency-mode", "low", "--json-interval-ms", "0"});
  ASSERT_TRUE(emu.started());
  TestHost a, b;
  ASSERT_TRUE(a.ok() && b.ok());

  // Ownership goes to the first claimant and the status says so with everything a host reads.
  const auto status = claim_until_status(a, 0xA11CE);
  ASSERT_TRUE(status.has_value()) << emu.err();
  EXPECT_EQ(uint32_t(status->record.version), 20u);
  EXPECT_EQ(uint16_t(status->record.receive_port), kDataPort);
  EXPECT_EQ(decision_for(*status, a, 0xA11CE), kd::ReturnState::Owner);
  kd::StageboxGeometry g;
  ASSERT_TRUE(kd::extract_stagebox_geometry(*status, &g));
  EXPECT_EQ(g.inputs, 18);
  EXPECT_EQ(g.outputs, 14);
  EXPECT_EQ(g.rate_mask, 0x0A);
  EXPECT_STREQ(g.model, "8pre");
  EXPECT_STREQ(g.card_name, "USB Audio Interface");
  EXPECT_EQ(kd::stagebox_latency_mode(*status), 2);

  // Capture arrives at 48000 Hz in blocks of 64 frames, as five frame-major slices of at most 4 channels.
  const auto capture = collect_audio(a, 3000ms, 100);
  // Groups the slices by block sequence, keeping the first channel of each, so that a missing
  // slice shows as a gap in the set.
  std::map<uint32_t, std::set<uint16_t>> slices;
  for (const Datagram& d : capture) {
    // Safe to dereference, since collect_audio keeps only datagrams that parse as audio.
    const kd::AudioDatagram x = *as_audio(d);
    EXPECT_EQ(d.port, kDataPort);
    EXPECT_EQ(x.header.sample_rate, 48000u);
    EXPECT_EQ(x.header.frames, 64);
    EXPECT_EQ(x.total_channels, 18);
    EXPECT_EQ(x.header.flags, kd::FLAG_FRAME_MAJOR);
    // 18 channels in slices of 4 leave 2 for the fifth slice, which starts at channel 16.
    EXPECT_EQ(x.header.channels, x.header.first_channel == 16 ? 2 : 4);
    // A 32-byte header and 4 bytes a sample: 32 + 4 x 4 x 64 = 1056 bytes for a full slice and 544
    // for the last one.
    EXPECT_EQ(d.bytes.size(), 32u + 4u * x.header.channels * 64u);
    slices[x.header.sequence].insert(x.header.first_channel);
  }
  ASSERT_GE(slices.size(), 100u);  // about 140 ms of capture
  for (const auto& [sequence, firsts] : slices) {
    // Collecting can begin or end in the middle of a block, so the first and last sequences may
    // lack slices through no fault of the box.
    if (sequence == slices.begin()->first || sequence == slices.rbegin()->first) continue;
    EXPECT_EQ(firsts, (std::set<uint16_t>{0, 4, 8, 12, 16})) << sequence;
  }

  // An echo request is answered with its sequence.
  a.send_control(kd::make_echo_request(4242));
  bool echoed = false;
  // Capture keeps streaming to this socket, so the loop has to read past audio and status
  // datagrams until the reply turns up.
  for (auto deadline = Clock::now() + 2s; !echoed && Clock::now() < deadline;) {
    const auto d = a.receive();
    kd::ControlDatagram r;
    echoed = d && kd::parse_control(d->bytes.data(), d->bytes.size(), &r) == kd::ControlParseStatus::Ok &&
             r.is(kd::ControlType::EchoReply) && r.low() == 4242;
  }
  EXPECT_TRUE(echoed);

  // A second claimant from another port is told that someone else owns the outputs.
  const auto other = claim_until_status(b, 0xB0B);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(decision_for(*other, b, 0xB0B), kd::ReturnState::Denied);

  // Playback: 600 blocks of 14 channels x 32 frames at the host's pace (a count, not a time, so a
  // late sender on a busy machine still sends them all); the box loops them back 20 ms later.
  std::vector<float> planar(14 * 32, 0.5f);
  std::vector<uint8_t> buffer(kd::kDatagramBufferSize);
  bool looped = false;
  uint32_t sequence = 1;
  auto next = Clock::now();
  // 32 frames at 48000 Hz last about 667 microseconds, so the 600 blocks take about 0.4 s.
  // Sleeping until a planned time lets a late sender catch up instead of drifting.
  for (int block = 0; block < 600; ++block, next += std::chrono::microseconds(667)) {
    std::this_thread::sleep_until(next);
    kd::AudioBlockSource src;
    src.samples = planar.data();
    src.layout = kd::kLayoutPlanar;
    src.total_channels = 14;
    src.frames = 32;
    src.mtu = 1500;
    src.sequence = sequence++;
    src.sample_rate = 48000;
    src.extra_flags = kd::FLAG_FRAME_MAJOR;
    kd::packetize_audio(src, buffer.data(), buffer.size(),
                        [&](const uint8_t* d, size_t n, uint16_t, uint16_t) { a.send(d, n, kDataPort); });
    // Takes whatever has already arrived without waiting, which empties the socket between blocks
    // and keeps the sending pace.
    while (const auto d = a.receive(MSG_DONTWAIT)) {
      const auto x = as_audio(*d);
      // 0.5 is exact in binary floating point, so a sample looped back unchanged can be compared
      // with ==.
      if (x && x->header.first_channel == 0 && x->sample(0) == 0.5f) looped = true;
    }
  }
  // A box slowed by a loaded machine may loop the blocks back after the last one went out.
  for (const auto until = Clock::now() + 2s; !looped && Clock::now() < until;) {
    if (const auto d = a.receive(0)) {
      const auto x = as_audio(*d);
      if (x && x->header.first_channel == 0 && x->sample(0) == 0.5f) looped = true;
    }
  }
  EXPECT_TRUE(looped);
  // 800 bytes, the size of the second slice of a block: 14 channels go out as 8 and 6. It comes
  // from b's port, which does not own the outputs, and must raise playback_foreign.
  b.send(buffer.data(), 32 + 4 * 6 * 32, kDataPort);  // the non-owner's playback is not taken

  // Names the same uid and port as the claim, so that the box can match the release to its owner.
  a.send_control(kd::make_release(0xA11CE, a.port()));
  // Gives the box time to take in the last datagrams before it is stopped, as the report checks
  // count them.
  std::this_thread::sleep_for(100ms);
  emu.terminate();
  ASSERT_EQ(emu.wait(5s), 0) << emu.err();

  const nlohmann::json j = emu.report();
  EXPECT_EQ(j["data_port"], kDataPort);
  // Back to 0 because the owner released the box before the end.
  EXPECT_EQ(j["owner"]["state"], 0);
  const nlohmann::json& c = j["counters"];
  EXPECT_EQ(c["claims_granted"], 1);
  EXPECT_GE(c["claims_denied"].get<int>(), 1);
  EXPECT_EQ(c["releases_honoured"], 1);
  EXPECT_GE(c["echo_replies_sent"].get<int>(), 1);
  EXPECT_GE(c["playback_foreign"].get<int>(), 1);
  EXPECT_EQ(c["send_failures"], 0);
  const nlohmann::json& p = j["playback"];
  // Half of the 600 blocks sent is enough, which leaves room for loss on a busy machine.
  EXPECT_GE(p["blocks_complete"].get<int>(), 300);
  EXPECT_EQ(p["channels"], 14);
  EXPECT_EQ(p["slice_channels"], 8);
  EXPECT_EQ(p["block_frames"], 32);
  EXPECT_EQ(p["flags"], 1);
  // 20 ms at 48000 Hz is 960 frames.
  EXPECT_EQ(j["loopback"]["delay_frames"], 960);
  EXPECT_GT(j["loopback"]["frames_written"].get<int>(), 0);
}

TEST(KelBoxEmu, TheOwnersRateRequestSwitchesTheCaptureWithinTheHostsWindow) {
  kel::test::TempDir dir;
  // Each entry reads rate:inputs/outputs, so the switch to 96000 Hz must also cut the capture from
  // 18 channels to 8.
  Emulator emu(dir, {"--duration", "10", "--rates", "48000:18/14,96000:8/8", "--rate-switch-ms", "200",
                     "--beacon-port", "0"});
  ASSERT_TRUE(emu.started());
  TestHost a;
  // Only the owner's rate request is meant to count, so the claim has to be answered first.
  ASSERT_TRUE(claim_until_status(a, 7).has_value()) << emu.err();
  a.send_control(kd::make_rate_request(96000));
  const auto asked = Clock::now();
  std::optional<uint16_t> channels_at_96k;
  // Waits far longer than the 1 s allowed below, so that a slow switch fails differently from one
  // that never happens.
  while (!channels_at_96k && Clock::now() < asked + 6s) {
    const auto d = a.receive();
    const auto x = d ? as_audio(*d) : std::nullopt;
    // Datagrams still sent at the old rate are skipped; the first one at 96000 Hz gives the new
    // channel count.
    if (x && x->header.sample_rate == 96000) channels_at_96k = x->total_channels;
  }
  ASSERT_TRUE(channels_at_96k.has_value());
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(*channels_at_96k, 8);
  emu.terminate();
  ASSERT_EQ(emu.wait(5s), 0) << emu.err();
  const nlohmann::json j = emu.report();
  EXPECT_EQ(j["rate"], 96000);
  EXPECT_EQ(j["inputs"], 8);
  EXPECT_EQ(j["counters"]["rate_switches"], 1);
}

TEST(KelBoxEmu, ScriptedFaultsShowInTheCaptureStream) {
  kel::test::TempDir dir;
  Emulator emu(dir, {"--duration", "10", "--drop-blocks", "20", "--duplicate", "10", "--send-from", "127.0.0.2",
                     "--seed", "5", "--beacon-port", "0"});
  ASSERT_TRUE(emu.started());
  TestHost a;
  ASSERT_TRUE(claim_until_status(a, 7).has_value()) << emu.err();
  const auto capture = collect_audio(a, 300ms);
  // The map below must not be empty, because its first and last entries are dereferenced.
  ASSERT_FALSE(capture.empty());
  std::map<uint32_t, int> per_block;
  for (const Datagram& d : capture) {
    EXPECT_EQ(d.address, loopback_address(2));  // a third address, not the one claimed at
    ++per_block[as_audio(d)->header.sequence];
  }
  // Counts the sequences from first to last seen: blocks 10, 11 and 13 span 4 but fill only 3
  // entries, which shows that 12 is missing.
  const uint32_t span = per_block.rbegin()->first - per_block.begin()->first + 1;
  EXPECT_LT(per_block.size(), span);  // whole blocks are missing
  bool duplicated = false;
  // A whole block is five slices, so a sixth datagram with the same sequence can only be a copy.
  for (const auto& [sequence, count] : per_block) duplicated = duplicated || count > 5;
  EXPECT_TRUE(duplicated);
  emu.terminate();
  ASSERT_EQ(emu.wait(5s), 0) << emu.err();
  const nlohmann::json j = emu.report();
  EXPECT_GT(j["faults"]["dropped_blocks"].get<int>(), 0);
  EXPECT_GT(j["faults"]["duplicated"].get<int>(), 0);
}

TEST(KelBoxEmu, AForeignOwnerIsReportedAndTheClaimantGetsOnlyTheInputs) {
  kel::test::TempDir dir;
  Emulator emu(dir, {"--duration", "10", "--foreign-owner", "10.77.0.9:6134", "--beacon-port", "0"});
  ASSERT_TRUE(emu.started());
  TestHost a;
  const auto status = claim_until_status(a, 7);
  ASSERT_TRUE(status.has_value()) << emu.err();
  // The box names the foreign owner from the start, so the claim is answered with a denial and
  // never granted.
  EXPECT_EQ(decision_for(*status, a, 7), kd::ReturnState::Denied);
  char text[kd::kOwnerTextSize];
  kd::StageboxOwner owner;
  ASSERT_TRUE(kd::stagebox_owner_from_status(*status, &owner));
  kd::format_owner_text(owner, text, sizeof text);
  EXPECT_STREQ(text, "10.77.0.9:6134 uid=0");
  // Capture still reaches a denied claimant; only the outputs belong to the owner.
  EXPECT_FALSE(collect_audio(a, 100ms).empty());
  emu.terminate();
  ASSERT_EQ(emu.wait(5s), 0) << emu.err();
  EXPECT_GE(emu.report()["counters"]["claims_denied"].get<int>(), 1);
}

TEST(KelBoxEmu, AMovedDataPortIsAnnouncedFromTheNewPortAndServedThere) {
  kel::test::TempDir dir;
  Emulator emu(dir, {"--duration", "10", "--move-port-at-s", "0.5", "--move-port-to", "7000", "--beacon-port", "0"});
  ASSERT_TRUE(emu.started());
  TestHost a;
  // The box serves port 6138 first, so the claim goes there; the move is set for 0.5 s into the
  // run.
  ASSERT_TRUE(claim_until_status(a, 7).has_value()) << emu.err();
  std::optional<Datagram> moved;
  for (auto deadline = Clock::now() + 3s; !moved && Clock::now() < deadline;) {
    auto d = a.receive();
    // Statuses sent from the old port are ignored, since only the source port shows that the box
    // has really moved.
    if (d && is_status(*d) && d->port == 7000) moved = std::move(d);
  }
  ASSERT_TRUE(moved.has_value());
  const kd::StageboxStatus s = kd::parse_stagebox_status(moved->bytes.data(), moved->bytes.size());
  // The port written in the status has to agree with the one it was sent from, as a host may
  // follow either.
  EXPECT_EQ(uint16_t(s.record.receive_port), 7000);
  a.send_control(kd::make_echo_request(9), 7000);
  bool answered = false;
  for (auto deadline = Clock::now() + 2s; !answered && Clock::now() < deadline;) {
    const auto d = a.receive();
    kd::ControlDatagram r;
    // The reply must also come from 7000; an answer from the old port would not show that the new
    // one is served.
    answered = d && d->port == 7000 &&
               kd::parse_control(d->bytes.data(), d->bytes.size(), &r) == kd::ControlParseStatus::Ok &&
               r.is(kd::ControlType::EchoReply);
  }
  EXPECT_TRUE(answered);
  emu.terminate();
  ASSERT_EQ(emu.wait(5s), 0) << emu.err();
  const nlohmann::json j = emu.report();
  EXPECT_EQ(j["data_port"], 7000);
  EXPECT_EQ(j["counters"]["port_moves"], 1);
}

TEST(KelBoxEmu, AnnouncesItselfAsAStageboxAndServesHostsThatAnnounceThemselves) {
  kel::test::TempDir dir;
  // Bound before the box starts, because its port goes into the box's command line as the beacon
  // target.
  TestHost beacon_listener;
  TestHost a;
  ASSERT_TRUE(beacon_listener.ok() && a.ok());
  const std::string to = "127.0.0.1:" + std::to_string(beacon_listener.port());
  // Unlike the tests that pass --beacon-port 0, this one leaves the beacon port alone, since the
  // box must hear the host's announcement there.
  Emulator emu(dir, {"--duration", "10", "--name", "box-e2e", "--beacon-to", to});
  ASSERT_TRUE(emu.started());

  std::optional<kel::BeaconPeer> peer;
  for (auto deadline = Clock::now() + 3s; !peer && Clock::now() < deadline;) {
    const auto d = beacon_listener.receive();
    if (d) peer = kel::parse_beacon_announce(d->bytes.data(), d->bytes.size());
  }
  ASSERT_TRUE(peer.has_value()) << emu.err();
  EXPECT_EQ(peer->kind, 4);
  EXPECT_EQ(peer->name, "box-e2e");
  // The announcement carries the data port in a, which is how a host learns where to send its
  // claim.
  EXPECT_EQ(peer->a, kDataPort);

  // A host that announces itself (kind 5, its data port in b) to the box's beacon port gets the
  // status without claiming.
  const kel::BeaconDatagram hello = kel::encode_beacon_announce(5, a.port(), a.port(), 0, "direct-test-host");
  bool got_status = false;
  for (auto deadline = Clock::now() + 4s, next = Clock::now(); !got_status && Clock::now() < deadline;) {
    if (Clock::now() >= next) {
      // Repeated every 500 ms, so one lost announcement does not fail the test. Host a never
      // claims, so a status can reach it only because of these.
      a.send(hello.data(), hello.size(), kel::kBeaconPort);
      next += 500ms;
    }
    const auto d = a.receive();
    got_status = d && is_status(*d);
  }
  EXPECT_TRUE(got_status);
  emu.terminate();
  ASSERT_EQ(emu.wait(5s), 0) << emu.err();
  EXPECT_GE(emu.report()["counters"]["direct_announces"].get<int>(), 1);
}

TEST(KelBoxEmu, EndsByItselfAfterItsDurationAndRefusesBadOptions) {
  kel::test::TempDir dir;
  Emulator emu(dir, {"--duration", "0.3", "--beacon-port", "0"});
  ASSERT_TRUE(emu.started());
  // No terminate() here: the exit code 0 has to come from the duration alone.
  EXPECT_EQ(emu.wait(5s), 0) << emu.err();
  // The capture sequence advances although no host ever claimed the box.
  EXPECT_EQ(emu.report()["capture_sequence"].get<int>() > 0, true);

  Emulator bad(dir, {"--rate", "12345"});
  ASSERT_TRUE(bad.started());
  // Options that cannot be used end the process with code 2, distinct from the 0 of an orderly
  // end.
  EXPECT_EQ(bad.wait(5s), 2);
}

}  // namespace
