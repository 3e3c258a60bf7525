/*
 * Checks a channel that passes telemetry snapshots from one writer to readers through a page file
 * of fixed size. A sequence number in the page guards each copy: it is odd while a copy is under
 * way and two higher after each publication, so a reader can tell a torn copy and try again.
 * Snapshots come from snapshot_for(k), which puts k into mono_ns and whose result can be tested
 * for consistency, so a mix of two publications is detectable. The tests go from the file checks
 * made on opening, through damaged or replaced pages and interrupted writers, to a concurrent run
 * and a full disk.
 */
#include "common/telemetry/driver_shm_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/telemetry/telemetry_page_writer.h"
#include "tests/common/telemetry_test_pages.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::driver::DriverShmChannel;
using kel::driver::TelemetryPage;
using kel::driver::TelemetryRead;
using kel::driver::TelemetryReadOptions;
using kel::driver::TelemetryReadStatus;
using kel::test::snapshot_for;

// The page file mapped by the test itself: another writer that the test can stop mid-copy.
class TestMapping {
 public:
  // Opens without O_CREAT, so a channel writer must have made the page first. On failure page()
  // stays null, which the tests check before using it.
  explicit TestMapping(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    // MAP_SHARED is what makes stores here visible to the channel under test; a private mapping
    // would keep them to itself.
    void* m = ::mmap(nullptr, sizeof(TelemetryPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    // MAP_FAILED is not a null pointer, so it is filtered out here and the destructor can rely on
    // a plain null check.
    if (m != MAP_FAILED) page_ = static_cast<TelemetryPage*>(m);
  }
  ~TestMapping() {
    if (page_) ::munmap(page_, sizeof(TelemetryPage));
    if (fd_ >= 0) ::close(fd_);
  }
  TelemetryPage* page() const { return page_; }

 private:
  int fd_ = -1;
  TelemetryPage* page_ = nullptr;
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so the result describes what stands at the path itself. On
  // failure the test is marked as failed and a zeroed struct is returned.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class DriverShmChannelTest : public ::testing::Test {
 protected:
  std::string page_path() const { return dir_.file("telemetry.shm"); }

  // Opens a reader on the page and reads it once.
  TelemetryReadStatus read_page(TelemetryRead& out, const TelemetryReadOptions& options = {}) {
    // A new reader for each call looks at whatever file is at the path now, which matters after
    // the page has been removed and made again.
    DriverShmChannel reader(page_path(), false);
    std::string error;
    if (!reader.open(&error)) return TelemetryReadStatus::kNotOpen;
    return reader.read(out, &error, options);
  }

  kel::test::TempDir dir_;
};

TEST_F(DriverShmChannelTest, WriterThenReaderRoundTrip) {
  DriverShmChannel writer(page_path(), true);
  std::string error;
  ASSERT_TRUE(writer.open(&error)) << error;
  EXPECT_TRUE(writer.is_open());
  // Opening alone already gives the file its full size, before anything is published.
  EXPECT_EQ(stat_of(page_path()).st_size, 8704);

  TelemetryRead out;
  // The stamped page can be opened and is recognised, but with no publication yet there is nothing
  // to hand out.
  EXPECT_EQ(read_page(out), TelemetryReadStatus::kNoSnapshot);

  ASSERT_TRUE(writer.publish(snapshot_for(1234), &error)) << error;
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  // The first publication takes the sequence from 0 to 1 for the copy and to 2 when done; the next
  // one ends at 4.
  EXPECT_EQ(out.sequence, 2u);
  EXPECT_TRUE(kel::test::consistent(out.snapshot));
  EXPECT_EQ(out.snapshot.mono_ns, 1234u);

  ASSERT_TRUE(writer.publish(snapshot_for(1235)));
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.sequence, 4u);
  EXPECT_EQ(out.snapshot.mono_ns, 1235u);

  const std::string bytes = kel::test::read_file(page_path());
  ASSERT_EQ(bytes.size(), 8704u);
  // These checks pin the layout in the file itself: the version at byte 8, the page size at 12 and
  // mono_ns at 128, in little-endian order. Writer and reader share one struct, so a shifted field
  // would still pass the round trip above.
  EXPECT_EQ(bytes.substr(0, 8), "2MHSTLEK");
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(kel::test::read_le<uint32_t>(b + 8), 2u);
  EXPECT_EQ(kel::test::read_le<uint32_t>(b + 12), 8704u);
  EXPECT_EQ(kel::test::read_le<uint64_t>(b + 128), 1235u);
}

TEST_F(DriverShmChannelTest, NewPageIsCreatedWithMode0644EvenUnderUmaskZero) {
  // A mask of 0 would let an overly wide creation mode through to the file. It is put back before
  // the assertions, so a failure does not carry it into later tests.
  const mode_t old = ::umask(0);
  DriverShmChannel writer(page_path(), true);
  const bool opened = writer.open();
  ::umask(old);
  ASSERT_TRUE(opened);
  EXPECT_EQ(stat_of(page_path()).st_mode & 07777, 0644u);
}

TEST_F(DriverShmChannelTest, ExistingWorldWritablePageIsNarrowedTo0644) {
  ASSERT_TRUE(kel::test::write_file(page_path(), ""));
  // chmod sets the mode explicitly because the mode of a newly created file depends on the
  // process's umask.
  ASSERT_EQ(::chmod(page_path().c_str(), 0666), 0);
  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.open());
  EXPECT_EQ(stat_of(page_path()).st_mode & 07777, 0644u);
}

