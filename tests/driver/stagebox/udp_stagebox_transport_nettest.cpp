// The stagebox transport on real sockets against a small box on loopback that speaks the real
// status, control and audio datagrams. Every case runs in a private network namespace
// (tests/netns-run), so the fixed ports 6134, 6138 and 6163 are free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/control_datagram.h"
#include "common/wire/stagebox_status.h"
#include "driver/stagebox/udp_send_seam.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

using Clock = std::chrono::steady_clock;

// The transport under test binds this port. FakeBox sends its status and audio here, and the claim
// carries the same number in its low word.
constexpr uint16_t kLocalPort = 6134;
constexpr uint16_t kBoxPort = 6138;
constexpr uint16_t kBeaconPortOfBox = 6163;
// Already in network byte order, so it goes into s_addr unconverted, while ports are passed around
// in host order and converted by htons at the socket calls.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The default limit is 3 s; the echo test passes 4 s because its third request is due about two
// seconds after the first.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  return test::wait_for(cond, limit, std::chrono::milliseconds(2));
}

// Returns a socket the caller must close, or -1 when either the socket call or the bind fails. No
// address reuse option is set, so binding a port that another socket holds fails; the busy-port
// cases and the check that stop frees the port rest on that. Port 0 lets the kernel choose a free
// one.
int bound_udp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The destination is the loopback address, and the receiver sees the port fd is bound to as the
// source. The result of sendto is ignored, so a datagram that was not sent shows up later as a
// wait that runs out.
void send_to(int fd, const void* data, size_t length, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(port);
  ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The kernel stamps a datagram as it arrives only once some socket asked for stamps and a deferred
// switch has turned stamping on; until then, and again after the last such socket closes, a
// datagram is stamped when it is read, which tells nothing about the order of arrival over two
// sockets. One socket kept open for the whole program keeps the switch on; this returns once a
// datagram read 2 ms after it was sent carries its time of arrival (false after 500 tries).
bool arrival_stamps_on() {
  // The lambda runs on the first call and its result, true or false, is kept for later calls. The
  // descriptor is left open on purpose when the lambda returns.
  static const bool on = [] {
    // A port chosen by the kernel keeps this long-lived socket off the three fixed ports that the
    // cases need to bind.
    const int fd = bound_udp(0);
    if (fd < 0) return false;
    const int enable = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &enable, sizeof enable);
    // The kernel chose the port, so getsockname has to tell it before the socket can send
    // datagrams to itself.
    sockaddr_in self{};
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
      send_to(fd, "stamp", 5, ntohs(self.sin_port));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the read comes well after the arrival
      uint8_t buffer[16];
      iovec iov{buffer, sizeof buffer};
      // The CMSG macros read cmsghdr structures straight out of this buffer, so it needs their
      // alignment.
      alignas(cmsghdr) uint8_t control[64];
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      // MSG_DONTWAIT keeps a missing datagram from blocking the probe; it merely uses up one of
      // the attempts.
      if (::recvmsg(fd, &m, MSG_DONTWAIT) <= 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        // Copied out bytewise, so nothing depends on the control data being aligned for a
        // timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        const int64_t at = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        // Both times are on the realtime clock. A stamp taken 50 us after the send gives 50,000 ns
        // and passes; one taken at the read gives at least 2,000,000 ns and leads to another
        // attempt. The 1 ms limit lies between the two.
        if (at - sent < 1'000'000) return true;  // stamped on arrival, not on the read 2 ms later
      }
    }
    return false;
  }();
  return on;
}

// One datagram as the box received it. The box appends these in the order it read them, which can
// differ from the order of arrival when both sockets have data; at_ns settles that, and stays 0 if
// no stamp came with the datagram.
struct Heard {
  std::vector<uint8_t> bytes;
  uint16_t from_port = 0;
  bool on_beacon_port = false;
  int64_t at_ns = 0;  // the kernel's arrival time (realtime clock), so the order over two sockets is known
};

