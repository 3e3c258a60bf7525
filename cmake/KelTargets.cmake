# kel_library(name folder DEPS ...): a static library from every .cpp under the folder.
function(kel_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_stub.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  # Sources compile in batches: the standard and JSON headers cost more than most files themselves.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kel_test_program(exe kind): the build and test settings every test program shares. Test sources
# are compiled in batches of 16 (unity build): the GoogleTest, GoogleMock and JSON headers cost more
# to compile than most test files themselves (batches of 16 build the test code in 0.87 of the time
# of batches of 8 on two cores). Files of one program share a batch, so their file-level names must
# not clash: shared helpers go to a header of tests/support or the folder. Test code is built with
# light optimisation (none in sanitizer builds) and line tables: the code under test comes from the
# libraries, built as they ship.
# A unit program runs as one test process (one sandbox for all its cases); network and end-to-end
# programs run each case in a namespace of its own. End-to-end cases mostly wait on peers, so they
# run beside other tests, except that those judging real-time behaviour (a plug-in streaming under a
# host, the clocks, the measurement) run alone, so that the suite's own load does not turn their
# timing checks into noise. GTEST_FILTER narrows a unit program's cases.
#   kel_test_program(exe kind [REALTIME])
function(kel_test_program exe kind)
  cmake_parse_arguments(ARG "REALTIME" "" "" ${ARGN})
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  if(KEL_SANITIZE)
    # Instrumented builds run the tests for their reports, not their speed.
    target_compile_options(${exe} PRIVATE -O0 -g1)
  else()
    target_compile_options(${exe} PRIVATE -O1 -g1)
  endif()
  # Every test runs through the sandbox: its own network namespace, HOME, /tmp and system root.
  set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/netns-run)
  set(lock "")
  if(ARG_REALTIME)
    set(lock RUN_SERIAL TRUE)
  endif()
  if(kind STREQUAL "unit")
    add_test(NAME ${exe} COMMAND ${exe})
    # A unit program runs all its cases in one process, up to a minute and a half under ASan: a high
    # cost starts them first, so that a fresh build (no timings of an earlier run) does not end on one.
    set_tests_properties(${exe} PROPERTIES LABELS unit TIMEOUT 600 COST 1000)
  elseif(kind STREQUAL "e2e")
    # End-to-end suites whose name ends in "Slow" are long acceptance runs, labelled slow instead.
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Slow.*"
                         PROPERTIES LABELS e2e TIMEOUT 300 ${lock})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Slow.*"
                         PROPERTIES LABELS slow TIMEOUT 300 ${lock})
  else()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${kind} TIMEOUT 300)
  endif()
endfunction()

# kel_test_folder(folder LIBS ...): tests/<folder>/*_test.cpp become one unit-test executable;
# *_nettest.cpp (opens sockets) and *_e2etest.cpp (runs deliverables) get executables of their own.
function(kel_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  string(REPLACE "/" "_" base ${folder})
  file(GLOB unit_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  file(GLOB net_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_nettest.cpp)
  file(GLOB e2e_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_e2etest.cpp)
  foreach(kind unit net e2e)
    if(${kind}_srcs)
      set(exe ${base}_${kind}_tests)
      add_executable(${exe} ${${kind}_srcs})
      target_link_libraries(${exe} PRIVATE ${ARG_LIBS} kel_test_support GTest::gtest_main GTest::gmock)
      target_compile_definitions(${exe} PRIVATE KEL_BUILD_DIR="${CMAKE_BINARY_DIR}" KEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      set(realtime "")
      if(kind STREQUAL "e2e" AND exe IN_LIST KEL_REALTIME_E2E_PROGRAMS)
        set(realtime REALTIME)
      endif()
      kel_test_program(${exe} ${kind} ${realtime})
    endif()
  endforeach()
endfunction()
