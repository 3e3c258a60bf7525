/*
 * Checks a PTP engine without a network: tests build messages with the encoders, feed them in,
 * call transmit_pass by hand and look at port state, measured offsets, console lines and the
 * datagrams the fake sockets recorded. The rig's steady and wall clocks stand still until a test
 * moves them, so timeouts and offsets come out as exact numbers. The helpers build on each other:
 * make_slave puts the engine under kMaster, sync_and_request takes it as far as its own Delay_Req,
 * and exchange completes the measurement. The last two tests run the engine's threads on the
 * monotonic clock instead.
 */
#include "driver/bridge/ptp_sync.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "tests/driver/bridge/ptp_test_rig.h"

namespace kel {
namespace {

using test::PtpRig;
using test::SentPtpDatagram;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaster = 0x1000000000000001ull;  // a better clock than any engine here (priority1 16)
constexpr uint64_t kOther = 0x2000000000000002ull;
constexpr int64_t kPathDelayNs = 8000;
constexpr const char* kMasterLine = "[KEL:PTP] BMCA: Becoming MASTER (no master detected)";

uint32_t group_address() {
  in_addr a{};
  inet_pton(AF_INET, "224.0.1.129", &a);
  return a.s_addr;
}

// A lower priority1 wins. The default of 16 beats the engine's usual 128; tests pass 100 for a
// clock that beats such an engine but loses to kMaster, and 15 for one that beats kMaster too.
std::vector<uint8_t> announce_from(uint64_t identity, uint8_t priority1 = 16, uint32_t domain = 0) {
  std::vector<uint8_t> m(64);
  encode_ptp_announce(PtpSender{identity, domain}, 1, 1, priority1, 128, m.data(), m.size());
  return m;
}

std::vector<uint8_t> sync_from(uint64_t identity, uint16_t sequence) {
  std::vector<uint8_t> m(44);
  encode_ptp_sync(PtpSender{identity, 0}, sequence, -3, 0, m.data(), m.size());
  return m;
}

std::vector<uint8_t> follow_up_from(uint64_t identity, uint16_t sequence, int64_t t1) {
  std::vector<uint8_t> m(44);
  encode_ptp_follow_up(PtpSender{identity, 0}, sequence, -3, t1, m.data(), m.size());
  return m;
}

std::vector<uint8_t> delay_req_from(uint64_t identity, uint16_t sequence) {
  std::vector<uint8_t> m(44);
  encode_ptp_delay_req(PtpSender{identity, 0}, sequence, 0, m.data(), m.size());
  return m;
}

std::vector<uint8_t> delay_resp_to(const std::vector<uint8_t>& request, uint64_t from, int64_t t4) {
  std::vector<uint8_t> m(54);
  encode_ptp_delay_resp(PtpSender{from, 0}, request.data(), request.size(), t4, m.data(), m.size());
  return m;
}

// Goes past the socket layer, so nothing has to be queued or pumped. A receive_ns of 0 means that
// no receive time is known, which is enough for messages other than Sync and Delay_Req.
void feed(PtpRig& rig, const std::vector<uint8_t>& m, int64_t receive_ns = 0) {
  rig.engine->handle_message(m.data(), m.size(), receive_ns);
}

std::vector<SentPtpDatagram> sent_of_type(const PtpRig& rig, PtpMessageType type) {
  std::vector<SentPtpDatagram> out;
  for (auto& d : rig.sockets->sent())
    if (d.type() == uint8_t(type)) out.push_back(d);
  return out;
}

// An initialized engine that is slave to kMaster.
void make_slave(PtpRig& rig) {
  rig.engine->initialize();
  feed(rig, announce_from(kMaster));
  // A failed ASSERT leaves only this helper, not the test that called it; the caller carries on
  // with an engine that is not a slave.
  ASSERT_EQ(rig.engine->port_state(), PtpPortState::kSlave);
}

// Sync and Follow_Up from kMaster, then the engine's Delay_Req; returns that request.
std::vector<uint8_t> sync_and_request(PtpRig& rig, uint16_t sync_sequence, int64_t offset_ns) {
  // With W the wall time, an offset of 300 and the path of 8000, t1 is W - 8300 and the Sync
  // arrives at W, so the forward leg measures 8300. exchange then answers with t4 = t3 + 7700.
  // Half the difference of the legs, (8300 - 7700) / 2, gives the 300 back, and half their sum
  // gives the 8000.
  const int64_t t1 = rig.wall.load() - offset_ns - kPathDelayNs;
  feed(rig, sync_from(kMaster, sync_sequence), rig.wall.load());
  feed(rig, follow_up_from(kMaster, sync_sequence, t1));
  rig.sockets->clear_sent();
  rig.engine->transmit_pass();
  const auto requests = sent_of_type(rig, PtpMessageType::kDelayReq);
  return requests.empty() ? std::vector<uint8_t>{} : requests.back().bytes;
}

// One whole exchange with kMaster that measures offset_ns over a symmetric path.
void exchange(PtpRig& rig, uint16_t sync_sequence, int64_t offset_ns) {
  const auto request = sync_and_request(rig, sync_sequence, offset_ns);
  ASSERT_FALSE(request.empty());
  int64_t t3 = 0;
  ASSERT_TRUE(parse_ptp_timestamp(request.data(), request.size(), t3));
  feed(rig, delay_resp_to(request, kMaster, t3 + kPathDelayNs - offset_ns));
  // Moves only the steady clock, by one transmit period of 125 ms. Eight exchanges take one second
  // and stay inside the six-second Announce timeout; the wall clock stands still, so a constant
  // offset shows no drift.
  rig.advance_s(0.125);
}

TEST(PtpSync, ClockIdentityIsPriority1OverTimeAndProcess) {
  PtpRig rig(PtpConfig{}, 0x42, 0x1234);
  // The steady start time is XORed with the process id shifted up by 24 bits: 0x42000000 ^ 0x1234
  // = 0x42001234. With priority1 128 (0x80) in the top byte the identity is 0x8000000042001234.
  const uint64_t low56 = (0x1234ull ^ (0x42ull << 24)) & 0x00FFFFFFFFFFFFFFull;
  EXPECT_EQ(rig.engine->clock_identity(), (0x80ull << 56) | low56);
  EXPECT_EQ(rig.engine->own_dataset(), (PtpDataset{rig.engine->clock_identity(), 128, 248, 0xFE, 0xFFFF, 128, 0}));
  EXPECT_EQ(rig.engine->best_dataset(), rig.engine->own_dataset());
  EXPECT_EQ(rig.engine->announce_timeout_ns(), 6'000'000'000u);
  EXPECT_EQ(rig.engine->transmit_period_ms(), 125);
  EXPECT_FALSE(rig.engine->is_master.load());
  EXPECT_FALSE(rig.engine->locked.load());
}

TEST(PtpSync, Priority255KeepsTheIdentityAndRefillsBothDataSets) {
  PtpRig rig;
  make_slave(rig);
  const uint64_t identity = rig.engine->clock_identity();
  // The identity was built with the old priority1 in its top byte and must not be rebuilt, while
  // the dataset takes the new value. Going back to listening drops kMaster, so the engine has to
  // choose again with the new priority.
  rig.engine->set_priority1(255);
  EXPECT_EQ(rig.engine->clock_identity(), identity);
  EXPECT_EQ(rig.engine->own_dataset(), (PtpDataset{identity, 255, 248, 0xFE, 0xFFFF, 128, 0}));
  EXPECT_EQ(rig.engine->best_dataset(), rig.engine->own_dataset());
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kListening);
  EXPECT_FALSE(rig.engine->is_master.load());
}

TEST(PtpSync, InitializeBindsBothSocketsToTheWiredInterfaceAndJoinsTheGroupOnIt) {
  PtpRig rig;
  // The longer name also starts with kel0 and stands first in the table, so a search that took the
  // first prefix match would pick the wrong address; the exact name has to win.
  net::InterfaceEntry longer{"kel0x", htonl(0x0A4D0009), htonl(0xFFFFFF00), {}, false};
  net::InterfaceEntry exact{"kel0", htonl(0x0A4D0001), htonl(0xFFFFFF00), {}, false};
  rig.table.entries = {longer, exact};
  ASSERT_TRUE(rig.engine->initialize());

  const int ev = rig.engine->event_socket();
  const int gen = rig.engine->general_socket();
  EXPECT_EQ(rig.sockets->ports(), (std::map<int, uint16_t>{{ev, 319}, {gen, 320}}));
  EXPECT_EQ(rig.sockets->interface_binds(), (std::vector<std::pair<int, std::string>>{
                                                {ev, "kel0"}, {gen, "kel0"}, {ev, "kel0"}, {gen, "kel0"}}));
  EXPECT_EQ(rig.sockets->multicast_interfaces(),
            (std::vector<std::pair<int, uint32_t>>{{ev, exact.address}, {gen, exact.address}}));
  const auto joins = rig.sockets->joins();
  ASSERT_EQ(joins.size(), 2u);
  for (const auto& j : joins) {
    EXPECT_EQ(j.group, group_address());
    EXPECT_EQ(j.interface_address, exact.address);
  }
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{"[KEL:PTP] Initialized on eth0 (domain 0)"});
  EXPECT_FALSE(rig.console->lines()[0].error);
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kListening);
}