// A box on loopback: its data port answers claims, releases and echo requests as a box does and
// takes audio; its beacon port hears DirectHost announcements. Owner grants follow the claims
// unless a foreign owner is set.
class FakeBox {
 public:
  // Both sockets are bound before the thread exists. The thread is started in the body and not in
  // the initialiser list because mutex_, heard_ and the owner fields are declared after thread_
  // and must be constructed before loop() touches them. A failed bind leaves -1, which ok()
  // reports.
  FakeBox() : data_(bound_udp(kBoxPort)), beacon_(bound_udp(kBeaconPortOfBox)) {
    const int on = 1;
    for (int fd : {data_, beacon_})
      if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    thread_ = std::thread([this] { loop(); });
  }
  // The join comes before the closes so that loop() cannot poll a descriptor that is already
  // closed. The poll timeout lets the thread notice quit_ within about 5 ms when no traffic comes.
  ~FakeBox() {
    quit_ = true;
    thread_.join();
    ::close(data_);
    ::close(beacon_);
  }
  // Check this first in a case: with a port missing, the box still runs but hears nothing on it,
  // and later waits would run out without telling why.
  bool ok() const { return data_ >= 0 && beacon_ >= 0; }

  // Stores the numbers without sending anything. The host learns of them with the next status,
  // which goes out on send_status() or as the answer to a claim or release.
  void set_geometry(uint16_t inputs, uint16_t outputs) {
    std::lock_guard<std::mutex> hold(mutex_);
    inputs_ = inputs;
    outputs_ = outputs;
  }
  // Nothing resets foreign_, so from here on claims and releases are still answered with a status,
  // but the owner block in it stays the one given here. The address is in network byte order, like
  // kLoopback.
  void set_foreign_owner(uint32_t address, uint16_t port, uint32_t uid) {
    std::lock_guard<std::mutex> hold(mutex_);
    foreign_ = true;
    owner_address_ = address;
    owner_port_ = port;
    owner_uid_ = uid;
    // The same state value that answer() sets when it grants a claim, so the host sees a held box
    // and differs from the owner by address, port and uid.
    owner_state_ = 2;
  }
  // Sends a status datagram with the current owner block and geometry to the host.
  void send_status() {
    StageboxStatusContent c;
    {
      // The fields are copied under the lock and the datagram is built and sent after it is
      // released. Both the box thread, through answer(), and test threads call this.
      std::lock_guard<std::mutex> hold(mutex_);
      c.data_port = kBoxPort;
      c.inputs = inputs_;
      c.outputs = outputs_;
      c.owner_address = owner_address_;
      c.owner_port = owner_port_;
      c.owner_state = owner_state_;
      c.owner_uid = owner_uid_;
    }
    const auto bytes = node_status_bytes(build_stagebox_status(c));
    send_to(data_, bytes.data(), bytes.size(), kLocalPort);
  }
  // Sends one KEL2 block of channels x frames; sample (f, c) = sequence * frames * 0.001 + f * 0.001 + c.
  void send_audio(uint32_t sequence, uint16_t channels, uint16_t frames) {
    AudioDatagramHeader h{};
    h.magic = kAudioMagicKel2;
    h.sequence = sequence;
    // The blocks are labelled 48000 whatever rate the transport is set to, also while the
    // concurrent case switches it to 96000.
    h.sample_rate = 48000;
    h.version = kAudioDatagramVersion;
    h.flags = FLAG_FRAME_MAJOR;
    h.channels = channels;
    h.frames = frames;
    // Equal to channels because one datagram carries the full width of the block, with
    // first_channel left at 0.
    h.total_channels = channels;
    h.sender_mtu = 9000;
    std::vector<uint8_t> b(audio_datagram_length(channels, frames));
    write_audio_header(h, b.data());
    for (uint16_t f = 0; f < frames; ++f)
      for (uint16_t c = 0; c < channels; ++c) {
        // With sequence 3, 64 frames, f = 2 and c = 5 this gives 0.0192 + 0.0002 + 0.05 = 0.0694.
        // The first two terms are the same for a whole frame, so two channels of one frame differ
        // by 0.01 per channel step, which is what the reader checks. The remainder by 100 keeps
        // the values small however long the stream runs.
        const float v = float(sequence % 100) * frames * 0.0001f + float(f) * 0.0001f + float(c) * 0.01f;
        // Frame-major order, as the header flag says: in an 18-channel block sample (1, 2) has
        // index 20 and starts 80 bytes after the header.
        std::memcpy(b.data() + kAudioHeaderSize + 4 * (size_t(f) * channels + c), &v, 4);
      }
    send_to(data_, b.data(), b.size(), kLocalPort);
  }