TEST_F(DriverShmChannelTest, ShortFileIsRefusedByTheReaderUntilTheWriterExtendsAndStampsIt) {
  ASSERT_TRUE(kel::test::write_file(page_path(), std::string(100, 'q')));
  DriverShmChannel reader(page_path(), false);
  std::string error;
  EXPECT_FALSE(reader.open(&error));
  EXPECT_NE(error.find("100 bytes"), std::string::npos) << error;

  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.open(&error)) << error;
  const std::string bytes = kel::test::read_file(page_path());
  ASSERT_EQ(bytes.size(), 8704u);
  const auto stamped = kel::driver::TelemetryPageHeader::stamped();
  // The old 100 bytes all lie before offset 128. Together the two checks show that the header was
  // stamped and that everything after it is zero.
  EXPECT_EQ(std::memcmp(bytes.data(), &stamped, sizeof stamped), 0);
  EXPECT_EQ(bytes.find_first_not_of('\0', 128), std::string::npos);

  // The same reader object may try again after a failed open, and succeeds now that the file has
  // its full size.
  ASSERT_TRUE(reader.open(&error)) << error;
  TelemetryRead out;
  EXPECT_EQ(reader.read(out), TelemetryReadStatus::kNoSnapshot);
}

TEST_F(DriverShmChannelTest, ReaderRefusesFilesShorterThanAPage) {
  // The sizes cover an empty file, a partial one and the boundary, a file just one byte short of
  // 8704.
  for (size_t size : {size_t(0), size_t(100), size_t(8703)}) {
    ASSERT_TRUE(kel::test::write_file(page_path(), std::string(size, '\0')));
    DriverShmChannel reader(page_path(), false);
    std::string error;
    EXPECT_FALSE(reader.open(&error)) << size;
    EXPECT_FALSE(reader.is_open());
    EXPECT_NE(error.find("fewer than 8704"), std::string::npos) << error;
  }
}