TEST(PtpSync, AnInterfaceAliasIsFoundByItsPrefixAndANamedInterfaceIsNotReplaced) {
  PtpConfig config;
  config.interface = "kel1";
  config.domain = 3;
  PtpRig rig(config);
  rig.picked_interface = "never-used";
  // The table has no plain kel1 entry. The socket binds must still use kel1, while the group is
  // joined with the address of the alias.
  rig.table.entries = {net::InterfaceEntry{"kel1:0", htonl(0x0A4D0002), 0, {}, false}};
  rig.engine->initialize();
  for (const auto& [fd, name] : rig.sockets->interface_binds()) EXPECT_EQ(name, "kel1");
  ASSERT_EQ(rig.sockets->joins().size(), 2u);
  EXPECT_EQ(rig.sockets->joins()[0].interface_address, htonl(0x0A4D0002));
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{"[KEL:PTP] Initialized on kel1 (domain 3)"});
}

TEST(PtpSync, WithoutAWiredInterfaceTheSocketsStayUnboundAndJoinOnAnyInterface) {
  PtpConfig config;
  config.interface = "";
  PtpRig rig(config);
  rig.picked_interface = "";
  rig.engine->initialize();
  EXPECT_TRUE(rig.sockets->interface_binds().empty());
  ASSERT_EQ(rig.sockets->joins().size(), 2u);
  EXPECT_EQ(rig.sockets->joins()[0].interface_address, 0u);
}