  // Returns a copy, so a case can walk the list without the lock while the box thread keeps
  // appending.
  std::vector<Heard> heard() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return heard_;
  }
  // The predicate runs with mutex_ held, so it must not call back into the box's locking methods
  // such as heard() or count(); the mutex is not recursive and the call would deadlock.
  size_t count(const std::function<bool(const Heard&)>& match) const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const Heard& h : heard_) n += match(h) ? 1 : 0;
    return n;
  }

 private:
  void loop() {
    uint8_t buffer[9000];
    while (!quit_) {
      // The data socket comes first, so when both are readable its datagram is recorded first even
      // if the beacon one arrived earlier. If a bind failed, poll ignores the entry with
      // descriptor -1.
      pollfd fds[2] = {{data_, POLLIN, 0}, {beacon_, POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) uint8_t control[64];
        // Built anew for each datagram because recvmsg overwrites the name and control lengths
        // with what it actually stored.
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fds[i].fd, &m, 0);
        if (n <= 0) continue;
        int64_t at_ns = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            at_ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
          }
        }
        {
          std::lock_guard<std::mutex> hold(mutex_);
          // The copy takes just the n bytes received, since the buffer is reused for the next
          // datagram.
          heard_.push_back(Heard{std::vector<uint8_t>(buffer, buffer + n), ntohs(from.sin_port), i == 1, at_ns});
        }
        // Recording comes before answering, so once a test sees the effect of an answer, the
        // request that caused it is already in heard_. Datagrams on the beacon port are recorded
        // but never answered.
        if (i == 0) answer(buffer, size_t(n), from);
      }
    }
  }
  // Runs on the box thread for every datagram on the data port, audio included; what does not
  // parse as a control record gets no answer.
  void answer(const uint8_t* data, size_t length, const sockaddr_in& from) {
    ControlDatagram record;
    if (parse_control(data, length, &record) != ControlParseStatus::Ok) return;
    if (record.is(ControlType::EchoRequest)) {
      uint8_t reply[kControlDatagramSize];
      // The low word of the request goes back in the reply, and the reply goes to the port the
      // request came from.
      write_control(make_echo_reply(record.low()), reply);
      send_to(data_, reply, sizeof reply, ntohs(from.sin_port));
      return;
    }
    if (!record.is(ControlType::Claim) && !record.is(ControlType::Release)) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // With a foreign owner the block is left as it is, and the status sent below tells the
      // claimant who holds the box.
      if (foreign_) {
      } else if (record.is(ControlType::Claim)) {
        owner_address_ = from.sin_addr.s_addr;
        // A claim carries the host's port in its low word and its uid in the high word. The
        // address comes from the datagram's source and is already in network order.
        owner_port_ = uint16_t(record.low());
        owner_uid_ = record.high();
        owner_state_ = 2;
      } else {
        // The release is accepted without comparing its sender to the current owner, which is
        // enough with one host on loopback.
        owner_address_ = 0, owner_port_ = 0, owner_uid_ = 0, owner_state_ = 0;
      }
    }
    // Called after the block above has given up mutex_, because send_status() takes the same lock.
    send_status();
  }

  const int data_;
  const int beacon_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  // Guards heard_, the owner block and the geometry, which the box thread and test threads share.
  // It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
  bool foreign_ = false;
  uint32_t owner_address_ = 0;
  uint16_t owner_port_ = 0;
  uint8_t owner_state_ = 0;
  uint32_t owner_uid_ = 0;
  // The cases that do not set a geometry size their buffers to these defaults: 18 channels read
  // from the box and 14 written to it.
  uint16_t inputs_ = 18;
  uint16_t outputs_ = 14;
};