TEST_F(DriverShmChannelTest, PageWithVersion1KeepsItsContentUntilThePublication) {
  auto bytes = kel::test::page_bytes(snapshot_for(5), 6);
  // Byte 8 is the low byte of the little-endian version, so the page claims version 1 instead of
  // 2.
  bytes[8] = 1;
  ASSERT_TRUE(kel::test::write_file(page_path(), std::string(bytes.begin(), bytes.end())));
  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.open());
  // Opening must not restamp a full-size page of another version; only the next publication
  // replaces its content.
  EXPECT_EQ(kel::test::read_file(page_path()), std::string(bytes.begin(), bytes.end()));
  TelemetryRead out;
  EXPECT_EQ(read_page(out), TelemetryReadStatus::kWrongVersion);

  ASSERT_TRUE(writer.publish(snapshot_for(9)));
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  // The count goes on from the 6 found in the page, not from zero, so a reader does not see the
  // sequence run backwards.
  EXPECT_EQ(out.sequence, 8u);
  EXPECT_EQ(out.snapshot.mono_ns, 9u);
}

TEST_F(DriverShmChannelTest, ForeignPageIsRefusedByTheReader) {
  // The file has the right size, so opening succeeds and it is the read that turns the content
  // down.
  ASSERT_TRUE(kel::test::write_file(page_path(), std::string(8704, 'x')));
  TelemetryRead out;
  EXPECT_EQ(read_page(out), TelemetryReadStatus::kForeign);
}