TEST(PtpSync, BindFailureSaysWhyAndRunsFreerunAsItsOwnMaster) {
  PtpRig rig;
  // Only the second, general socket fails. initialize still returns true, because the engine can
  // go on in freerun, and the error lines come in a fixed order: the cause first, then the
  // consequence.
  rig.sockets->failing_ports = {320};
  EXPECT_TRUE(rig.engine->initialize());
  const auto lines = rig.console->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].error);
  EXPECT_EQ(lines[0].text,
            "[KEL:PTP] ERROR: Failed to bind PTP port 320. Is macOS AVB (IOTimeSyncFamily) enabled? Disable it in "
            "Audio MIDI Setup to use Kelvane PTP without panics.");
  EXPECT_TRUE(lines[1].error);
  EXPECT_EQ(lines[1].text, "[KEL:PTP] Failed to create sockets, running freerun");
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kFreerun);
  EXPECT_GE(rig.engine->event_socket(), 0);  // the socket that opened stays open
  EXPECT_EQ(rig.engine->general_socket(), -1);
  EXPECT_TRUE(rig.sockets->joins().empty());

  rig.engine->transmit_pass();
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kMaster);
  EXPECT_TRUE(rig.engine->is_master.load());
}

TEST(PtpSync, NoSocketAtAllIsFreerunToo) {
  PtpRig rig;
  rig.sockets->fail_open = true;
  EXPECT_TRUE(rig.engine->initialize());
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{"[KEL:PTP] Failed to create sockets, running freerun"});
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kFreerun);
}

TEST(PtpSync, LoneEngineBecomesMasterOnceAndSendsSyncFollowUpAndAnnounceEveryPass) {
  PtpRig rig;
  rig.engine->initialize();
  rig.console->clear();
  // The first pass finds no better clock and makes it master; it sends from the next pass on.
  rig.engine->transmit_pass();
  EXPECT_TRUE(rig.sockets->sent().empty());
  for (int pass = 0; pass < 3; ++pass) {
    // The wall clock moves before the pass, so the first Sync carries the start time plus 125 ms
    // and not the start time itself; the origin check below counts on this with pass + 1.
    rig.wall += 125'000'000;
    rig.engine->transmit_pass();
  }
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{kMasterLine});
  EXPECT_TRUE(rig.engine->is_master.load());
  EXPECT_EQ(rig.engine->current_master(), rig.engine->clock_identity());

  const auto sent = rig.sockets->sent();
  ASSERT_EQ(sent.size(), 9u);
  for (int pass = 0; pass < 3; ++pass) {
    // Each pass leaves three datagrams in a fixed order, so pass 2 occupies entries 6 to 8.
    const auto& sync = sent[size_t(pass) * 3];
    const auto& follow_up = sent[size_t(pass) * 3 + 1];
    const auto& announce = sent[size_t(pass) * 3 + 2];
    EXPECT_EQ(sync.type(), 0);
    EXPECT_EQ(sync.fd, rig.engine->event_socket());
    EXPECT_EQ(sync.port, 319);
    EXPECT_EQ(sync.group, group_address());
    EXPECT_EQ(sync.sequence(), pass);
    EXPECT_EQ(follow_up.type(), 8);
    EXPECT_EQ(follow_up.fd, rig.engine->general_socket());
    EXPECT_EQ(follow_up.port, 320);
    EXPECT_EQ(follow_up.sequence(), pass);
    // The Follow_Up carries the Sync's own origin time.
    EXPECT_EQ(std::vector<uint8_t>(follow_up.bytes.begin() + 34, follow_up.bytes.end()),
              std::vector<uint8_t>(sync.bytes.begin() + 34, sync.bytes.end()));
    EXPECT_EQ(announce.type(), 11);
    EXPECT_EQ(announce.port, 320);
    EXPECT_EQ(announce.sequence(), pass);
    EXPECT_EQ(announce.bytes.size(), 64u);
    int64_t origin = 0;
    ASSERT_TRUE(parse_ptp_timestamp(sync.bytes.data(), sync.bytes.size(), origin));
    EXPECT_EQ(origin, PtpRig::kStartWallNs + (pass + 1) * 125'000'000);
  }
}