// Datagrams on the beacon port are ruled out before parsing, so an announcement can never be
// counted as a control record.
bool is_type(const Heard& h, ControlType type) {
  ControlDatagram r;
  return !h.on_beacon_port && parse_control(h.bytes.data(), h.bytes.size(), &r) == ControlParseStatus::Ok && r.is(type);
}

bool is_audio(const Heard& h) {
  AudioDatagram a;
  return !h.on_beacon_port && parse_audio_datagram(h.bytes.data(), h.bytes.size(), &a) == AudioParseStatus::Ok;
}

std::unique_ptr<UdpStageboxTransport> make_transport() {
  return std::make_unique<UdpStageboxTransport>("127.0.0.1", kBoxPort, kLocalPort);
}

TEST(UdpStageboxTransportNet, StartOpensTheDataSocketAndStopFreesIt) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  auto t = make_transport();
  ASSERT_TRUE(t->start(48000, 256)) << t->last_error();
  EXPECT_TRUE(t->is_running());
  EXPECT_EQ(t->bound_port(), kLocalPort);
  EXPECT_EQ(t->link().path().local_address, kLoopback) << "the probe finds this host's address toward the box";
  // Exactly one is expected because the next request is a second away, while this wait looks every
  // few milliseconds.
  EXPECT_TRUE(wait_for([&] { return box.count([](const Heard& h) { return is_type(h, ControlType::EchoRequest); }) == 1; }));
  EXPECT_TRUE(wait_for([&] { return t->echo_rtt_us() >= 0.0; })) << "the box answered the echo request";
  // Then one echo request a second.
  auto echoes = [&] { return box.count([](const Heard& h) { return is_type(h, ControlType::EchoRequest); }); };
  ASSERT_TRUE(wait_for([&] { return echoes() >= 3; }, std::chrono::milliseconds(4000)));
  std::vector<int64_t> times;
  for (const Heard& h : box.heard())
    if (is_type(h, ControlType::EchoRequest)) times.push_back(h.at_ns);
  // The gaps between the first three requests may be 50 ms short of a second or 500 ms over it.
  // They are taken from the kernel stamps and not from the moment the test looked.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 950'000'000) << "echo " << i;
    EXPECT_LE(times[i] - times[i - 1], 1'500'000'000) << "echo " << i;
  }
  t->stop();
  EXPECT_FALSE(t->is_running());
  // Binding the same port again is the proof that stop() closed the data socket.
  const int again = bound_udp(kLocalPort);
  EXPECT_GE(again, 0) << "the port is free after stop";
  ::close(again);
}

TEST(UdpStageboxTransportNet, BusyPortFailsAfterTwelveAttemptsWithTheBindTextAndTheLsofHint) {
  const int holder = bound_udp(kLocalPort);
  ASSERT_GE(holder, 0);
  auto t = make_transport();
  const auto t0 = Clock::now();
  // One attempt against a held port must come back at once with the retry answer; start() below is
  // the blocking form that keeps trying.
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "the non-blocking start does not wait";
  const auto t1 = Clock::now();
  EXPECT_FALSE(t->start(48000, 256));
  const auto spent = Clock::now() - t1;
  // The lower bound shows that start() really waited between its attempts, and the upper one that
  // it gives up.
  EXPECT_GE(spent, std::chrono::milliseconds(4200));
  EXPECT_LT(spent, std::chrono::milliseconds(9000));
  // The message is compared as a whole, so a change of its wording or of the port in it has to be
  // made here too.
  EXPECT_EQ(t->last_error(),
               "bind(*:6134) failed: Address already in use — порт занят на этом хосте (другое устройство этого же "
               "плагина, движок KelvaneAudio или чужой процесс); стейджбокс отдаёт возврат ровно одному хозяину. "
               "Кто держит порт: lsof -nP -iUDP:6134");
  EXPECT_FALSE(t->is_running());
  ::close(holder);
}