TEST_F(DriverShmChannelTest, SymbolicLinkIsRefusedByWriterAndReader) {
  const std::string target = dir_.file("target");
  // The link's target is a valid page, which leaves the link itself as the only ground for
  // refusal.
  const auto page = kel::test::page_bytes(snapshot_for(1), 2);
  const std::string content(page.begin(), page.end());
  ASSERT_TRUE(kel::test::write_file(target, content));
  ASSERT_EQ(::symlink(target.c_str(), page_path().c_str()), 0);

  DriverShmChannel writer(page_path(), true);
  std::string error;
  EXPECT_FALSE(writer.open(&error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  // publish opens the page itself when needed, so it has to apply the same refusal instead of
  // writing through the link.
  EXPECT_FALSE(writer.publish(snapshot_for(2)));
  EXPECT_EQ(kel::test::read_file(target), content);

  DriverShmChannel reader(page_path(), false);
  EXPECT_FALSE(reader.open(&error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

TEST_F(DriverShmChannelTest, FileOfAnotherOwnerIsNeitherMappedNorChanged) {
  ASSERT_TRUE(kel::test::write_file(page_path(), std::string(100, 'o')));
  // Any uid other than the effective one will do. Giving a file away normally needs privileges,
  // hence the skip below.
  const uid_t other = ::geteuid() + 12345;
  if (::chown(page_path().c_str(), other, ::getegid()) != 0) GTEST_SKIP() << "cannot give a file to another user here";
  DriverShmChannel writer(page_path(), true);
  std::string error;
  EXPECT_FALSE(writer.open(&error));
  EXPECT_FALSE(writer.is_open());
  EXPECT_NE(error.find("owned by uid " + std::to_string(other)), std::string::npos) << error;
  // A short file of one's own would be extended and stamped, but this one must keep its 100 bytes.
  EXPECT_EQ(kel::test::read_file(page_path()), std::string(100, 'o'));
}

TEST_F(DriverShmChannelTest, FileWithASecondLinkIsRefusedByTheWriter) {
  const std::string other = dir_.file("elsewhere");
  ASSERT_TRUE(kel::test::write_file(other, "precious"));
  // The page path is now a second name for the same file, so stamping a header through it would
  // overwrite the content seen under the other name.
  ASSERT_EQ(::link(other.c_str(), page_path().c_str()), 0);
  DriverShmChannel writer(page_path(), true);
  std::string error;
  EXPECT_FALSE(writer.open(&error));
  EXPECT_NE(error.find("2 links"), std::string::npos) << error;
  EXPECT_EQ(kel::test::read_file(other), "precious");
}

TEST_F(DriverShmChannelTest, PathsThatAreNotRegularFilesAreRefused) {
  const std::string folder = dir_.file("folder");
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The FIFO has no peer, so an open that waits for one would hang the test for the reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {folder, fifo}) {
    for (bool writer : {true, false}) {
      DriverShmChannel channel(path, writer);
      std::string error;
      EXPECT_FALSE(channel.open(&error)) << path << " writer=" << writer;
      EXPECT_FALSE(error.empty());
    }
  }
  DriverShmChannel empty("", true);
  EXPECT_FALSE(empty.open());
}

TEST_F(DriverShmChannelTest, ReaderSurvivesAPageTruncatedAfterItOpened) {
  DriverShmChannel writer(page_path(), true);
  // publish is called without an earlier open, which shows that it opens the page on its own.
  ASSERT_TRUE(writer.publish(snapshot_for(3)));
  writer.close();
  DriverShmChannel reader(page_path(), false);
  ASSERT_TRUE(reader.open());
  // Touching a mapped page beyond the end of its file raises SIGBUS. The reader therefore has to
  // notice the new size before it copies, and report it as a status.
  ASSERT_EQ(::truncate(page_path().c_str(), 0), 0);
  TelemetryRead out;
  std::string error;
  EXPECT_EQ(reader.read(out, &error), TelemetryReadStatus::kNotAPage);
  EXPECT_NE(error.find("0 bytes"), std::string::npos) << error;
}

TEST_F(DriverShmChannelTest, WriterReopensAPageCutShortOrRemoved) {
  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.publish(snapshot_for(1)));
  // The writer still has the page open, so the next publication has to see that the file shrank
  // and bring it back to full size.
  ASSERT_EQ(::truncate(page_path().c_str(), 10), 0);
  ASSERT_TRUE(writer.publish(snapshot_for(2)));
  EXPECT_EQ(stat_of(page_path()).st_size, 8704);
  TelemetryRead out;
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.snapshot.mono_ns, 2u);

  // An open file lives on after its name is removed. Without comparing it with the path, the
  // writer would go on publishing into a file that no new reader can find.
  ASSERT_EQ(::unlink(page_path().c_str()), 0);
  ASSERT_TRUE(writer.publish(snapshot_for(3)));
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.snapshot.mono_ns, 3u);
  // Sequence 2 shows that this is a new page counted from zero, not the continuation of the old
  // one.
  EXPECT_EQ(out.sequence, 2u);
}

TEST_F(DriverShmChannelTest, TornReadIsRetriedWhileAWriterIsHeldMidCopy) {
  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.publish(snapshot_for(100)));
  TestMapping other(page_path());
  ASSERT_NE(other.page(), nullptr);

  // The other writer stops halfway through copying snapshot 200.
  const auto next = snapshot_for(200);
  // One publication left the sequence at 2, so starting a copy makes it 3, and the odd value tells
  // readers to stay away.
  EXPECT_EQ(kel::driver::begin_telemetry_copy(other.page()), 3u);
  std::memcpy(static_cast<void*>(&other.page()->snapshot), &next, sizeof next / 2);

  TelemetryReadOptions options;
  uint32_t pauses = 0;
  // The reader calls this hook between attempts, which makes the race repeatable in one thread.
  // Attempts 1 and 2 find the odd sequence, the second pause completes the copy and evens the
  // sequence to 4, and attempt 3 succeeds.
  options.pause = [&](uint32_t) {
    if (++pauses == 2) {
      std::memcpy(static_cast<void*>(&other.page()->snapshot), &next, sizeof next);
      kel::driver::end_telemetry_copy(other.page());
    }
  };
  TelemetryRead out;
  ASSERT_EQ(read_page(out, options), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.attempts, 3u);
  EXPECT_EQ(out.sequence, 4u);
  EXPECT_TRUE(kel::test::consistent(out.snapshot));
  EXPECT_EQ(out.snapshot.mono_ns, 200u);
}