TEST(PtpSync, FollowUpCarriesTheSystemSendTimeOfTheSyncWhenThereIsOne) {
  PtpRig rig;
  // The fake reports this time only for a socket on which send times were enabled, so the result
  // also shows that the engine enabled them. The Sync keeps the time read before sending, and the
  // Follow_Up is 4321 ns later.
  rig.sockets->send_time_ns = PtpRig::kStartWallNs + 4'321;
  rig.engine->initialize();
  rig.engine->transmit_pass();
  rig.engine->transmit_pass();
  const auto syncs = sent_of_type(rig, PtpMessageType::kSync);
  const auto follow_ups = sent_of_type(rig, PtpMessageType::kFollowUp);
  ASSERT_EQ(syncs.size(), 1u);
  ASSERT_EQ(follow_ups.size(), 1u);
  int64_t origin = 0;
  int64_t precise = 0;
  ASSERT_TRUE(parse_ptp_timestamp(syncs[0].bytes.data(), 44, origin));
  ASSERT_TRUE(parse_ptp_timestamp(follow_ups[0].bytes.data(), 44, precise));
  EXPECT_EQ(origin, PtpRig::kStartWallNs);
  EXPECT_EQ(precise, PtpRig::kStartWallNs + 4'321);
}

TEST(PtpSync, ItsOwnLoopedBackMessagesAreDropped) {
  PtpRig rig;
  rig.engine->initialize();
  rig.engine->transmit_pass();
  ASSERT_TRUE(rig.engine->is_master.load());
  rig.sockets->clear_sent();
  // Both messages would have an effect if they came from another node: a master answers a
  // Delay_Req, and an Announce with priority1 0 beats the engine's 128. Only the sender identity
  // marks them as its own, which matters because multicast loopback brings the engine's traffic
  // back to it.
  const uint64_t self = rig.engine->clock_identity();
  feed(rig, delay_req_from(self, 1), rig.wall.load());
  feed(rig, announce_from(self, 0));
  EXPECT_TRUE(rig.sockets->sent().empty());
  EXPECT_TRUE(rig.engine->is_master.load());
  EXPECT_EQ(rig.engine->best_dataset(), rig.engine->own_dataset());
}

TEST(PtpSync, MessagesOfAnotherDomainOrVersionChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool becomes_slave;
  };
  // Each case but the first changes one property of an Announce that would otherwise win. Byte 0
  // holds the type in its low nibble, byte 1 the version in its low nibble and byte 4 the domain;
  // 0x12 still reads as version 2 and is accepted.
  const Case cases[] = {
      {"as sent", [](std::vector<uint8_t>&) {}, true},
      {"domain 1", [](std::vector<uint8_t>& m) { m[4] = 1; }, false},
      {"version 1", [](std::vector<uint8_t>& m) { m[1] = 0x01; }, false},
      {"upper nibble of the version byte is not the version", [](std::vector<uint8_t>& m) { m[1] = 0x12; }, true},
      {"63 bytes", [](std::vector<uint8_t>& m) { m.resize(63); }, false},
      {"an unknown type", [](std::vector<uint8_t>& m) { m[0] = 0x0C; }, false},
  };
  for (const auto& c : cases) {
    PtpRig rig;
    rig.engine->initialize();
    rig.engine->transmit_pass();
    auto m = announce_from(kMaster);
    c.change(m);
    feed(rig, m);
    EXPECT_EQ(rig.engine->port_state() == PtpPortState::kSlave, c.becomes_slave) << c.what;
    EXPECT_EQ(rig.engine->is_master.load(), !c.becomes_slave) << c.what;
  }
}