TEST(UdpStageboxTransportNet, BusyPortIsTakenOnTheFirstAttemptAfterItIsFreed) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  int holder = bound_udp(kLocalPort);
  ASSERT_GE(holder, 0);
  auto t = make_transport();
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater);
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater) << "busy, or its pause has not passed";
  ::close(holder);
  StartAttempt a = StartAttempt::kRetryLater;
  // The result is stored inside the condition, and the wait ends on the first answer other than
  // kRetryLater. A hard failure therefore ends it as well and is told apart from a start by the
  // next check.
  ASSERT_TRUE(wait_for([&] { return (a = t->try_start(48000, 256)) != StartAttempt::kRetryLater; }));
  EXPECT_EQ(a, StartAttempt::kStarted) << t->last_error();
  EXPECT_TRUE(t->is_running());
  EXPECT_EQ(t->bound_port(), kLocalPort);
  EXPECT_TRUE(wait_for([&] { return box.count([](const Heard& h) { return is_type(h, ControlType::EchoRequest); }) >= 1; }));
  t->stop();
}

// send_datagram with the test hook taking the send over, declining it, and without a hook.
bool g_hook_takes = false;
// The hook is installed as a plain function pointer and cannot capture anything, so the test
// steers and watches it through these globals.
int g_hook_calls = 0;
bool counting_hook(int, const void*, size_t, const udpseam::Destination* d, bool* handled, uint32_t) {
  ++g_hook_calls;
  *handled = g_hook_takes;
  // The test sends to 6138, so this yields false. A real loopback send would return true, which
  // makes the hook's answer recognisable.
  return d->port == 4242;  // the hook's own answer, used only when it takes the send
}

