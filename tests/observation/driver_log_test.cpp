/*
 * Checks how the driver's log file is found and what is read from it. The locator tests build a
 * private folder tree, point the environment variables at it and then create files with chosen
 * sizes and times, because the choice depends on the variable, on emptiness, on age and on
 * candidate order. The parser tests pass log text directly and expect the newest usable line to
 * win. Files that are missing or not regular must lead to the same idle answers as an empty log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "observation/driver_log_locator.h"
#include "observation/driver_log_parsers.h"
#include "tests/support/temp_dir.h"

namespace {

// Writing a file renews its modification time, so call this after the last write. ASSERT_EQ needs
// a void function, and a failure here leaves just this helper, not the calling test.
void set_log_mtime(const std::string& path, time_t seconds) {
  // The first entry is the access time and the second the modification time. Zero nanoseconds make
  // two files with the same seconds compare as exactly equal.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A sandbox of HOME, the temporary folder and the system root, each empty.
struct DriverLogSandbox {
  // Member order matters: the paths are built from dir, and the environment entries below take
  // pointers into those paths. Destruction runs the other way, so the environment entries go
  // before the folder does.
  kel::test::TempDir dir;
  std::string home = dir.file("home-user");
  std::string tmp = dir.file("tmp");
  std::string root = dir.file("root");
  // A path in this variable beats the candidate list, so a value from the caller's shell would
  // defeat the locator tests.
  kel::test::ScopedEnv env_log{"KEL_DRIVER_LOG_FILE", nullptr};
  kel::test::ScopedEnv env_home{"HOME", home.c_str()};
  kel::test::ScopedEnv env_tmp{"KEL_TMP_DIR", tmp.c_str()};
  kel::test::ScopedEnv env_root{"KEL_SYSTEM_ROOT", root.c_str()};
  DriverLogSandbox() {
    // mkdir makes one level at a time, so each parent stands before its children. The .hidden and
    // Shared folders exist so that their absence from the candidate list proves they were skipped.
    for (const std::string& d : {home, home + "/Desktop", home + "/Desktop/KelvaneAudio", tmp, root, root + "/home",
                                 root + "/home/alice", root + "/home/.hidden", root + "/home/Shared"})
      mkdir(d.c_str(), 0755);
  }
  std::string desktop_log() const { return home + "/Desktop/KelvaneAudio/kelvane_audio_driver.log"; }
  std::string tmp_log() const { return tmp + "/KelvaneAudio.log"; }
};

TEST(DriverLogLocator, CandidatesInOrderWithoutHiddenOrSharedFolders) {
  DriverLogSandbox box;
  const auto list = kel::driver::driver_log_candidates();
  const std::string uid = std::to_string(getuid());
  // No log has been created and alice has no Desktop folder, yet her path is listed: candidates
  // are plain names, and whether a file is there is decided later.
  const std::vector<std::string> want = {
      box.desktop_log(),
      box.root + "/home/alice/Desktop/KelvaneAudio/kelvane_audio_driver.log",
      box.tmp_log(),
      box.tmp + "/KelvaneAudio_" + uid + ".log",
      box.root + "/var/log/KelvaneAudio/KelvaneAudio.log",
  };
  EXPECT_EQ(list, want);
}

TEST(DriverLogLocator, EnvironmentPathWinsEvenWhenMissing) {
  DriverLogSandbox box;
  const std::string missing = box.dir.file("nowhere.log");
  // This inner setting overrides the sandbox's own and is undone first, as it is declared later.
  kel::test::ScopedEnv env("KEL_DRIVER_LOG_FILE", missing.c_str());
  // The locator does not fall back to another log when the named one is missing, and both readers
  // then give their idle values.
  EXPECT_EQ(kel::driver::find_driver_log(), missing);
  EXPECT_EQ(kel::driver::detect_active_client_from_log(missing), "None / Idle");
  EXPECT_EQ(kel::driver::detect_io_frames_from_log(missing), 0u);
}

TEST(DriverLogLocator, NoCandidateGivesTheDesktopPathUnderHome) {
  DriverLogSandbox box;
  EXPECT_EQ(kel::driver::find_driver_log(), box.desktop_log());
}

TEST(DriverLogLocator, NonEmptyLogBeatsEmptyOneWhateverTheTimes) {
  DriverLogSandbox box;
  ASSERT_TRUE(kel::test::write_file(box.tmp_log(), ""));
  ASSERT_TRUE(kel::test::write_file(box.desktop_log(), "line\n"));
  // The empty log is made the newer one, 2000 against 1000, so a choice by time alone would fail
  // here.
  set_log_mtime(box.desktop_log(), 1000);
  set_log_mtime(box.tmp_log(), 2000);
  EXPECT_EQ(kel::driver::find_driver_log(), box.desktop_log());
}

TEST(DriverLogLocator, NewestWinsAndEqualTimesKeepTheEarlierCandidate) {
  DriverLogSandbox box;
  ASSERT_TRUE(kel::test::write_file(box.tmp_log(), "a\n"));
  ASSERT_TRUE(kel::test::write_file(box.desktop_log(), "b\n"));
  // Equal times keep the desktop log because it comes first in the candidate list; one second more
  // on the other file is enough to turn the choice.
  set_log_mtime(box.desktop_log(), 5000);
  set_log_mtime(box.tmp_log(), 5000);
  EXPECT_EQ(kel::driver::find_driver_log(), box.desktop_log());
  set_log_mtime(box.tmp_log(), 5001);
  EXPECT_EQ(kel::driver::find_driver_log(), box.tmp_log());
}

TEST(DriverLogLocator, FifoAtTheTemporaryNameIsNeverRead) {
  DriverLogSandbox box;
  ASSERT_EQ(mkfifo(box.tmp_log().c_str(), 0600), 0);
  // Opening a FIFO for reading without a writer would block; the parsers must return at once.
  EXPECT_EQ(kel::driver::read_driver_log_tail(box.tmp_log()), "");
  EXPECT_EQ(kel::driver::detect_active_client_from_log(box.tmp_log()), "None / Idle");
  EXPECT_EQ(kel::driver::detect_io_frames_from_log(box.tmp_log()), 0u);
}

TEST(DriverLogLocator, LargeLogIsReadFromItsLast256KiB) {
  DriverLogSandbox box;
  // The tail is 256 * 1024 = 262144 bytes, so reading starts at 300000 - 262144 = 37856. The
  // repeating alphabet makes a start that is off by one byte visible, which a text of equal
  // letters would hide.
  std::string text(300000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(kel::test::write_file(box.desktop_log(), text));
  const std::string tail = kel::driver::read_driver_log_tail(box.desktop_log());
  ASSERT_EQ(tail.size(), 262144u);
  EXPECT_EQ(tail, text.substr(37856));
}

TEST(DriverLogParsers, ActiveClientTable) {
  struct Case {
    const char* name;
    std::string log;
    const char* want;
  };
  // The search goes from the newest AddClient back to older ones, passing over removed clients,
  // the panel itself and web content processes. A removal counts if a blank follows the number, so
  // that pid=6 is not taken for the start of pid=60. Names are matched with case in mind: "Logic
  // Pro X" misses the lower-case rule and is shown as it is. A tail can begin in the middle of a
  // line, which the last row imitates.
  const Case cases[] = {
      {"empty", "", "None / Idle"},
      {"capital L is no logic", "[t] AddClient: pid=42 name=Logic Pro X dev=2\n", "Logic Pro X (PID 42)"},
      {"bundle id", "[t] AddClient: pid=7 name=com.ableton.live dev=10\n", "Ableton Live (PID 7)"},
      {"panel only", "[t] AddClient: pid=9 name=KelvaneDriverPanel dev=10\n", "None / Idle"},
      {"web content skipped for older client",
       "AddClient: pid=3 name=reaper dev=10\nAddClient: pid=4 name=com.apple.WebKit.WebContent dev=10\n",
       "REAPER (PID 3)"},
      {"added then removed", "AddClient: pid=5 name=Cubase14 dev=10\nRemoveClient: pid=5 dev=10\n", "None / Idle"},
      {"added again after removal",
       "AddClient: pid=5 name=Cubase dev=10\nRemoveClient: pid=5 dev=10\nAddClient: pid=5 name=Cubase dev=10\n",
       "Cubase (PID 5)"},
      {"removal without a following blank does not count", "AddClient: pid=6 name=Bitwig dev=1\nRemoveClient: pid=6",
       "Bitwig Studio (PID 6)"},
      {"name too far from id", "AddClient: pid=8 xxxxxxxxxxxx name=reaper dev=1\n", "None / Idle"},
      {"no dev keeps name to carriage return", "AddClient: pid=8 name=ProToolsX\r\n", "Pro Tools (PID 8)"},
      {"partial first line still parsed", "Client: pid=1 name=x dev=1\nAddClient: pid=2 name=vlc dev=1\n",
       "vlc (PID 2)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kel::driver::parse_active_client_from_log_content(c.log), c.want) << c.name;
}

TEST(DriverLogParsers, IoFramesTable) {
  struct Case {
    const char* name;
    std::string log;
    uint32_t want;
  };
  // The newest line decides: a stop after the last IO line gives 0, but only if remaining=0, as
  // other clients may still be running. A frame count of 0 is passed over for the older 64, while
  // 70000 is rejected as out of range.
  const Case cases[] = {
      {"empty", "", 0},
      {"write mix newer than stop",
       "StageboxDevice: stop_client (client=1, remaining=0)\nStagebox#0 IO[5] WriteMix: frames=512 out_ch=2 peak=0.1\n",
       512},
      {"stop newer than io",
       "Stagebox#0 IO[5] WriteMix: frames=512 out_ch=2\nStageboxDevice: stop_client (client=1, remaining=0)\n", 0},
      {"stop with clients left is not a stop",
       "Stagebox#0 IO[5] ReadInput: frames=128 in_ch=2\nStageboxDevice: stop_client (client=1, remaining=1)\n", 128},
      {"too many frames", "Stagebox#0 IO[5] WriteMix: frames=70000 out_ch=2\n", 0},
      {"zero falls back to older line", "IO[4] ReadInput: frames=64 in_ch=2\nIO[5] WriteMix: frames=0 out_ch=2\n", 64},
      {"no digits", "IO[5] WriteMix: frames=abc\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kel::driver::parse_io_frames_from_log_content(c.log), c.want) << c.name;
}

TEST(DriverLogParsers, ReadableNamesFollowTheFirstMatchingRule) {
  // An empty process number drops the whole "(PID ...)" part instead of leaving it blank.
  EXPECT_EQ(kel::driver::format_readable_process_name("com.apple.logic10", ""), "Logic Pro");
  EXPECT_EQ(kel::driver::format_readable_process_name("REAPER", "1"), "REAPER (PID 1)");
  // Both "reaper" and "ableton" occur in this name; the Ableton rule is tried earlier and wins,
  // although its word stands later.
  EXPECT_EQ(kel::driver::format_readable_process_name("reaper-ableton", "2"), "Ableton Live (PID 2)");
}

}  // namespace