TEST(PtpSync, BetterAnnounceMakesItSlaveWithTheMasterIdentityInDecimal) {
  PtpRig rig;
  rig.engine->initialize();
  rig.engine->transmit_pass();
  rig.console->clear();
  feed(rig, announce_from(kMaster));
  // The repeated Announce from the current master must not print the line again. The printed
  // number is kMaster in decimal, 2^60 + 1.
  feed(rig, announce_from(kMaster));
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{"[KEL:PTP] BMCA: Becoming SLAVE to 1152921504606846977"});
  EXPECT_FALSE(rig.engine->is_master.load());
  EXPECT_EQ(rig.engine->current_master(), kMaster);

  // A worse clock's Announce changes nothing; a yet better one takes over.
  feed(rig, announce_from(kOther, 100));
  EXPECT_EQ(rig.engine->current_master(), kMaster);
  feed(rig, announce_from(kOther, 15));
  EXPECT_EQ(rig.engine->current_master(), kOther);
  EXPECT_EQ(rig.console->count("[KEL:PTP] BMCA: Becoming SLAVE to 2305843009213693954"), 1u);
}

TEST(PtpSync, TwoEnginesWithTheBridgeSettingsLeaveTheLowerIdentityMaster) {
  PtpRig a(PtpConfig{}, 1);
  PtpRig b(PtpConfig{}, 2);
  for (PtpRig* r : {&a, &b}) {
    r->engine->set_priority1(255);
    r->engine->initialize();
  }
  // Each layer is listed as its own peer as well, so both engines also get their own messages back
  // and have to discard them.
  a.sockets->set_peers({a.sockets.get(), b.sockets.get()});
  b.sockets->set_peers({a.sockets.get(), b.sockets.get()});
  for (int pass = 0; pass < 4; ++pass) {
    a.engine->transmit_pass();
    b.engine->transmit_pass();
    a.pump();
    b.pump();
  }
  // A lower process id does not mean a lower identity, so the two are compared. Both rigs start at
  // steady time 1,000,000,000, or 0x3B9ACA00; XOR with 1 << 24 turns its top byte into 0x3A and
  // XOR with 2 << 24 into 0x39, which makes b the lower one.
  PtpRig& low = a.engine->clock_identity() < b.engine->clock_identity() ? a : b;
  PtpRig& high = &low == &a ? b : a;
  EXPECT_TRUE(low.engine->is_master.load());
  EXPECT_EQ(low.engine->port_state(), PtpPortState::kMaster);
  EXPECT_FALSE(high.engine->is_master.load());
  EXPECT_EQ(high.engine->current_master(), low.engine->clock_identity());
  EXPECT_EQ(high.console->count("[KEL:PTP] BMCA: Becoming SLAVE to " + std::to_string(low.engine->clock_identity())),
            1u);
  EXPECT_EQ(low.console->count_prefix("[KEL:PTP] BMCA: Becoming SLAVE"), 0u);
}

TEST(PtpSync, FollowUpOfAnotherSequenceOrSenderIsIgnoredAndNoDelayReqFollows) {
  struct Case {
    const char* what;
    uint64_t sender;
    uint16_t sequence;
    size_t length;
    bool requests;
  };
  // Only the first Follow_Up completes the Sync with sequence 7. The others leave it without a
  // send time, so transmit_pass has nothing to base a Delay_Req on.
  const Case cases[] = {
      {"matching", kMaster, 7, 44, true},
      {"another sequence", kMaster, 8, 44, false},
      {"another sender", kOther, 7, 44, false},
      {"43 bytes", kMaster, 7, 43, false},
  };
  for (const auto& c : cases) {
    PtpRig rig;
    make_slave(rig);
    feed(rig, sync_from(kMaster, 7), rig.wall.load());
    auto follow_up = follow_up_from(c.sender, c.sequence, rig.wall.load() - 10'000);
    follow_up.resize(c.length);
    feed(rig, follow_up);
    rig.sockets->clear_sent();
    rig.engine->transmit_pass();
    EXPECT_EQ(sent_of_type(rig, PtpMessageType::kDelayReq).size(), c.requests ? 1u : 0u) << c.what;
  }
}

TEST(PtpSync, ASyncWithoutAReceiveTimeIsNotMeasuredAgainst) {
  PtpRig rig;
  make_slave(rig);
  feed(rig, sync_from(kMaster, 7), 0);  // came in on the general socket
  feed(rig, follow_up_from(kMaster, 7, rig.wall.load()));
  rig.engine->transmit_pass();
  EXPECT_TRUE(sent_of_type(rig, PtpMessageType::kDelayReq).empty());
}

TEST(PtpSync, OneDelayReqPerFollowUpWithTheNextSequence) {
  PtpRig rig;
  make_slave(rig);
  // Nobody answers the first request, yet a new Sync and Follow_Up lead to a second one. The
  // sequence is the engine's own count, 0 then 1, and not that of the Syncs, 1 then 2.
  const auto first = sync_and_request(rig, 1, 0);
  const auto second = sync_and_request(rig, 2, 0);
  ASSERT_EQ(first.size(), 44u);
  ASSERT_EQ(second.size(), 44u);
  EXPECT_EQ(first[30] * 256 + first[31], 0);
  EXPECT_EQ(second[30] * 256 + second[31], 1);
  rig.sockets->clear_sent();
  rig.engine->transmit_pass();  // no new Follow_Up: nothing to request
  EXPECT_TRUE(rig.sockets->sent().empty());
}

TEST(PtpSync, MasterAnswersADelayReqWithItsSequenceAndRequester) {
  PtpRig rig;
  rig.engine->initialize();
  rig.engine->transmit_pass();
  rig.sockets->clear_sent();
  // Differs from the wall clock by 777 ns, so the check on receive_ns shows that t4 is the receive
  // time passed in and not a fresh reading of the clock.
  const int64_t received = PtpRig::kStartWallNs + 777;
  feed(rig, delay_req_from(kOther, 0x0005), received);
  const auto sent = rig.sockets->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), 9);
  EXPECT_EQ(sent[0].fd, rig.engine->general_socket());
  EXPECT_EQ(sent[0].port, 320);
  ASSERT_EQ(sent[0].bytes.size(), 54u);
  EXPECT_EQ(sent[0].sequence(), 0x0005);
  PtpDelayResponse r;
  ASSERT_TRUE(parse_ptp_delay_resp(sent[0].bytes.data(), 54, r));
  EXPECT_EQ(r.receive_ns, received);
  EXPECT_EQ(r.requesting_port, ptp_port_identity(kOther));
}

