# A compile cache when the machine has one: never needed for a correct result, only for speed.
# setup.sh points it at the source root (CCACHE_BASEDIR) so another clone reuses the same entries.
find_program(KEL_CCACHE ccache)
if(KEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${KEL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KEL_CCACHE})
endif()

# lld links several times faster than the default linker, which matters for the many test programs.
find_program(KEL_LLD ld.lld)
if(KEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)

# Line tables (-g1) in every build: backtraces and profiles keep their file and line, while full
# debug information would cost a third of the compile time and most of the link time.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
# Sanitizer and fuzz builds exist to run tests and fuzzers: light optimisation builds much faster
# and still gives readable reports.
if(KEL_SANITIZE OR KEL_FUZZ)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()

if(KEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KEL_SANITIZE must be empty, address or thread")
endif()
# gcc says which sanitizer a file is built for with __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__, and
# the code tests those; this clang does not define them, so the build does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(KEL_SANITIZE STREQUAL "address" OR KEL_FUZZ)
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  elseif(KEL_SANITIZE STREQUAL "thread")
    add_compile_definitions(__SANITIZE_THREAD__=1)
  endif()
endif()

# Fuzz targets are built with coverage beside ASan+UBSan, alone or inside the ASan+UBSan build of
# the whole suite (with clang), whose libraries they then share.
if(KEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KEL_FUZZ needs clang (CXX=clang++)")
  endif()
  if(KEL_SANITIZE STREQUAL "")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(NOT KEL_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "KEL_FUZZ goes with KEL_SANITIZE=address only")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
