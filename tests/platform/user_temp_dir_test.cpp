/*
 * Checks where the per-user temporary folder is placed, when an existing one is refused, and how
 * files are created inside it. Environment variables point the lookup at fresh folders, so the
 * user's real ones are not touched. user_temp_dir reports refusal with an empty path, and
 * create_user_temp_file passes that on as -1; both give an error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "platform/user_temp_file.h"
#include "tests/support/temp_dir.h"

namespace kel::platform {
namespace {

// lstat describes a link itself instead of its target. The mask keeps the set-id and sticky bits
// too, so a comparison with 0700 is exact. A missing path gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(UserTempDir, LivesInTheRuntimeFolderWhenOneIsSet) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  std::string error;
  EXPECT_EQ(paths::user_temp_dir(&error), runtime.path() + "/KelvaneAudio") << error;
  EXPECT_EQ(mode_of(runtime.path() + "/KelvaneAudio"), 0700u);
  EXPECT_EQ(paths::user_temp_dir(), runtime.path() + "/KelvaneAudio");  // an existing one is kept
}

TEST(UserTempDir, ElseAPerUserFolderInTheTemporaryFolder) {
  test::TempDir tmp;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv env("KEL_TMP_DIR", tmp.path().c_str());
  // The temporary folder is shared between users, so the name carries the effective user id to
  // keep their folders apart.
  const std::string expected = tmp.path() + "/KelvaneAudio-" + std::to_string(::geteuid());
  EXPECT_EQ(paths::user_temp_dir(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);
}

// All cases use the same path, so each obstacle is removed before the next one is put in place.
TEST(UserTempDir, RefusesALinkAFileAFolderOpenToOthersAndAnotherUsersFolder) {
  test::TempDir runtime, elsewhere;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string dir = runtime.path() + "/KelvaneAudio";
  std::string error;

  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.c_str()), 0);
  EXPECT_EQ(paths::user_temp_dir(&error), "");
  EXPECT_NE(error, "");
  ASSERT_EQ(::unlink(dir.c_str()), 0);

  ASSERT_TRUE(test::write_file(dir, "x"));
  EXPECT_EQ(paths::user_temp_dir(&error), "");
  ASSERT_EQ(::unlink(dir.c_str()), 0);

  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // chmod sets the exact mode, which mkdir alone could not promise because of the umask.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  error.clear();
  EXPECT_EQ(paths::user_temp_dir(&error), "");
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;

  // Only root can give a folder away. The mode goes back to 0700 first, so that ownership is the
  // only reason left for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
    EXPECT_EQ(paths::user_temp_dir(&error), "");
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
}

TEST(UserTempFile, CreatesPrivateFilesUnderUnguessableNames) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  std::string a, b, error;
  // The caller owns the returned descriptor and has to close it. Equal prefix and suffix must
  // still give two different paths.
  const int fa = create_user_temp_file("state-", ".json", &a, &error);
  const int fb = create_user_temp_file("state-", ".json", &b, &error);
  ASSERT_GE(fa, 0) << error;
  ASSERT_GE(fb, 0) << error;
  ::close(fa);
  ::close(fb);
  EXPECT_NE(a, b);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.rfind(runtime.path() + "/KelvaneAudio/state-", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 5), ".json");
  EXPECT_EQ(mode_of(a), 0600u);
}

TEST(UserTempFile, FailsWhenTheFolderIsRefused) {
  test::TempDir runtime, elsewhere;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (runtime.path() + "/KelvaneAudio").c_str()), 0);
  std::string path, error;
  EXPECT_EQ(create_user_temp_file("s-", ".json", &path, &error), -1);
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace kel::platform