TEST(PtpSync, SlaveIgnoresDelayReqs) {
  PtpRig rig;
  make_slave(rig);
  rig.sockets->clear_sent();
  feed(rig, delay_req_from(kOther, 5), rig.wall.load());
  EXPECT_TRUE(rig.sockets->sent().empty());
}

TEST(PtpSync, OnlyTheAnswerToItsOwnDelayReqIsUsedAndOnlyOnce) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool used;
  };
  // The sequence sits in bytes 30 and 31, the time stamp in bytes 34 to 43 and the requester in
  // bytes 44 to 53, its port number last. 0xFF in byte 40, the top byte of the nanoseconds, makes
  // them at least 4,278,190,080, far above the limit of 999,999,999. Cutting at 44 bytes leaves
  // the time stamp but removes the requester.
  const Case cases[] = {
      {"its own answer", [](std::vector<uint8_t>&) {}, true},
      {"another sequence", [](std::vector<uint8_t>& m) { m[31] ^= 1; }, false},
      {"another requester", [](std::vector<uint8_t>& m) { m[44] ^= 0xFF; }, false},
      {"another requester port", [](std::vector<uint8_t>& m) { m[53] = 2; }, false},
      {"no requester (44 bytes)", [](std::vector<uint8_t>& m) { m.resize(44); }, false},
      {"invalid time stamp", [](std::vector<uint8_t>& m) { m[40] = 0xFF; }, false},
  };
  for (const auto& c : cases) {
    PtpRig rig;
    make_slave(rig);
    const auto request = sync_and_request(rig, 1, 0);
    ASSERT_FALSE(request.empty());
    auto response = delay_resp_to(request, kMaster, rig.wall.load());
    c.change(response);
    feed(rig, response);
    EXPECT_EQ(rig.engine->servo_updates(), c.used ? 1u : 0u) << c.what;
    // The right answer is then used exactly once, whatever came before it; an answer to another
    // node's request never is.
    feed(rig, delay_resp_to(request, kMaster, rig.wall.load()));
    feed(rig, delay_resp_to(request, kMaster, rig.wall.load()));
    feed(rig, delay_resp_to(delay_req_from(kOther, 0), kMaster, rig.wall.load()));
    // The total is one for different reasons: an accepted first answer uses up the request, so the
    // repeats count for nothing, while a rejected one must leave the request open for the right
    // answer. The last response has sequence 0, the same as the engine's request, so only the
    // requester tells it apart.
    EXPECT_EQ(rig.engine->servo_updates(), 1u) << c.what;
  }
}

TEST(PtpSync, ADelayRespBeforeAnyRequestIsIgnored) {
  PtpRig rig;
  make_slave(rig);
  // The request this engine would send first carries sequence 0 and its own identity.
  feed(rig, delay_resp_to(delay_req_from(rig.engine->clock_identity(), 0), kMaster, rig.wall.load()));
  // Sequence and requester would both match, so the engine has to know that no request is
  // outstanding.
  EXPECT_EQ(rig.engine->servo_updates(), 0u);
}