TEST(UdpStageboxTransportNet, SendDatagramGoesThroughTheTestHookFirst) {
  const int receiver = bound_udp(kBoxPort);
  const int sender = bound_udp(0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  // Waits up to 200 ms for one datagram and returns its text, or an empty string when none came.
  // Each check that nothing arrived costs the full 200 ms.
  auto arrived = [&] {
    pollfd p{receiver, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return std::string();
    char text[64] = {};
    const ssize_t n = ::recv(receiver, text, sizeof text - 1, 0);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
  };
  const udpseam::Destination box{kLoopback, kBoxPort};
  // The hook slot is shared by the whole process, so the old value is kept and put back below. The
  // steps in between use EXPECT and not ASSERT, so a failed check cannot skip the restore.
  udpseam::SendToHook saved = udpseam::test_send_to_hook();
  udpseam::test_send_to_hook() = &counting_hook;
  g_hook_calls = 0;

  g_hook_takes = true;
  EXPECT_FALSE(UdpBoxLink::send_datagram(sender, "taken", 5, box, 0, 0)) << "the hook's answer";
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(arrived(), "") << "a send the hook takes over never reaches the socket";

  g_hook_takes = false;
  EXPECT_TRUE(UdpBoxLink::send_datagram(sender, "declined", 8, box, 0, 0));
  EXPECT_EQ(g_hook_calls, 2);
  EXPECT_EQ(arrived(), "declined");
  udpseam::test_send_to_hook() = saved;

  // Without a hook: from a source this host does not have, the plain send still delivers; nothing
  // goes for an empty datagram, a null buffer or socket -1.
  EXPECT_TRUE(UdpBoxLink::send_datagram(sender, "fallback", 8, box, htonl(0x0A090909), 0));
  EXPECT_EQ(arrived(), "fallback");
  EXPECT_TRUE(UdpBoxLink::send_datagram(sender, "source", 6, box, kLoopback, 0));
  EXPECT_EQ(arrived(), "source");
  EXPECT_FALSE(UdpBoxLink::send_datagram(sender, "x", 0, box, 0, 0));
  EXPECT_FALSE(UdpBoxLink::send_datagram(sender, nullptr, 4, box, 0, 0));
  EXPECT_FALSE(UdpBoxLink::send_datagram(-1, "x", 1, box, 0, 0));
  // One look at the receiver covers all three refused sends above.
  EXPECT_EQ(arrived(), "");
  ::close(sender);
  ::close(receiver);
}

TEST(UdpStageboxTransportNet, ClaimIsAnsweredByTheBoxAndReleasedOnStop) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  // Has to hold before the transport starts: without stamps made on arrival, the box's reading
  // order would decide the comparison of the announce and the claim below.
  ASSERT_TRUE(arrival_stamps_on()) << "the order of the announce and the claim is read from arrival stamps";
  auto t = make_transport();
  std::atomic<int> owner_calls{0};
  // Installed before start() so that the first change of state is not missed. The counter is
  // atomic because the callback need not run on the test's thread.
  t->link().set_return_changed([&](ReturnState s, const std::string&) {
    if (s == ReturnState::Owner) ++owner_calls;
  });
  t->set_claim(true);
  ASSERT_TRUE(t->start(48000, 256)) << t->last_error();
  EXPECT_NE(std::string(t->last_error()).find("маячок DirectHost не поднялся (порт 6163)"), std::string::npos)
      << "the box holds 6163 here, so this host's own beacon cannot bind it";
  ASSERT_TRUE(wait_for([&] { return t->return_state() == ReturnState::Owner; })) << t->last_error();
  EXPECT_TRUE(wait_for([&] { return owner_calls.load() == 1; }));
  EXPECT_EQ(t->link().owner_text(), "127.0.0.1:6134 uid=" + std::to_string(t->claims().host_uid()));

  // The box reads its data port before its beacon port in each turn, so the claim's answer can make
  // the host the owner before the announce, which arrived first, is recorded: wait for it.
  EXPECT_TRUE(wait_for([&] { return box.count([](const Heard& h) { return h.on_beacon_port; }) > 0; }));
  const auto heard = box.heard();
  // The list size stands for "not found"; the loop keeps the first match of each kind, and the two
  // assertions below reject a missing one before it is used as an index.
  size_t announce = heard.size(), claim = heard.size();
  for (size_t i = 0; i < heard.size(); ++i) {
    if (heard[i].on_beacon_port && announce == heard.size()) announce = i;
    if (is_type(heard[i], ControlType::Claim) && claim == heard.size()) claim = i;
  }
  ASSERT_LT(announce, heard.size());
  ASSERT_LT(claim, heard.size());
  // Compares stamps and not list positions, because positions follow the order in which the box
  // read its two sockets.
  EXPECT_LT(heard[announce].at_ns, heard[claim].at_ns) << "the DirectHost announce goes out before the claim";
  const auto expected = encode_beacon_announce(5, kLocalPort, kLocalPort, 0, t->link().direct_host_name());
  EXPECT_EQ(heard[announce].bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(heard[announce].from_port, kLocalPort) << "announced from the data socket";

  // The uid goes in the high word and the port in the low one: uid 7 with port 6134 would give 7 *
  // 2^32 + 6134 = 30064777206. The release must carry the same value, which has to be computed
  // before stop().
  const uint64_t value = (uint64_t{t->claims().host_uid()} << 32) | kLocalPort;
  t->stop();
  // stop() can return before the box thread has read the release, so the test waits for it to be
  // recorded.
  ASSERT_TRUE(wait_for([&] { return box.count([](const Heard& h) { return is_type(h, ControlType::Release); }) >= 1; }));
  for (const Heard& h : box.heard()) {
    ControlDatagram r;
    if (is_type(h, ControlType::Release)) {
      ASSERT_EQ(parse_control(h.bytes.data(), h.bytes.size(), &r), ControlParseStatus::Ok);
      EXPECT_EQ(r.value, value);
    }
  }
}

TEST(UdpStageboxTransportNet, AudioTravelsBothWays) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  auto t = make_transport();
  t->set_claim(true);
  ASSERT_TRUE(t->start(48000, 256)) << t->last_error();
  // Ownership must be granted before the write below, since a transport whose outputs are denied
  // accepts no frames.
  ASSERT_TRUE(wait_for([&] { return t->return_state() == ReturnState::Owner; }));

  // Box to host: blocks arrive at the playout and come out of the read path.
  std::vector<float> in(256 * 18);
  size_t got = 0;
  uint32_t seq = 1;
  ASSERT_TRUE(wait_for([&] {
    // Each try sends 8 * 64 = 512 frames, twice what one read asks for. The sequence runs on
    // across tries, so a retry continues the stream and does not repeat it.
    for (int i = 0; i < 8; ++i) box.send_audio(seq++, 18, 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got = t->read_frames(in.data(), 256, 18);
    return got == 256;
  }));
  // Channels are compared with channel 0 of the same frame because it is not known at which block
  // the read begins. Channel 5, for example, must lie 0.05 above channel 0.
  for (size_t f = 0; f < 256; ++f)
    for (size_t c = 1; c < 18; ++c) ASSERT_NEAR(in[f * 18 + c] - in[f * 18], float(c) * 0.01f, 1e-4f) << f << "/" << c;

  // Host to box: written frames leave as KEL2 datagrams with the same samples.
  std::vector<float> out(32 * 14);
  // Each sample gets its own value, such as 3.07 for frame 3 channel 7, so a swapped frame or
  // channel cannot go unnoticed.
  for (size_t f = 0; f < 32; ++f)
    for (size_t c = 0; c < 14; ++c) out[f * 14 + c] = float(f) + float(c) / 100.0f;
  // Taken before the call, so the comparison does not depend on what write_frames does to the
  // buffer it is handed.
  const auto original = out;
  ASSERT_EQ(t->write_frames(out.data(), 32, 14), 32u);
  ASSERT_TRUE(wait_for([&] { return box.count(is_audio) >= 2; }));
  // NaN is unequal to everything, itself included, so a sample that no datagram delivered makes
  // the final comparison fail.
  std::vector<float> at_box(32 * 14, NAN);
  for (const Heard& h : box.heard()) {
    AudioDatagram a;
    if (!is_audio(h)) continue;
    ASSERT_EQ(parse_audio_datagram(h.bytes.data(), h.bytes.size(), &a), AudioParseStatus::Ok);
    EXPECT_EQ(a.header.total_channels, 14);
    // The frame index has no offset from the sequence: the datagrams are expected to cover the
    // same 32 frames and to differ in first_channel, each filling its own range of channels.
    for (uint16_t f = 0; f < a.header.frames; ++f)
      for (uint16_t c = 0; c < a.header.channels; ++c)
        at_box[size_t(f) * 14 + a.header.first_channel + c] = a.sample(size_t(f) * a.header.channels + c);
  }
  EXPECT_EQ(at_box, original);
  t->stop();
}

TEST(UdpStageboxTransportNet, GeometryFromTheBoxStatusIsApplied) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  box.set_geometry(24, 16);
  auto t = make_transport();
  ASSERT_TRUE(t->start(48000, 256)) << t->last_error();
  // This transport makes no claim, so the box would send no status by itself. The status is
  // repeated on each try until the generation leaves 0.
  ASSERT_TRUE(wait_for([&] {
    box.send_status();
    return t->geometry_generation() != 0;
  }));
  const StageboxGeometry g = t->geometry();
  EXPECT_EQ(g.inputs, 24);
  EXPECT_EQ(g.outputs, 16);
  // The geometry read from the status is handed back explicitly; the checks after it look at the
  // input side in the settings and the output side in the sender's ring.
  t->apply_geometry(g);
  EXPECT_EQ(t->settings().input_channels, 24u);
  EXPECT_EQ(t->sender().ring().channels(), 16u);
  t->stop();
}

TEST(UdpStageboxTransportNet, ForeignOwnerDeniesTheOutputs) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  box.set_foreign_owner(kLoopback, 6200, 99);
  auto t = make_transport();
  std::atomic<int> denied{0};
  t->link().set_return_changed([&](ReturnState s, const std::string& owner) {
    // Both the state and the owner text must match, so a denial that names the wrong holder is not
    // counted.
    if (s == ReturnState::Denied && owner == "127.0.0.1:6200 uid=99") ++denied;
  });
  t->set_claim(true);
  ASSERT_TRUE(t->start(48000, 256)) << t->last_error();
  ASSERT_TRUE(wait_for([&] { return t->return_state() == ReturnState::Denied; }));
  EXPECT_TRUE(wait_for([&] { return denied.load() == 1; }));
  EXPECT_TRUE(wait_for([&] { return std::string(t->last_error()).find("хозяин 127.0.0.1:6200 uid=99") != std::string::npos; }));
  std::vector<float> out(32 * 14, 0.1f);
  // While the outputs are denied, a write reports 0 accepted frames and a request for another
  // sample rate is refused.
  EXPECT_EQ(t->write_frames(out.data(), 32, 14), 0u);
  EXPECT_FALSE(t->request_sample_rate(96000));
  t->stop();
  EXPECT_EQ(box.count([](const Heard& h) { return is_type(h, ControlType::Release); }), 0u)
      << "a transport that never owned the box does not release at stop";
}

