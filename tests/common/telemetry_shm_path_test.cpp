/*
 * Checks that the telemetry file's path comes from KEL_DRIVER_SHM_PATH when that holds text, and
 * otherwise is a fixed name under KEL_TMP_DIR.
 */
#include "common/telemetry/telemetry_shm_path.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(TelemetryShmPath, EmptyOrMissingVariableGivesTheFileInTheTemporaryFolder) {
  kel::test::ScopedEnv tmp("KEL_TMP_DIR", "/sandbox/tmp");
  {
    kel::test::ScopedEnv shm("KEL_DRIVER_SHM_PATH", nullptr);
    EXPECT_EQ(kel::driver::telemetry_shm_path(), "/sandbox/tmp/kelvane_audio_telemetry_v1.shm");
  }
  kel::test::ScopedEnv shm("KEL_DRIVER_SHM_PATH", "");
  EXPECT_EQ(kel::driver::telemetry_shm_path(), "/sandbox/tmp/kelvane_audio_telemetry_v1.shm");
}

TEST(TelemetryShmPath, AnyOtherValueIsThePathUnchanged) {
  // The relative path is not joined to a folder, and the outer spaces are not trimmed.
  for (const char* value : {"/var/run/page.shm", "relative/page", " spaced "}) {
    kel::test::ScopedEnv shm("KEL_DRIVER_SHM_PATH", value);
    EXPECT_EQ(kel::driver::telemetry_shm_path(), value);
  }
}

}  // namespace