TEST_F(DriverShmChannelTest, PublicationAfterAWriterStoppedMidCopyEvensTheSequenceFirst) {
  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.open());
  TestMapping other(page_path());
  ASSERT_NE(other.page(), nullptr);
  // An odd value with nobody copying is what a writer that died in the middle of a copy leaves
  // behind.
  other.page()->header.sequence = 7;
  TelemetryRead out;
  EXPECT_EQ(read_page(out), TelemetryReadStatus::kBusy);
  // With the default options the reader gives up after nine attempts instead of waiting for ever
  // on such a page.
  EXPECT_EQ(out.attempts, 9u);

  ASSERT_TRUE(writer.publish(snapshot_for(8)));
  // From 7 the sequence is first evened to 8, then goes to 9 for the copy and to 10 at its end.
  // Adding 2 straight to 7 would leave it odd and the page unreadable.
  EXPECT_EQ(other.page()->header.sequence, 10u);
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.sequence, 10u);
}

TEST_F(DriverShmChannelTest, EachModeRefusesTheOthersWork) {
  DriverShmChannel writer(page_path(), true);
  ASSERT_TRUE(writer.open());
  TelemetryRead out;
  // The writer is open, yet reading through it gives kNotOpen: that status also stands for a
  // channel in the wrong mode.
  EXPECT_EQ(writer.read(out), TelemetryReadStatus::kNotOpen);

  DriverShmChannel reader(page_path(), false);
  ASSERT_TRUE(reader.open());
  std::string error;
  EXPECT_FALSE(reader.publish(snapshot_for(1), &error));
  EXPECT_FALSE(error.empty());
  reader.close();
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.read(out), TelemetryReadStatus::kNotOpen);
}

TEST_F(DriverShmChannelTest, WriterInstanceOpensThePageAtTheEnvironmentPath) {
  // Has to be set before writer_instance is called, since the instance takes its path from this
  // variable.
  kel::test::ScopedEnv env("KEL_DRIVER_SHM_PATH", page_path().c_str());
  DriverShmChannel& instance = DriverShmChannel::writer_instance();
  EXPECT_EQ(&instance, &DriverShmChannel::writer_instance());
  EXPECT_EQ(instance.path(), page_path());
  EXPECT_TRUE(instance.writer());
  EXPECT_TRUE(instance.is_open());
  EXPECT_EQ(stat_of(page_path()).st_size, 8704);
  ASSERT_TRUE(instance.publish(snapshot_for(77)));
  TelemetryRead out;
  ASSERT_EQ(read_page(out), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.snapshot.mono_ns, 77u);
  // The instance is shared and outlives this test, so it is closed here instead of keeping a page
  // open in the test's temporary folder.
  instance.close();
}