// The IO thread writes and reads, a control thread changes rate, geometry and claim, while the
// box streams audio and status and the transport's threads run.
TEST(UdpStageboxTransportNet, ConcurrentIoAndControlWhileTheBoxStreams) {
  FakeBox box;
  ASSERT_TRUE(box.ok());
  auto t = make_transport();
  t->set_claim(true);
  ASSERT_TRUE(t->start(48000, 256)) << t->last_error();
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    uint32_t seq = 1;
    while (!stop) {
      box.send_audio(seq++, 18, 64);
      if (seq % 50 == 0) box.send_status();
      // A 64-frame block lasts about 1333 us at 48 kHz, so a pause of 700 us offers data faster
      // than real time and keeps the receive side under pressure.
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  std::thread io([&] {
    // Sized for the wider of the two channel counts used below, so that the same buffer serves
    // both.
    std::vector<float> out(256 * 16, 0.25f);
    std::vector<float> in(256 * 18);
    uint32_t n = 0;
    while (!stop) {
      // Switches the width every 200 cycles: n from 0 to 199 writes 14 channels, 200 to 399 writes
      // 16, then 14 again. The width so changes independently of the geometry set by the control
      // thread.
      const uint32_t channels = (n++ / 200) % 2 == 0 ? 14 : 16;
      t->note_io_cycle_frames(256);
      t->read_frames(in.data(), 256, 18);
      t->write_frames(out.data(), 256, channels);
      if (n % 97 == 0) t->fill_output_gap(256, channels);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread control([&] {
    int i = 0;
    while (!stop) {
      // Even turns set 48000 with 14 outputs, odd ones 96000 with 12. The claim is dropped on
      // every third turn, so over six turns each rate meets both claim states.
      t->set_sample_rate(i % 2 == 0 ? 48000 : 96000);
      StageboxGeometry g;
      g.inputs = 18;
      g.outputs = uint16_t(i % 2 == 0 ? 14 : 12);
      t->apply_geometry(g);
      t->set_claim(i % 3 != 0);
      (void)t->geometry();
      (void)t->clock_correction_ppb();
      (void)t->playout_stats();
      LatencyHistogram h;
      t->take_tx_packet_histogram(h, nullptr, nullptr);
      t->dump_events(0, DumpSink{[](void*, const char*) {}, nullptr});
      ++i;
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  stop = true;
  // All three threads are joined before stop(), because they hold references to the transport, the
  // box and the flag.
  streamer.join();
  io.join();
  control.join();
  t->stop();
  // The amount and content of the audio depend on timing, so the test asks just that some got
  // through and that the transport stops after the contention.
  EXPECT_GT(box.count(is_audio), 0u);
  EXPECT_FALSE(t->is_running());
}

}  // namespace
}  // namespace kel::driver
