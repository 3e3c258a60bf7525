// Runs the built kel-mixer-emu in the test's namespace on loopback and plays the network bridge
// against it with a plain UDP socket on the bridge's receive port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "common/wire/control_datagram.h"
#include "common/wire/node_status_datagram.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kd = kel::driver;

// Doubles as the default destination of FakeBridge::send. The second test starts the mixer without
// a port option and expects the beacon to announce this number, so it has to equal the emulator's
// own default.
constexpr uint16_t kMixerPort = 6130;
// Also written out as text in the second test's --bridge argument and in the first test's report
// check, so all three change together.
constexpr uint16_t kBridgePort = 6131;

struct Received {
  std::vector<uint8_t> bytes;
};

// The bridge's side: one UDP socket on 127.0.0.1 with a short receive time-out.
class FakeBridge {
 public:
  // A failed bind shows only through ok(), which the tests assert before they start the mixer.
  // Binding first also means that nothing the mixer sends early is lost.
  explicit FakeBridge(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 4 MiB so that bursts wait in the socket while the test is busy elsewhere; the
    // kernel may grant less.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // After 20 ms without a datagram receive() gives up, which lets the polling loops look at
    // their deadlines.
    timeval tv{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  ~FakeBridge() { ::close(fd_); }
  bool ok() const { return ok_; }

  void send(const void* data, size_t length, uint16_t to_port = kMixerPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ::sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Empty on a time-out and on any other recv error alike. A zero-length datagram still counts as
  // received, with no bytes.
  std::optional<Received> receive() const {
    Received r;
    // Larger than any UDP payload, so recv cannot cut a datagram short; the vector then shrinks to
    // the real length.
    r.bytes.resize(65536);
    const ssize_t n = ::recv(fd_, r.bytes.data(), r.bytes.size(), 0);
    if (n < 0) return std::nullopt;
    r.bytes.resize(size_t(n));
    return r;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The emulator as a child process; killed when the test leaves early.
class MixerProcess : public kel::test::ChildProcess {
 public:
  // The base class is initialised before dir_ and report_, so its arguments use the parameter dir
  // and not the members. dir_ is a reference: the TempDir must outlive this object, which the
  // tests ensure by declaring it first.
  MixerProcess(const kel::test::TempDir& dir, std::vector<std::string> args)
      : ChildProcess(command(dir.file("mixer.json"), std::move(args)), dir.file("out.txt"), dir.file("err.txt")),
        dir_(dir),
        report_(dir.file("mixer.json")) {}
  // Call it after wait() has returned, when the child has finished with the file. The child's
  // stderr goes into the failure message if the JSON does not parse.
  nlohmann::json report() const {
    return kel::test::parse_json_or_fail(kel::test::read_file(report_), "report",
                                         "stderr: " + kel::test::read_file(dir_.file("err.txt")));
  }

 private:
  // Static because it runs while the base class is being built, before this object's own members
  // exist.
  static std::vector<std::string> command(const std::string& report, std::vector<std::string> args) {
    std::vector<std::string> text = {KEL_MIXER_EMU_PATH, "--report", report, "--report-interval-ms", "0"};
    text.insert(text.end(), args.begin(), args.end());
    return text;
  }

  const kel::test::TempDir& dir_;
  std::string report_;
};

std::vector<uint8_t> bridge_status() {
  kd::NodeStatusContent c;
  c.node_name = "e2e-bridge";
  c.channel_count = 8;
  c.receive_port = kBridgePort;
  c.build = "e2e";
  const auto bytes = kd::node_status_bytes(kd::build_node_status(c));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Sends one block of 8 channels by 64 frames. Each sample is the sequence plus its index in
// thousandths, so index 3 of block 500 is about 500.003 and a swapped sample or block would show.
// At MTU 1500 the block leaves as two datagrams.
void send_block(const FakeBridge& bridge, uint32_t sequence, std::vector<float>* samples_out = nullptr) {
  std::vector<float> samples(8 * 64);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(sequence) + float(i) * 1e-3f;
  if (samples_out) *samples_out = samples;
  kd::AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 8;
  src.frames = 64;
  src.mtu = 1500;
  src.sequence = sequence;
  src.sample_rate = 48000;
  uint8_t buffer[kd::kDatagramBufferSize];
  kd::packetize_audio(src, buffer, sizeof buffer,
                      [&](const uint8_t* d, size_t n, uint16_t, uint16_t) { bridge.send(d, n); });
}

// Reads the first four bytes in host order, so "KERN" becomes 0x4E52454B on a little-endian
// machine. Anything shorter than four bytes gives 0, which matches no known magic.
uint32_t magic_of(const Received& r) {
  uint32_t m = 0;
  if (r.bytes.size() >= 4) std::memcpy(&m, r.bytes.data(), 4);
  return m;
}

TEST(KelMixerEmu, LoopsTheBridgesAudioBackAndSendsItsControlsAndNames) {
  kel::test::TempDir dir;
  FakeBridge bridge(kBridgePort);
  ASSERT_TRUE(bridge.ok());
  MixerProcess mixer(dir, {"--loopback", "--duration", "20", "--control", "0:depth:2:5", "--channel-name",
                           "0:1:in:Vox"});
  ASSERT_TRUE(mixer.started());

  // Status until the mixer answers with the scheduled control.
  const std::vector<uint8_t> status = bridge_status();
  // Keeps what arrives in both phases, because the name record may come before or after the
  // control and the counts below cover the whole run.
  std::vector<Received> got;
  const auto deadline = Clock::now() + 5s;
  bool have_control = false;
  // The status is repeated because a datagram sent before the child has bound its port is simply
  // lost. The inner loop drains the socket until 20 ms pass in silence, which also paces the
  // repeats.
  while (!have_control && Clock::now() < deadline) {
    bridge.send(status.data(), status.size());
    for (auto r = bridge.receive(); r; r = bridge.receive()) {
      if (magic_of(*r) == kd::kControlMagic) have_control = true;
      got.push_back(*r);
    }
  }
  ASSERT_TRUE(have_control) << "no control from the mixer";
  std::vector<float> first;
  for (uint32_t seq = 0; seq < 10; ++seq) send_block(bridge, 500 + seq, seq == 0 ? &first : nullptr);
  // Forty bytes with a magic that the mixer must refuse. It may neither come back nor count as
  // audio: the report has to show 20 audio datagrams and one malformed under audio_magic.
  const uint8_t ker1[40] = {'1', 'R', 'E', 'K'};
  bridge.send(ker1, sizeof ker1);
  // Listens for the full second instead of stopping at the expected count, so that a surplus
  // datagram makes the exact counts below fail.
  for (auto end = Clock::now() + 1s; Clock::now() < end;) {
    if (auto r = bridge.receive()) got.push_back(*r);
  }

  int controls = 0, names = 0;
  std::vector<kd::AudioDatagram> audio;
  for (const Received& r : got) {
    const uint32_t m = magic_of(r);
    if (m == kd::kControlMagic) {
      ++controls;
      // The 2 and the 5 of "0:depth:2:5" appear at offsets 8 and 12, low byte first.
      const std::vector<uint8_t> want = {'K', 'E', 'R', 'C', 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0};
      EXPECT_EQ(r.bytes, want);
    } else if (m == 0x4E52454B) {
      ++names;
      // Eight bytes of header and a name field of 48.
      ASSERT_EQ(r.bytes.size(), 56u);
      EXPECT_EQ(std::memcmp(r.bytes.data(), "KERN\x01\x00\x01\x00Vox\0", 12), 0);
    } else {
      // Whatever is neither control nor name must parse as audio, so an unexpected kind of
      // datagram fails the test here.
      kd::AudioDatagram a{};
      ASSERT_EQ(kd::parse_audio_datagram(r.bytes.data(), r.bytes.size(), &a), kd::AudioParseStatus::Ok);
      audio.push_back(a);
    }
  }
  EXPECT_EQ(controls, 1);
  EXPECT_EQ(names, 1);
  ASSERT_EQ(audio.size(), 20u);  // ten blocks of two slices
  // The first block comes back unchanged, numbered from 0 by the mixer.
  std::vector<float> back(8 * 64);
  // Slices hold their samples channel by channel, while the sent block was interleaved by frame.
  // With first_channel 4, c 1 and f 2, sample 1 * 64 + 2 = 66 goes to back[2 * 8 + 4 + 1] =
  // back[21].
  for (size_t k = 0; k < 2; ++k) {
    const kd::AudioDatagram& a = audio[k];
    EXPECT_EQ(a.header.sequence, 0u);
    for (uint16_t c = 0; c < a.header.channels; ++c)
      for (uint16_t f = 0; f < 64; ++f) back[size_t(f) * 8 + a.header.first_channel + c] = a.sample(size_t(c) * 64 + f);
  }
  // Exact float comparison is right here, since loopback must not alter a single bit.
  EXPECT_EQ(back, first);
  // The bridge's 500 to 509 come back as 0 to 9.
  EXPECT_EQ(audio.back().header.sequence, 9u);

  // Ends the run well before its 20 s duration. An exit code of 0 shows that the emulator shuts
  // down in order when terminated, and the report is read only after that.
  mixer.terminate();
  EXPECT_EQ(mixer.wait(5000ms), 0);
  const nlohmann::json r = mixer.report();
  EXPECT_EQ(r["bridge"], "127.0.0.1:6131");
  EXPECT_EQ(r["received"]["audio"], 20);
  EXPECT_EQ(r["received"]["malformed_audio"], 1);
  EXPECT_EQ(r["received"]["malformed_by_rule"]["audio_magic"], 1);
  // A lower bound, as the number of repeated statuses depends on how fast the child started.
  EXPECT_GE(r["bridge_status"]["count"], 1);
  EXPECT_EQ(r["bridge_status"]["node_name"], "e2e-bridge");
  EXPECT_EQ(r["bridge_audio"]["blocks"], 10);
  EXPECT_EQ(r["bridge_audio"]["channels"], 8);
  EXPECT_EQ(r["loopback"]["complete_blocks"], 10);
  EXPECT_EQ(r["sent"]["datagrams"], 20);
  EXPECT_EQ(r["sent"]["controls"], 1);
  EXPECT_EQ(r["sent"]["names"], 1);
}

TEST(KelMixerEmu, AnnouncesItselfAsAMixerServerAndSendsToneWithFaults) {
  kel::test::TempDir dir;
  FakeBridge bridge(kBridgePort);
  FakeBridge listener(6170);
  ASSERT_TRUE(bridge.ok() && listener.ok());
  MixerProcess mixer(dir, {"--bridge", "127.0.0.1:6131", "--channels", "8", "--tone", "--duplicate", "100",
                           "--jump-at", "0:41", "--beacon-to", "127.0.0.1:6170", "--name", "mixer-e2e", "--duration",
                           "0.5", "--announce", "--beacon-port", "6180"});
  ASSERT_TRUE(mixer.started());
  std::optional<kel::BeaconPeer> peer;
  // A datagram that does not parse as a beacon leaves peer empty and the loop goes on.
  for (auto end = Clock::now() + 3s; !peer && Clock::now() < end;) {
    if (auto d = listener.receive()) peer = kel::parse_beacon_announce(d->bytes.data(), d->bytes.size());
  }
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->kind, 1);
  EXPECT_EQ(peer->name, "mixer-e2e");
  EXPECT_EQ(peer->a, kMixerPort);

  // Tone sent while the loop above waited for the beacon is still queued in the bridge's socket,
  // so the first entry is the first audio datagram of the run.
  std::vector<uint32_t> sequences;
  for (auto end = Clock::now() + 1s; Clock::now() < end;) {
    auto d = bridge.receive();
    kd::AudioDatagram a{};
    if (d && kd::parse_audio_datagram(d->bytes.data(), d->bytes.size(), &a) == kd::AudioParseStatus::Ok)
      sequences.push_back(a.header.sequence);
  }
  ASSERT_GE(sequences.size(), 8u);
  EXPECT_EQ(sequences[0], 41u);
  EXPECT_EQ(sequences[1], 41u);  // every datagram is sent twice
  // No terminate() here: the mixer must end by itself when its half second is over.
  EXPECT_EQ(mixer.wait(5000ms), 0);
  const nlohmann::json r = mixer.report();
  // The eight or more datagrams seen above are pairs, hence at least four duplicates.
  EXPECT_GE(r["faults"]["duplicated"], 4);
  EXPECT_EQ(r["announcing"], true);
  EXPECT_EQ(r["sent"]["jumps"], 1);
}

}  // namespace
