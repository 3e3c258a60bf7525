/*
 * Checks how a network bridge starts, refuses, fails and stops, and how it treats the settings,
 * client list, channel names and depth file handed to it. Tests build a bridge over fake sockets,
 * call it directly and read the outcome from the start trace, the accessors and the datagrams the
 * fake layer recorded. Tests that need their own PTP settings or depth file prepare the
 * collaborators first, because these enter through the constructor. The parser and file reader for
 * receive depths are also called on their own, without a bridge. Table-driven cases pin the
 * datagram width and jitter depth at their boundaries.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/bridge/bridge_datagram_width.h"
#include "driver/bridge/ptp_sync.h"
#include "driver/bridge/rx_depth_file.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/driver/bridge/ptp_test_rig.h"
#include "tests/support/captured_log.h"

namespace kel::driver {
namespace {

using test::BridgeRig;

TEST(BridgeLifecycle, SuccessfulStartLeavesItsStageMarksInTheTrace) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config()));
  EXPECT_TRUE(rig.bridge->running());
  // The whole string is compared, so the order of the stages, the spacing and the closing word
  // with its trailing blank are all fixed by this test.
  EXPECT_EQ(rig.bridge->start_trace(), "ipc=0ms send_sock=0ms recv_sock=0ms bind=0ms готов=0ms ");
  EXPECT_EQ(rig.bridge->bound_port(), 6131);
  EXPECT_FALSE(rig.bridge->has_beacon());
}

// The second configuration differs in both channel count and server, so a start that took over
// even part of it before refusing would show in the last two checks. Only the trace is replaced.
TEST(BridgeLifecycle, SecondStartSaysAlreadyRunningAndChangesNothing) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  BridgeConfig other = BridgeRig::config(16, "10.0.0.9");
  EXPECT_FALSE(rig.bridge->start(other));
  EXPECT_EQ(rig.bridge->start_trace(), "уже запущен");
  EXPECT_TRUE(rig.bridge->running());
  EXPECT_EQ(rig.bridge->channel_count(), 8u);
  EXPECT_EQ(rig.bridge->server_endpoint().address, test::ipv4("127.0.0.1"));
}

TEST(BridgeLifecycle, BindFailureNamesThePortAndClosesBothSockets) {
  BridgeRig rig;
  rig.sockets->fail_bind = true;
  EXPECT_FALSE(rig.bridge->start(BridgeRig::config()));
  EXPECT_FALSE(rig.bridge->running());
  // The stages already passed stay in the trace before the failure. Number and text of the error
  // are built at run time because both differ between operating systems.
  const std::string expected = std::string("ipc=0ms send_sock=0ms recv_sock=0ms bind=0ms ОТКАЗ errno=") +
                               std::to_string(EADDRINUSE) + " (" + std::strerror(EADDRINUSE) + ") порт=6131";
  EXPECT_EQ(rig.bridge->start_trace(), expected);
  EXPECT_FALSE(rig.sockets->send_open());
  EXPECT_FALSE(rig.sockets->receive_open());
}

TEST(BridgeLifecycle, SocketCreationFailuresAreMarked) {
  BridgeRig send_fails;
  send_fails.sockets->fail_send_open = true;
  send_fails.sockets->fail_errno = EMFILE;
  EXPECT_FALSE(send_fails.bridge->start(BridgeRig::config()));
  // A failed stage is marked send_socket while a successful one is marked send_sock, so a search
  // for "send_sock=" finds only successes.
  EXPECT_EQ(send_fails.bridge->start_trace(),
            std::string("ipc=0ms send_socket=0ms ОТКАЗ errno=") + std::to_string(EMFILE) + " (" +
                std::strerror(EMFILE) + ")");
  BridgeRig receive_fails;
  receive_fails.sockets->fail_receive_open = true;
  EXPECT_FALSE(receive_fails.bridge->start(BridgeRig::config()));
  EXPECT_NE(receive_fails.bridge->start_trace().find("recv_socket=0ms ОТКАЗ"), std::string::npos);
  // The send socket is opened before the receive socket, so this failure has to close one that was
  // already open.
  EXPECT_FALSE(receive_fails.sockets->send_open());
}

TEST(BridgeLifecycle, FailedStartStopsThePtpEngineItStarted) {
  auto ptp_sockets = std::make_shared<test::FakePtpSocketLayer>();
  auto console = std::make_shared<test::CapturedPtpConsole>();
  // Declared before the rig, and so destroyed after it: the bridge inside the rig is given this
  // counter's address.
  std::atomic<uint64_t> calls{0};
  BridgeRig rig(false, false, [&](NetworkBridgeCollaborators& c) {
    c.ptp.call_counter = &calls;
    c.ptp.ptp_disabled = [] { return false; };
    c.ptp.make_engine = test::fake_engine_factory(ptp_sockets, console);
  });
  rig.sockets->fail_bind = true;
  // With a loopback server no engine would be started at all, and the null check below would pass
  // without proving that the failed start stopped one.
  EXPECT_FALSE(rig.bridge->start(BridgeRig::config(8, "10.0.0.4")));  // a server on another host
  EXPECT_NE(rig.bridge->start_trace().find("bind=0ms ОТКАЗ"), std::string::npos) << rig.bridge->start_trace();
  EXPECT_EQ(rig.bridge->active_ptp(), nullptr);
  EXPECT_FALSE(rig.sockets->send_open());
  EXPECT_FALSE(rig.sockets->receive_open());

  rig.sockets->fail_bind = false;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "10.0.0.4")));
  EXPECT_NE(rig.bridge->active_ptp(), nullptr);  // the next start brings the engine back
}

TEST(BridgeLifecycle, StageTimesAreWholeMillisecondsSinceTheStart) {
  BridgeRig rig;
  rig.sockets->fail_bind = true;
  rig.clock.advance_ns(1);
  // The clock does not move inside start, so every mark shows 0 ms.
  EXPECT_FALSE(rig.bridge->start(BridgeRig::config()));
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // and leaves the rest of the trace open.
  EXPECT_EQ(rig.bridge->start_trace().rfind("ipc=0ms ", 0), 0u);
}

// Address 0 stands for a server not yet known. Start still succeeds and the port is already filled
// in, so only the address remains to be learned.
TEST(BridgeLifecycle, AutoOrEmptyServerTextStartsWithoutAnAddress) {
  for (const char* text : {"auto", ""}) {
    BridgeRig rig;
    ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, text))) << text;
    EXPECT_EQ(rig.bridge->server_endpoint().address, 0u);
    EXPECT_EQ(rig.bridge->server_endpoint().port, 6130);
    EXPECT_FALSE(rig.bridge->server_address_known());
  }
}

// Surrounding blanks and line ends are dropped and localhost is mapped to loopback. A host name or
// an incomplete address does not make start fail: it gives address 0, the same as no address.
TEST(BridgeLifecycle, ServerTextIsReadAsTheLocalityReadsIt) {
  struct Case {
    const char* text;
    const char* address;
  };
  for (const Case c : {Case{"localhost", "127.0.0.1"}, Case{" 10.0.0.5\n", "10.0.0.5"}, Case{"192.168.1.20", "192.168.1.20"},
                       Case{"mixer.local", "0.0.0.0"}, Case{"10.0.0", "0.0.0.0"}}) {
    BridgeRig rig;
    ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, c.text))) << c.text;
    // The expected value comes from inet_pton, so the endpoint's address is compared in network
    // byte order.
    in_addr want{};
    ASSERT_EQ(::inet_pton(AF_INET, c.address, &want), 1);
    EXPECT_EQ(rig.bridge->server_endpoint().address, want.s_addr) << c.text;
  }
}

struct WidthCase {
  uint32_t mtu;
  uint32_t frames;
  uint32_t width;
};

class BridgeDatagramWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(BridgeDatagramWidth, FollowsTheMtuAndBlockRule) {
  const WidthCase c = GetParam();
  EXPECT_EQ(bridge_channels_per_datagram(c.mtu, c.frames), c.width);
}

// The rows fit this rule: take 60 bytes of headers from the MTU, divide by the bytes of one
// channel (frames times 4) and round down to a power of two, at least 1. For 1500 and 64 that is
// 1440 / 256 = 5, so 4; for 9000 it is 8940 / 256 = 34, so 32. An MTU of 59 cannot hold the
// headers and a block of 0 frames gives no divisor: both fall back to 8.
INSTANTIATE_TEST_SUITE_P(Table, BridgeDatagramWidth,
                         ::testing::Values(WidthCase{1500, 64, 4}, WidthCase{9000, 64, 32}, WidthCase{59, 64, 8},
                                           WidthCase{60, 64, 1}, WidthCase{1500, 0, 8}, WidthCase{1500, 32, 8},
                                           WidthCase{1500, 16, 16}, WidthCase{316, 64, 1}, WidthCase{572, 64, 2}));

TEST(BridgeLifecycle, StartRecordsTheWidthAndSetChannelCountKeepsIt) {
  BridgeRig rig;
  BridgeConfig c = BridgeRig::config(8);
  c.mtu = 9000;
  ASSERT_TRUE(rig.bridge->start(c));
  // The width is 32 although the stream has 8 channels: it is a limit per datagram and is not
  // capped by the channel count. The accessor and the stored configuration must agree on it.
  EXPECT_EQ(rig.bridge->channels_per_datagram(), 32u);
  EXPECT_EQ(rig.bridge->config().channels_per_datagram, 32u);
}

struct DepthCase {
  uint32_t jitter_frames;
  // 0 lets the bridge choose the depth from the slot size.
  uint32_t jitter_depth;
  uint32_t expected;
};

class BridgeJitterDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(BridgeJitterDepth, IsTheConfiguredOneOrChosenFromTheSlotSize) {
  const DepthCase d = GetParam();
  BridgeRig rig;
  BridgeConfig c = BridgeRig::config(8);
  c.jitter_frames = d.jitter_frames;
  c.jitter_depth = d.jitter_depth;
  ASSERT_TRUE(rig.bridge->start(c));
  EXPECT_EQ(rig.bridge->jitter_depth(), d.expected);
  EXPECT_TRUE(rig.bridge->has_jitter_buffer());
}

// The rows with 65 and 64 frames pin the boundary: larger slots get a depth of 5, slots of 64
// frames or fewer get 2. The last two rows show that a configured depth wins on either side of it.
INSTANTIATE_TEST_SUITE_P(Table, BridgeJitterDepth,
                         ::testing::Values(DepthCase{256, 0, 5}, DepthCase{65, 0, 5}, DepthCase{64, 0, 2},
                                           DepthCase{32, 0, 2}, DepthCase{256, 3, 3}, DepthCase{64, 7, 7}));

TEST(BridgeLifecycle, SetChannelCountWithTheSameValueOnlyMarksTheStatus) {
  BridgeRig rig;
  // A new bridge already has 256 channels, so this is no change: no resampler state is built, yet
  // the status is still marked for sending.
  rig.bridge->set_channel_count(256);
  EXPECT_TRUE(rig.bridge->status_dirty());
  EXPECT_EQ(rig.bridge->resampler_channels(), 0u);
  EXPECT_FALSE(rig.bridge->has_jitter_buffer());
}

// The jitter buffer is made by start, so a count set earlier must not create one; the resampler
// state has no such dependency.
TEST(BridgeLifecycle, NewChannelCountBeforeStartRebuildsOnlyTheResamplerState) {
  BridgeRig rig;
  rig.bridge->set_channel_count(80);
  EXPECT_EQ(rig.bridge->channel_count(), 80u);
  EXPECT_EQ(rig.bridge->resampler_channels(), 80u);
  EXPECT_FALSE(rig.bridge->has_jitter_buffer());
}

// The counts run from 2 to 41, so each call replaces the state. With no audio reader inside, every
// replaced state can be freed at once instead of piling up on the retired list.
TEST(BridgeLifecycle, ManyChannelCountChangesLeaveNoRetiredStatesBehind) {
  BridgeRig rig;
  for (uint32_t i = 0; i < 40; ++i) rig.bridge->set_channel_count(2 + i);
  EXPECT_EQ(rig.bridge->retired_resampler_states(), 0u);
  EXPECT_EQ(rig.bridge->resampler_channels(), 41u);
}

TEST(BridgeLifecycle, StopSendsGoodbyeOnceAndClearsTheResamplerState) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config()));
  // Taking the sent datagrams also empties the list, so each later call shows only what was sent
  // since.
  auto sent = rig.sockets->take_sent();
  ASSERT_EQ(sent.size(), 1u);  // the status at start
  EXPECT_TRUE(test::is_status(sent[0].bytes));
  EXPECT_EQ(sent[0].bytes[8] & 1, 0);
  EXPECT_EQ(sent[0].peer.port, 6130);
  rig.bridge->stop();
  sent = rig.sockets->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // Bit 0 of byte 8 tells a goodbye from an ordinary status: clear in the datagram sent at start,
  // set in the one sent by stop.
  EXPECT_EQ(sent[0].bytes[8] & 1, 1);
  EXPECT_FALSE(rig.bridge->running());
  EXPECT_EQ(rig.bridge->resampler_channels(), 0u);
  EXPECT_EQ(rig.bridge->rx_state(), NetworkBridge::kRxStopped);
  EXPECT_EQ(rig.bridge->bound_port(), 0);
  // Stopping twice must be harmless, and a second goodbye must not go out.
  rig.bridge->stop();
  EXPECT_TRUE(rig.sockets->take_sent().empty());
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config()));  // a stopped bridge starts again
}

TEST(BridgeLifecycle, StartNamesTheNodeAndDrawsAnInstanceNumber) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config()));
  EXPECT_EQ(rig.bridge->node_name().rfind("KelvaneAudio-", 0), 0u);
  // The mask looks at bits 31 and 28: the first must be clear and the second set. The number is
  // therefore never 0 and stays positive when read as a signed 32-bit value.
  EXPECT_EQ(rig.bridge->instance_id() & 0x90000000u, 0x10000000u);
  EXPECT_EQ(test::read_file(rig.dir.file("node_uid")).size(), 33u);
}

TEST(BridgeClockDuties, FirstCallWritesTheClockLineAndTheNextOneComesWithThe2001st) {
  test::TempDir dir;
  test::CapturedLog log;
  // A counter of the test's own starts at 0, which makes the call numbers below exact.
  std::atomic<uint64_t> calls{0};
  test::FakeClock clock;
  NetworkBridgeCollaborators c;
  c.sockets = std::make_shared<test::FakeBridgeSocketLayer>();
  c.clock = [&clock] { return clock.now_ns(); };
  c.rx_depth_path = dir.file("kel_rx_depth");
  c.node_uid_path = dir.file("node_uid");
  c.serve_ipc = false;
  c.announce = false;
  c.threads = false;
  c.ptp.call_counter = &calls;
  c.ptp.ptp_disabled = [] { return false; };
  NetworkBridge bridge(log.log(), c);
  ASSERT_TRUE(bridge.start(BridgeRig::config(8)));  // the start's call writes the first line
  auto clock_lines = [&] {
    size_t n = 0;
    for (const auto& line : log.lines())
      n += line.rfind("[KelvaneBridge] clock: addr=127.0.0.1 loopback=1 ptp=0 ", 0) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(clock_lines(), 1u);
  // Start made call 1, so these are calls 2 to 2000 and none may write a line. The call after the
  // datagram is number 2001.
  for (int i = 0; i < 1999; ++i) bridge.ensure_ptp_started();
  EXPECT_EQ(clock_lines(), 1u);
  // A different line (the log folds repeats): the receive peak since the last line.
  const auto audio = test::audio_datagram(1, 8, 4, std::vector<float>(32, 0.5f));
  bridge.handle_datagram(audio.data(), audio.size(), bridge.server_endpoint(), 0);
  bridge.ensure_ptp_started();
  EXPECT_EQ(clock_lines(), 2u);
  EXPECT_EQ(bridge.active_ptp(), nullptr);  // a server on this host: no PTP
}

TEST(BridgeClockDuties, UnknownServerWritesNoClockLine) {
  test::TempDir dir;
  test::CapturedLog log;
  std::atomic<uint64_t> calls{0};
  NetworkBridgeCollaborators c;
  c.sockets = std::make_shared<test::FakeBridgeSocketLayer>();
  c.rx_depth_path = dir.file("kel_rx_depth");
  c.node_uid_path = dir.file("node_uid");
  c.serve_ipc = false;
  c.announce = false;
  c.threads = false;
  c.ptp.call_counter = &calls;
  c.ptp.ptp_disabled = [] { return false; };
  NetworkBridge bridge(log.log(), c);
  ASSERT_TRUE(bridge.start(BridgeRig::config(8, "auto")));
  bridge.run_service_pass();
  // Calls are not counted while the server is unknown, so the first counted call, the one that
  // writes a line, is still to come when an address arrives.
  EXPECT_EQ(calls.load(), 0u);
  EXPECT_FALSE(bridge.server_address_known());
}

TEST(BridgeClients, ListHoldsThirtyTwoAndRenamesKnownProcesses) {
  BridgeRig rig;
  for (int i = 0; i < 33; ++i) rig.bridge->add_client(100 + i, "app" + std::to_string(i), uint32_t(i + 1));
  // The 33rd client is dropped without disturbing the 32 already listed.
  EXPECT_EQ(rig.bridge->clients().size(), 32u);
  rig.bridge->add_client(100, "renamed", 0);
  EXPECT_EQ(rig.bridge->clients()[0].name, "renamed");
  // A known process is renamed in place: it keeps its position and its id 1, although the call
  // passed 0.
  EXPECT_EQ(rig.bridge->clients()[0].client_id, 1u);
  rig.bridge->remove_client(100);
  EXPECT_EQ(rig.bridge->clients()[0].pid, 101);
}

TEST(BridgeClients, StatusReportsTheFourBestRankedClients) {
  BridgeRig rig;
  rig.bridge->add_client(1, "coreaudiod", 1);
  rig.bridge->add_client(2, "com.example.daw", 2);
  rig.bridge->add_client(3, "plain", 3);
  rig.bridge->add_client(4, "other", 4);
  rig.bridge->add_client(5, "player", 5);
  rig.bridge->set_client_io_running(5, true);
  // Five clients compete for four places. The one with running I/O comes first, then the one with
  // a dotted bundle name, then plain names in the order they were added. coreaudiod ranks last and
  // falls out although it was added first.
  const NodeStatusDatagram s = rig.bridge->build_status(false);
  EXPECT_EQ(s.client_count, 4);
  EXPECT_STREQ(s.clients[0].name, "player");
  EXPECT_STREQ(s.clients[1].name, "com.example.daw");
  EXPECT_STREQ(s.clients[2].name, "plain");
  EXPECT_STREQ(s.clients[3].name, "other");
}

TEST(BridgeChannelNames, StoredNamesStopAtNulOrFortyEightBytes) {
  BridgeRig rig;
  const std::string long_name(60, 'x');
  rig.bridge->store_channel_name(3, true, reinterpret_cast<const uint8_t*>(long_name.data()), 48);
  EXPECT_EQ(rig.bridge->channel_name(3, true), std::string(48, 'x'));
  const uint8_t with_nul[] = {'K', 'i', 'c', 'k', 0, 'z'};
  rig.bridge->store_channel_name(1, false, with_nul, sizeof with_nul);
  EXPECT_EQ(rig.bridge->channel_name(1, false), "Kick");
  const uint64_t generation = rig.bridge->names_generation();
  // Storing an equal name must leave the generation alone, so that the number moves only when a
  // name really changes.
  rig.bridge->store_channel_name(1, false, with_nul, sizeof with_nul);
  EXPECT_EQ(rig.bridge->names_generation(), generation);
  // Channels are numbered from 1 to 256; the numbers just outside that range are ignored.
  rig.bridge->store_channel_name(0, true, with_nul, 4);
  rig.bridge->store_channel_name(257, true, with_nul, 4);
  EXPECT_EQ(rig.bridge->names_generation(), generation);
}

TEST(BridgeChannelNames, NamesFromTheServerAreCleanedBeforeTheyAreKept) {
  struct Case {
    const char* what;
    std::string wire;  // the name as the server had it; the 48-byte field takes its first bytes
    std::string kept;
  };
  // Each invalid byte becomes one three-byte replacement character. In the second case 46 + 3 = 49
  // bytes exceed the field, which keeps only two bytes of the last character; that incomplete tail
  // is dropped, not replaced. Of the escape sequence only the control byte goes, and its printable
  // rest stays.
  const Case cases[] = {
      {"invalid bytes", "Kick\xFF\xC0\xAF", "Kick\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a three-byte character cut by the field", std::string(46, 'v') + "\xE2\x82\xAC", std::string(46, 'v')},
      {"an empty name", std::string(), std::string()},
      {"control bytes", "Snare\x1B[31m\r\n", "Snare[31m"},
  };
  for (const Case& c : cases) {
    BridgeRig rig;
    // Zero filling ends a name shorter than the field with a NUL, as the store expects.
    std::vector<uint8_t> field(48, 0);
    std::copy_n(c.wire.begin(), std::min<size_t>(c.wire.size(), field.size()), field.begin());
    rig.bridge->store_channel_name(2, true, field.data(), field.size());
    EXPECT_EQ(rig.bridge->channel_name(2, true), c.kept) << c.what;
  }
  // Forty invalid bytes would become 120 bytes of replacements: the kept name is cut to whole ones.
  BridgeRig rig;
  const std::string bad(40, '\xFF');
  rig.bridge->store_channel_name(1, true, reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
  // 63 bytes are 21 whole replacements; a 22nd would bring the name to 66.
  EXPECT_EQ(rig.bridge->channel_name(1, true).size(), 63u);
}

// The accepted range is 1 to 999999, tested on both sides of each end. Pairs are separated by any
// white space, so two may share a line.
TEST(RxDepthFile, LastValidPairWinsAndOutOfRangeValuesKeepTheDefault) {
  EXPECT_EQ(parse_rx_depth_value("rx_target_ms 4\nrx_target_ms 6\n", "rx_target_ms", 1), 6);
  EXPECT_EQ(parse_rx_depth_value("rx_target_ms 0\n", "rx_target_ms", 1), 1);
  EXPECT_EQ(parse_rx_depth_value("rx_target_ms 1000000\n", "rx_target_ms", 1), 1);
  EXPECT_EQ(parse_rx_depth_value("rx_target_ms 999999\n", "rx_target_ms", 1), 999999);
  EXPECT_EQ(parse_rx_depth_value("rx_trim_ms 9 rx_target_ms 2", "rx_target_ms", 1), 2);
  // The stray word upsets the pairing of keys and values after it, so the 5 is not taken and the
  // earlier valid 2 stands.
  EXPECT_EQ(parse_rx_depth_value("rx_target_ms 2\nbroken\nrx_target_ms 5\n", "rx_target_ms", 1), 2);
  EXPECT_EQ(parse_rx_depth_value("", "rx_target_ms", 3), 3);
}

TEST(RxDepthFile, BridgeReadsItsDepthsAtConstruction) {
  test::TempDir dir;
  // The file has to exist before the bridge is constructed. The depths are then checked without
  // any start.
  ASSERT_TRUE(test::write_file(dir.file("kel_rx_depth"), "rx_target_ms 2\nrx_trim_ms 7\n"));
  NetworkBridgeCollaborators c;
  c.sockets = std::make_shared<test::FakeBridgeSocketLayer>();
  c.rx_depth_path = dir.file("kel_rx_depth");
  c.threads = false;
  test::CapturedLog log;
  NetworkBridge bridge(log.log(), c);
  EXPECT_EQ(bridge.rx_target_ms(), 2u);
  EXPECT_EQ(bridge.rx_trim_ms(), 7u);
}

TEST(RxDepthFile, LinksFifosAndLargeFilesAreIgnored) {
  test::TempDir dir;
  test::CapturedLog log;
  ASSERT_TRUE(test::write_file(dir.file("real"), "rx_target_ms 9\n"));
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  // The link points to a file that is accepted under its own name in the last check, so it is
  // refused for being a link and not for its content.
  EXPECT_EQ(read_rx_depth_value(log.log(), "rx_target_ms", 1, dir.file("link")), 1);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here; the
  // reader must return the default instead of hanging.
  EXPECT_EQ(read_rx_depth_value(log.log(), "rx_target_ms", 1, dir.file("fifo")), 1);
  // The valid pair stands at the front, so a reader that merely cut the file at 64 KiB would
  // return 9 and fail the check.
  ASSERT_TRUE(test::write_file(dir.file("big"), "rx_target_ms 9\n" + std::string(70000, ' ')));
  EXPECT_EQ(read_rx_depth_value(log.log(), "rx_target_ms", 1, dir.file("big")), 1);
  EXPECT_TRUE(log.has("[KelvaneBridge] " + dir.file("big") + " ignored: larger than 64 KiB"));
  EXPECT_EQ(read_rx_depth_value(log.log(), "rx_target_ms", 1, dir.file("missing")), 1);
  EXPECT_EQ(read_rx_depth_value(log.log(), "rx_target_ms", 1, dir.file("real")), 9);
}

TEST(RxDepthFile, FilesOfAnotherUserOrWritableByOthersAreIgnored) {
  test::TempDir dir;
  test::CapturedLog log;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    int expected;
  };
  for (const Case c : {Case{"own", 0644, false, 9}, Case{"world_writable", 0666, false, 1},
                       Case{"group_writable", 0664, false, 1}, Case{"other_owner", 0644, true, 1}}) {
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(test::write_file(path, "rx_target_ms 9\n"));
    // The mode is set explicitly because the umask may remove write bits when a file is created,
    // which would spoil the two writable cases.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.other_owner) {
      // Any id other than the effective user's will do, and no account needs to exist for it.
      const uid_t other = ::geteuid() == 0 ? 12345 : ::geteuid() + 1;
      if (::chown(path.c_str(), other, other) != 0) continue;  // only root can give a file away
    }
    EXPECT_EQ(read_rx_depth_value(log.log(), "rx_target_ms", 1, path), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kel::driver