TEST(PtpSync, LocksAfterFourExchangesAndReportsTheMeasuredOffset) {
  PtpRig rig;
  make_slave(rig);
  rig.console->clear();
  // The offset is the same each time, so it is the number of exchanges, not their spread, that
  // holds the lock back until the fourth.
  for (uint16_t i = 0; i < 3; ++i) {
    exchange(rig, i, 300);
    EXPECT_FALSE(rig.engine->locked.load()) << "after exchange " << i + 1;
  }
  exchange(rig, 3, 300);
  EXPECT_TRUE(rig.engine->locked.load());
  EXPECT_DOUBLE_EQ(rig.engine->offset_ns.load(), 300.0);
  EXPECT_DOUBLE_EQ(rig.engine->mean_path_delay(), double(kPathDelayNs));
  EXPECT_NEAR(rig.engine->drift_ppb.load(), 0.0, 1e-9);
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{"[network] INFO: PTP clock locked. Offset: 300 ns"});
  const auto reading = rig.engine->follower_reading();
  EXPECT_TRUE(reading.locked);
  EXPECT_DOUBLE_EQ(reading.offset_ns, 300.0);

  // A jump far outside the bound drops the lock at once.
  exchange(rig, 4, 50'000);
  EXPECT_FALSE(rig.engine->locked.load());
  EXPECT_EQ(rig.console->count_prefix("[network] ERROR: PTP clock lock lost! Offset: "), 1u);
}

TEST(PtpSync, TheSystemSendTimeOfTheDelayReqIsItsT3) {
  PtpRig rig;
  make_slave(rig);
  // The request leaves 500 ns after the engine read the clock; measured from its real departure
  // the offset is 250 ns more than from the read time.
  rig.sockets->send_time_ns = rig.wall.load() + 500;
  const auto request = sync_and_request(rig, 1, 1000);
  ASSERT_FALSE(request.empty());
  // With W the wall time, t1 is W - 9000 and t2 is W, so the forward leg is 9000. With t3 = W +
  // 500 and t4 = W + 7000 the return leg is 6500, and (9000 - 6500) / 2 = 1250. Taking t3 = W
  // would give (9000 - 7000) / 2 = 1000.
  feed(rig, delay_resp_to(request, kMaster, rig.wall.load() + kPathDelayNs - 1000));
  EXPECT_DOUBLE_EQ(rig.engine->offset_ns.load(), 1250.0);
}

TEST(PtpSync, AFarOffsetIsReportedUnscaledAndNeverLocks) {
  PtpRig rig;
  make_slave(rig);
  // Twice as many exchanges as a lock takes, each 2 ms off. The phase error line must come once,
  // not once per exchange.
  for (uint16_t i = 0; i < 8; ++i) exchange(rig, i, -2'000'000);
  EXPECT_DOUBLE_EQ(rig.engine->offset_ns.load(), -2'000'000.0);
  EXPECT_FALSE(rig.engine->locked.load());
  EXPECT_EQ(rig.console->count("[network] ERROR: Critical PTP phase offset detected: -2e+06 ns"), 1u);
}

TEST(PtpSync, AnnounceTimeOutHandsMastershipBackAfterSixSeconds) {
  PtpRig rig;
  make_slave(rig);
  rig.console->clear();
  rig.advance_s(5.999);
  rig.engine->transmit_pass();
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kSlave);
  // Completes exactly six seconds, so the limit itself already counts as timed out. Only the
  // steady clock moves, which shows that the timeout does not depend on wall time.
  rig.advance_s(0.001);
  rig.engine->transmit_pass();
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kMaster);
  EXPECT_TRUE(rig.engine->is_master.load());
  EXPECT_EQ(rig.console->texts(), std::vector<std::string>{kMasterLine});
  EXPECT_EQ(rig.engine->best_dataset(), rig.engine->own_dataset());
}

TEST(PtpSync, OnlyTheMastersOwnAnnouncesKeepItAlive) {
  // An Announce of another node (worse than the master, better than this engine) three seconds in
  // does not hold the master: the hand-over still comes six seconds after the master's last one.
  {
    PtpRig rig;
    make_slave(rig);
    rig.advance_s(3.0);
    feed(rig, announce_from(kOther, 100));
    EXPECT_EQ(rig.engine->current_master(), kMaster);
    rig.advance_s(3.0);
    rig.engine->transmit_pass();
    // The engine turns to itself and not to kOther, although kOther would beat it: the Announce
    // that lost to kMaster is not kept as a fallback.
    EXPECT_EQ(rig.engine->port_state(), PtpPortState::kMaster);
  }
  // The master's own Announce three seconds in moves the hand-over to nine seconds.
  {
    PtpRig rig;
    make_slave(rig);
    rig.advance_s(3.0);
    feed(rig, announce_from(kMaster));
    rig.advance_s(3.0);
    rig.engine->transmit_pass();
    EXPECT_EQ(rig.engine->port_state(), PtpPortState::kSlave);
    rig.advance_s(3.0);
    rig.engine->transmit_pass();
    EXPECT_EQ(rig.engine->port_state(), PtpPortState::kMaster);
  }
}

