/*
 * Runs the shared-memory transport against real POSIX shared memory objects in its two roles: an
 * owner that creates, stamps and removes the object, and an attacher that opens an existing one
 * and checks it first. The owner's init must come before the attacher's, and audio moves only
 * between a successful init and cleanup. The fixture builds the object names, plants faulty
 * objects by hand and unlinks what is left after each test. Later tests cover traffic between two
 * threads and a shared memory file system too small for the ring.
 */
#include "driver/bridge/hal_shm_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

// Every object these tests make is named with a prefix of their own process, never the product's.
class HALShmTransportTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running at the same time apart: process 1234 uses names
  // such as /kel-t1234-a. The leading slash is required, as UnusableNamesAreRefused shows.
  void SetUp() override {
    prefix_ = "/kel-t" + std::to_string(::getpid()) + "-";
  }
  // Runs after a failed assertion too. Names already removed by an owner's cleanup just make
  // shm_unlink fail, which is ignored.
  void TearDown() override {
    for (const std::string& n : names_) ::shm_unlink((prefix_ + n).c_str());
  }
  // A short name for this test, removed at the end.
  std::string name(const std::string& n) {
    // Register a name once per test; later uses in the same test can pass the plain text.
    names_.push_back(n);
    return n;
  }
  std::string full(const std::string& n) const { return prefix_ + n; }
  bool exists(const std::string& n) const {
    // Opened without O_CREAT, so asking never makes the object. Any failure to open counts as
    // absent.
    const int fd = ::shm_open(full(n).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // Makes an object by hand with the given mode and size, filled with byte.
  int make_object(const std::string& n, mode_t mode, size_t size, unsigned char byte) {
    // O_EXCL makes a leftover object an error instead of reusing it. The mode is set again by
    // fchmod below because the umask applies at creation: 0666 under umask 022 would become 0644,
    // and the world-writable case would test nothing.
    const int fd = ::shm_open(full(n).c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0) return -1;
    ::fchmod(fd, mode);
    EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
    // mmap refuses a length of zero, so an empty object is left unmapped.
    if (size) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      EXPECT_NE(p, MAP_FAILED);
      std::memset(p, byte, size);
      ::munmap(p, size);
    }
    // The descriptor stays open and the caller must close it.
    return fd;
  }

  std::string prefix_;
  std::vector<std::string> names_;
};

