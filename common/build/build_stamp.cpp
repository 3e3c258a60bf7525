#include "common/build/build_stamp.h"

// The build system gives the stamp (release+YYYY.MM.DD-commit); a build without it says so.
#ifndef KEL_BUILD_STAMP
#define KEL_BUILD_STAMP "0.1.0-dev+1970.01.01-nogit"
#endif

namespace kel::driver {

const char* const kBuildStamp = KEL_BUILD_STAMP;

}  // namespace kel::driver