TEST(PtpSync, AfterTheHandOverTheNextBetterAnnounceMakesItSlaveAgain) {
  PtpRig rig;
  make_slave(rig);
  rig.advance_s(6.0);
  rig.engine->transmit_pass();
  ASSERT_TRUE(rig.engine->is_master.load());
  // Priority1 100 loses to kMaster's 16, so this Announce is accepted only because the hand-over
  // put the engine's own dataset (128) back as the one to beat.
  feed(rig, announce_from(kOther, 100));
  EXPECT_EQ(rig.engine->current_master(), kOther);
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kSlave);
}

TEST(PtpSync, ConcurrentStartSaysStartedOnceAndStopIsPrompt) {
  PtpRig rig;
  rig.real_steady = true;
  rig.engine->initialize();
  const int ev = rig.engine->event_socket();
  const int gen = rig.engine->general_socket();
  ASSERT_TRUE(rig.engine->start());
  ASSERT_TRUE(rig.engine->start());
  EXPECT_EQ(rig.console->count("[KEL:PTP] Started"), 1u);
  EXPECT_TRUE(rig.engine->running());
  // 50 ms is less than one transmit period of 125 ms, so the first pass has to run soon after the
  // start and not one period later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rig.engine->is_master.load());

  const auto t0 = Clock::now();
  rig.engine->stop();
  // The limit lies below the 125 ms between passes, so stop has to wake a waiting thread instead
  // of letting it sleep out its period.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(rig.engine->running());
  EXPECT_EQ(rig.engine->event_socket(), -1);
  EXPECT_EQ(rig.engine->general_socket(), -1);
  EXPECT_EQ(rig.sockets->closed(), (std::vector<int>{ev, gen}));
  EXPECT_EQ(rig.engine->port_state(), PtpPortState::kMaster);  // state is kept
  rig.engine->stop();                                           // a second stop does nothing
  EXPECT_EQ(rig.sockets->closed().size(), 2u);
}

// Two engines with their threads on one in-memory segment. Their wall clocks stand still, 300 ns
// apart, so every exchange measures exactly 300 ns: the slave must settle on the better clock,
// lock and report that offset, while other threads read the results without the lock.
TEST(PtpSync, ConcurrentTwoEnginesSettleOnOneMasterAndTheSlaveLocks) {
  PtpConfig master_config;
  master_config.priority1 = 128;
  PtpConfig slave_config;
  slave_config.priority1 = 255;
  PtpRig master(master_config, 11);
  PtpRig slave(slave_config, 12);
  // The walls stand still, so the path takes no time. With M the master's clock, t1 and t4 are M
  // while t2 and t3 are M + 300: the legs are 300 and -300, which gives an offset of (300 + 300) /
  // 2 = 300 and a path delay of 0.
  slave.wall += 300;
  for (PtpRig* r : {&master, &slave}) {
    r->real_steady = true;
    r->sockets->set_peers({master.sockets.get(), slave.sockets.get()});
    r->engine->initialize();
  }
  ASSERT_TRUE(master.engine->start());
  ASSERT_TRUE(slave.engine->start());

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      const auto r = slave.engine->follower_reading();
      if (r.locked) {
        EXPECT_TRUE(std::isfinite(r.offset_ns));
      }
      (void)slave.engine->drift_ppb.load();
      (void)master.engine->is_master.load();
    }
  });

  // Ten seconds is only an upper limit, since the loop ends as soon as the slave locks. Running
  // out of time is reported by the ASSERT on locked, after the threads are gone.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!slave.engine->locked.load() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The reader must be joined before a fatal check can leave the test: destroying a joinable
  // std::thread ends the process, and the thread refers to local variables.
  reading = false;
  reader.join();
  master.engine->stop();
  slave.engine->stop();

  EXPECT_TRUE(master.engine->is_master.load());
  EXPECT_EQ(master.engine->port_state(), PtpPortState::kMaster);
  EXPECT_FALSE(slave.engine->is_master.load());
  EXPECT_EQ(slave.engine->current_master(), master.engine->clock_identity());
  ASSERT_TRUE(slave.engine->locked.load());
  EXPECT_DOUBLE_EQ(slave.engine->offset_ns.load(), 300.0);
  EXPECT_FALSE(master.engine->locked.load());
  EXPECT_EQ(master.console->count_prefix("[KEL:PTP] BMCA: Becoming SLAVE"), 0u);
}

}  // namespace
}  // namespace kel