TEST_F(HALShmTransportTest, OwnerCreatesPrivateObjectOfMappingSize) {
  HALShmTransport owner(name("a"), true, prefix_);
  EXPECT_EQ(owner.name(), full("a"));
  // Constructing the transport opens nothing; the descriptor is -1 until init succeeds.
  EXPECT_EQ(owner.descriptor(), -1);
  EXPECT_FALSE(owner.mapped());
  std::string error;
  ASSERT_TRUE(owner.init(&error)) << error;
  struct stat st {};
  ASSERT_EQ(::fstat(owner.descriptor(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, off_t(5243072));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(owner.capacity(), 16384u);
  EXPECT_EQ(owner.max_channels(), 80u);
  EXPECT_EQ(::fcntl(owner.descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(owner.init());  // already open
}

TEST_F(HALShmTransportTest, OwnerAndAttacherShareTheRing) {
  HALShmTransport owner(name("b"), true, prefix_);
  ASSERT_TRUE(owner.init());
  HALShmTransport peer(name("b"), false, prefix_);
  std::string error;
  ASSERT_TRUE(peer.init(&error)) << error;
  std::vector<float> in(64 * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) * 0.5f;
  EXPECT_EQ(owner.write_audio(in.data(), 64, 2), 64u);
  std::vector<float> out(in.size());
  // Asks for more than is waiting and gets the 64 frames there are.
  EXPECT_EQ(peer.read_audio(out.data(), 100, 2), 64u);
  EXPECT_EQ(out, in);
  EXPECT_EQ(owner.ring().read_position(), 64u);  // the reader's position is seen by the writer
  // Writes the other way round work too: the roles are the caller's choice.
  EXPECT_EQ(peer.write_audio(in.data(), 8, 2), 8u);
  EXPECT_EQ(owner.read_audio(out.data(), 8, 2), 8u);
}

TEST_F(HALShmTransportTest, AttachWithoutObjectFails) {
  HALShmTransport peer(name("c"), false, prefix_);
  std::string error;
  EXPECT_FALSE(peer.init(&error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_EQ(peer.descriptor(), -1);
  // A failed attach must not create the object either.
  EXPECT_FALSE(exists("c"));
}

TEST_F(HALShmTransportTest, OwnerReplacesLeftoverObjectOfItsOwnUser) {
  // Wrong in mode, size and content, so an owner that reused the object would fail the checks
  // below.
  const int fd = make_object(name("d"), 0666, 4096, 0xAB);  // a crashed owner's object, even a bad one
  ASSERT_GE(fd, 0);
  struct stat old_st {};
  ::fstat(fd, &old_st);
  ::close(fd);
  HALShmTransport owner("d", true, prefix_);
  std::string error;
  ASSERT_TRUE(owner.init(&error)) << error;
  struct stat st {};
  ::fstat(owner.descriptor(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, off_t(5243072));
  // Zero positions and the default capacity show a freshly stamped header in place of the 0xAB
  // bytes.
  EXPECT_EQ(owner.ring().write_position(), 0u);
  EXPECT_EQ(owner.ring().read_position(), 0u);
  EXPECT_EQ(owner.capacity(), 16384u);
}

TEST_F(HALShmTransportTest, ObjectOfAnotherUserIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
  // Size, mode and header are all valid, so the foreign owner is the only reason to refuse. Root
  // could open and unlink the object anyway, which means permissions alone do not protect it here.
  const int fd = make_object(name("e"), 0600, HALShmRing::kMappingBytes, 0);
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, HALShmRing::kMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  HALShmRing::initialize(p);
  ::munmap(p, HALShmRing::kMappingBytes);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);

  HALShmTransport owner("e", true, prefix_);
  std::string error;
  EXPECT_FALSE(owner.init(&error));
  EXPECT_NE(error.find("owned by uid 65534"), std::string::npos) << error;
  EXPECT_TRUE(exists("e"));  // not removed
  owner.cleanup();
  EXPECT_TRUE(exists("e"));  // nor by cleanup: this side never created it

  HALShmTransport peer("e", false, prefix_);
  EXPECT_FALSE(peer.init(&error));
  EXPECT_NE(error.find("owned by uid 65534"), std::string::npos) << error;
}

TEST_F(HALShmTransportTest, SymbolicLinkAtTheNameIsRefused) {
  struct stat dev_shm {};
  if (::stat("/dev/shm", &dev_shm) != 0) GTEST_SKIP() << "no /dev/shm";
  kel::test::TempDir dir;
  const std::string target = dir.file("victim");
  ASSERT_TRUE(kel::test::write_file(target, "keep me"));
  // The full name already starts with a slash, giving /dev/shm/kel-t1234-f for process 1234. The
  // link is planted through the file system because shm_open cannot make one.
  const std::string link = "/dev/shm" + full(name("f"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);

  HALShmTransport owner("f", true, prefix_);
  std::string error;
  EXPECT_FALSE(owner.init(&error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  HALShmTransport peer("f", false, prefix_);
  EXPECT_FALSE(peer.init(&error));
  // Neither role may have truncated or stamped the file behind the link.
  EXPECT_EQ(kel::test::read_file(target), "keep me");
  struct stat st {};
  // lstat looks at the link itself, so this shows the refused owner did not unlink it.
  EXPECT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ::unlink(link.c_str());
}

// One hand-made object and whether an attacher must accept it.
struct AttachCase {
  const char* what;
  mode_t mode;
  size_t size;
  bool stamp;  // write a valid header
  bool accepted;
};

TEST_F(HALShmTransportTest, AttacherChecksTheObjectBeforeUsingIt) {
  // The first row is the accepted baseline. The two mode rows and the size row, one byte short,
  // each change a single property of it, so each refusal has one cause.
  const AttachCase cases[] = {
      {"valid", 0600, HALShmRing::kMappingBytes, true, true},
      {"world-writable", 0666, HALShmRing::kMappingBytes, true, false},
      {"group-writable", 0620, HALShmRing::kMappingBytes, true, false},
      {"too small", 0600, HALShmRing::kMappingBytes - 1, true, false},
      {"empty", 0600, 0, false, false},
      {"no header", 0600, HALShmRing::kMappingBytes, false, false},
  };
  int k = 0;
  for (const AttachCase& c : cases) {
    const std::string n = name("g" + std::to_string(k++));
    // The 0x5A fill leaves an unstamped object with a header that is not valid; zeroes are not
    // relied on.
    const int fd = make_object(n, c.mode, c.size, 0x5A);
    ASSERT_GE(fd, 0);
    // The size check keeps initialize from writing past the end of an object too small for a
    // header.
    if (c.stamp && c.size >= HALShmRing::kHeaderBytes) {
      void* p = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      HALShmRing::initialize(p);
      ::munmap(p, c.size);
    }
    ::close(fd);
    HALShmTransport peer(n, false, prefix_);
    std::string error;
    EXPECT_EQ(peer.init(&error), c.accepted) << c.what << ": " << error;
    EXPECT_EQ(peer.mapped(), c.accepted) << c.what;
    // A refused init must also close what it opened.
    EXPECT_EQ(peer.descriptor() >= 0, c.accepted) << c.what;
    peer.cleanup();
    EXPECT_TRUE(exists(n)) << c.what << ": the attaching side never removes the object";
  }
}

TEST_F(HALShmTransportTest, CleanupStopsTrafficAndRemovesTheOwnersObject) {
  // Held by pointer so that the destructor can be run at a chosen point below.
  auto owner = std::make_unique<HALShmTransport>(name("h"), true, prefix_);
  ASSERT_TRUE(owner->init());
  HALShmTransport peer("h", false, prefix_);
  ASSERT_TRUE(peer.init());
  float frame[2] = {0.1f, 0.2f};
  peer.cleanup();
  EXPECT_TRUE(exists("h"));
  EXPECT_FALSE(peer.mapped());
  EXPECT_EQ(peer.descriptor(), -1);
  EXPECT_EQ(peer.write_audio(frame, 1, 2), 0u);
  EXPECT_EQ(peer.read_audio(frame, 1, 2), 0u);

  ASSERT_EQ(owner->write_audio(frame, 1, 2), 1u);
  owner->cleanup();
  EXPECT_FALSE(exists("h"));
  EXPECT_EQ(owner->write_audio(frame, 1, 2), 0u);
  EXPECT_EQ(owner->read_audio(frame, 1, 2), 0u);
  owner->cleanup();  // again: no harm

  // Cleanup is not final: the same transport can create its object again.
  ASSERT_TRUE(owner->init());
  EXPECT_TRUE(exists("h"));
  owner.reset();  // the destructor cleans up
  EXPECT_FALSE(exists("h"));
}

TEST_F(HALShmTransportTest, UnusableNamesAreRefused) {
  // A slash inside the name and a name that is too long. Neither is registered with name(), since
  // no object should come into being.
  for (const std::string& bad : {std::string("a/b"), std::string(40, 'x')}) {
    HALShmTransport owner(bad, true, prefix_);
    std::string error;
    EXPECT_FALSE(owner.init(&error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  HALShmTransport no_slash("x", true, "kel-no-slash-");
  EXPECT_FALSE(no_slash.init());
  HALShmTransport nothing_named("", true);  // refused before any object is looked at
  EXPECT_FALSE(nothing_named.init());
}

TEST_F(HALShmTransportTest, TooManyChannelsAreRefused) {
  HALShmTransport owner(name("i"), true, prefix_);
  ASSERT_TRUE(owner.init());
  // Sized for the largest channel count tried, so even a wrongly accepted call would stay inside
  // the buffer.
  std::vector<float> block(size_t(128) * 16, 0.5f);
  EXPECT_EQ(owner.write_audio(block.data(), 16, 81), 0u);
  EXPECT_EQ(owner.write_audio(block.data(), 16, 128), 0u);
  EXPECT_EQ(owner.write_audio(block.data(), 16, 80), 16u);
  EXPECT_EQ(owner.read_audio(block.data(), 16, 81), 0u);
  // The refused read consumed nothing: all 16 frames are still waiting.
  EXPECT_EQ(owner.read_audio(block.data(), 16, 80), 16u);
}

TEST_F(HALShmTransportTest, ReadAndWriteDoNotAllocate) {
  HALShmTransport owner(name("j"), true, prefix_);
  ASSERT_TRUE(owner.init());
  // Allocated before counting starts; 80 is the largest channel count the ring takes.
  std::vector<float> block(size_t(512) * 80, 0.5f);
  kel::test::AllocationCounter counter;
  for (int i = 0; i < 50; ++i) {
    owner.write_audio(block.data(), 512, 80);
    owner.read_audio(block.data(), 512, 80);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST_F(HALShmTransportTest, ConcurrentOwnerWritesWhileAttacherReads) {
  HALShmTransport owner(name("k"), true, prefix_);
  ASSERT_TRUE(owner.init());
  HALShmTransport peer("k", false, prefix_);
  ASSERT_TRUE(peer.init());
  constexpr uint32_t kChannels = 6;
  constexpr uint64_t kTotal = 200000;
  std::thread writer([&] {
    std::vector<float> block(size_t(512) * kChannels);
    uint64_t sent = 0;
    while (sent < kTotal) {
      // After a partial write the next block starts at the first frame not accepted, since sent
      // grows only by n.
      const uint32_t want = uint32_t(std::min<uint64_t>(512, kTotal - sent));
      for (uint32_t f = 0; f < want; ++f)
        for (uint32_t c = 0; c < kChannels; ++c) block[f * kChannels + c] = float((sent + f) % 1000000) + 0.125f * c;
      const uint32_t n = owner.write_audio(block.data(), want, kChannels);
      sent += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  // Reads may ask for more than one written block, so they are not tied to the writer's block
  // edges.
  std::vector<float> out(size_t(700) * kChannels);
  uint64_t got = 0;
  uint64_t wrong = 0;
  // Ends only when every frame has arrived. Mismatches are counted instead of asserted, so the
  // loop always reaches the join below. Exact comparison works because steps of 0.125 are stored
  // without rounding at these sizes.
  while (got < kTotal) {
    const uint32_t n = peer.read_audio(out.data(), 700, kChannels);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t f = 0; f < n; ++f)
      for (uint32_t c = 0; c < kChannels; ++c)
        wrong += out[f * kChannels + c] != float((got + f) % 1000000) + 0.125f * c;
    got += n;
  }
  writer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(got, kTotal);
}

// Shared memory lives on a file system too: where it cannot hold the whole ring, the owner refuses
// the object with the reason and leaves nothing behind, instead of dying at its first store into a
// page the system cannot supply.
TEST_F(HALShmTransportTest, OwnerRefusesARingTheSharedMemoryCannotHoldAndLives) {
  const std::string n = name("small");
  const std::string object = full(n);
  // 1 MiB is about a fifth of the 5243072 bytes the ring needs. The body reports through its
  // returned text, and an empty text means success.
  const kel::test::SmallDiskRun run = kel::test::run_on_small_disk("/dev/shm", 1 << 20, [&]() -> std::string {
    HALShmTransport owner(n, true, prefix_);
    std::string error;
    if (owner.init(&error)) {
      // Show what would follow: the ring's stores reach pages the system cannot supply.
      std::vector<float> frames(size_t(owner.max_channels()) * 4096, 0.25f);
      // One write of 4096 frames at 80 channels is 1310720 bytes, already more than the 1 MiB
      // available.
      while (owner.write_audio(frames.data(), 4096, owner.max_channels()) != 0) {
      }
      return "the ring was mapped without its memory";
    }
    // The whole message is compared, so both the object's name and the system's reason must reach
    // the caller.
    if (error != "cannot reserve " + object + ": No space left on device") return "error: " + error;
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
      ::close(fd);
      return "the refused object was left behind";
    }
    return "";
  });
  if (!run.started) GTEST_SKIP() << run.why_not;
  // Checked apart from the report, because a run killed by a signal has not returned its text.
  EXPECT_TRUE(run.exited) << "killed by signal " << run.term_signal;
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace kel