TEST_F(DriverShmChannelTest, ConcurrentWriterNeverShowsAMixedSnapshot) {
  DriverShmChannel writer(page_path(), true);
  // Publishing once before the reader starts rules out kNoSnapshot, so the loop can insist on kOk
  // for each read that is not busy.
  ASSERT_TRUE(writer.publish(snapshot_for(1)));
  constexpr uint64_t kLast = 20000;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // Snapshot k is the k-th publication on a new page and so has sequence 2k; the reader loop
    // relies on this relation.
    for (uint64_t k = 2; k <= kLast; ++k) writer.publish(snapshot_for(k));
    done.store(true, std::memory_order_release);
  });

  DriverShmChannel reader(page_path(), false);
  ASSERT_TRUE(reader.open());
  uint64_t reads = 0, mixed = 0, backwards = 0, last_k = 0;
  uint32_t last_sequence = 0;
  while (!done.load(std::memory_order_acquire)) {
    TelemetryRead out;
    const TelemetryReadStatus status = reader.read(out);
    // Busy is a legitimate answer when the publisher keeps overtaking the reader; only a read that
    // claims success is judged.
    if (status == TelemetryReadStatus::kBusy) continue;
    ASSERT_EQ(status, TelemetryReadStatus::kOk);
    ++reads;
    if (!kel::test::consistent(out.snapshot)) ++mixed;
    if (out.snapshot.mono_ns < last_k || out.sequence < last_sequence) ++backwards;
    // Ties the header to the body: snapshot 500 must come with sequence 1000, so a sequence paired
    // with another publication's data counts as mixed.
    if (out.sequence != 2 * out.snapshot.mono_ns) ++mixed;
    last_k = out.snapshot.mono_ns;
    last_sequence = out.sequence;
  }
  // After the join no copy is under way, so the final read must be kOk with snapshot 20000 and
  // sequence 40000.
  publisher.join();
  EXPECT_EQ(mixed, 0u);
  EXPECT_EQ(backwards, 0u);

  TelemetryRead final_read;
  ASSERT_EQ(reader.read(final_read), TelemetryReadStatus::kOk);
  EXPECT_EQ(final_read.snapshot.mono_ns, kLast);
  EXPECT_EQ(final_read.sequence, 2 * kLast);
  // Recorded for information and not asserted, because the number of reads depends on scheduling.
  RecordProperty("reads", std::to_string(reads));
}

// A page that the file system cannot give blocks to is refused with the reason, whether the file
// is new or was left sparse by an earlier writer, and the writer's process lives on; once room is
// made the next publication goes through.
TEST_F(DriverShmChannelTest, FullDiskRefusesThePageAndTheWriterLives) {
  struct Case {
    const char* name;
    bool sparse_page_left_before;  // a full-size file with no blocks stands at the path
  };
  const Case cases[] = {
      {.name = "new page", .sparse_page_left_before = false},
      {.name = "sparse page left by an earlier writer", .sparse_page_left_before = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kel::test::TempDir disk;
    const std::string path = disk.file("telemetry.shm");
    // The callback answers with a string, empty for success, and the run also tells how its
    // process ended. A crash on the full disk thus shows up as a signal in the result.
    const kel::test::SmallDiskRun run = kel::test::run_on_small_disk(disk.path(), 64 * 1024, [&]() -> std::string {
      if (c.sparse_page_left_before) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // ftruncate sets the size without reserving blocks, so a check of the size alone would
        // accept this file, and the first store through a mapping could then fail with a signal.
        // It is made before the disk is filled.
        if (fd < 0 || ::ftruncate(fd, off_t(TelemetryPage::kSize)) != 0) return "cannot leave a sparse page";
        ::close(fd);
      }
      if (!kel::test::fill_disk(disk.path())) return "the disk did not fill";
      DriverShmChannel writer(path, true);
      std::string error;
      if (writer.open(&error)) return "the page opened on a full disk";
      // The exact text is compared, so the message must name the path and give the system's
      // reason.
      if (error != "cannot reserve " + path + ": No space left on device") return "error: " + error;
      if (writer.publish(snapshot_for(1), &error)) return "a publication went through on a full disk";
      ::unlink((disk.path() + "/.filler").c_str());
      // The same writer object is used again without an explicit open, so it has to recover from
      // its earlier failures by itself once the filler is gone.
      if (!writer.publish(snapshot_for(2), &error)) return "no publication after room was made: " + error;
      DriverShmChannel reader(path, false);
      TelemetryRead out;
      if (!reader.open(&error) || reader.read(out, &error) != TelemetryReadStatus::kOk) return "unreadable: " + error;
      return out.snapshot.sample_rate == snapshot_for(2).sample_rate ? "" : "the page holds another snapshot";
    });
    // Not every environment can provide the small disk; that is a skip with the reason, not a
    // failure.
    if (!run.started) GTEST_SKIP() << run.why_not;
    EXPECT_TRUE(run.exited) << "killed by signal " << run.term_signal;
    EXPECT_EQ(run.report, "");
  }
}

}  // namespace
