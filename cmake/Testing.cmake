# GoogleTest: the Debian build for native configurations; for a cross build the
# sources Debian ships in /usr/src/googletest are compiled with the cross compiler.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
    # GoogleTest's own warnings are not the project's to mend.
    target_compile_options(${t} PRIVATE -Wno-error)
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# orvia_link_device_platform(<target>)
# Puts what a phone gives every process into a test's or a tool's process: the
# Android C library's substitute (system properties, the device's files seen
# through fixtures: android_sys) and the Android EGL entry points
# (orvia_egl_android). The libraries leave those calls to the device's C
# library and libEGL and link no substitute for them, so any process that
# loads them needs these, whether or not it calls them itself. Builds without
# platform/android leave them out.
function(orvia_link_device_platform target)
  target_link_libraries(${target} PRIVATE
    "$<$<TARGET_EXISTS:android_sys>:-Wl,--push-state,--no-as-needed;android_sys;-Wl,--pop-state>"
    "$<$<TARGET_EXISTS:orvia_egl_android>:-Wl,--push-state,--no-as-needed;orvia_egl_android;-Wl,--pop-state>")
endfunction()

# The sanitizer builds start every process slowly (shadow memory, interceptors,
# the libraries' static registrations): with one process per test, starting
# up took most of those stages' time. ORVIA_TESTS_BY_SUITE runs each
# GoogleTest suite as one process and one CTest test named "<suite>.*";
# ORVIA_GTEST_SKIP (GoogleTest filter patterns joined by ':') leaves single
# tests out of those runs, and suites matching ORVIA_SUITES_PER_TEST (a regular
# expression) keep one process per test.
option(ORVIA_TESTS_BY_SUITE "One CTest test per GoogleTest suite instead of one per test" OFF)
set(ORVIA_GTEST_SKIP "" CACHE STRING "GoogleTest patterns (joined by ':') that suite runs leave out")
set(ORVIA_SUITES_PER_TEST "" CACHE STRING "Suites (regular expression) whose tests keep a process each")
set(ORVIA_TESTING_DIR "${CMAKE_CURRENT_LIST_DIR}")
# A stage that runs only some areas' suites (the sanitizer stages) builds only
# those: a GoogleTest program whose label does not match ORVIA_TEST_LABELS (a
# regular expression; empty: every label) stays out of the default build and
# registers no test. The target still exists, so what refers to it configures.
set(ORVIA_TEST_LABELS "" CACHE STRING "Build and register only the test programs whose label matches")
# Test programs check the libraries, which keep the build's own optimisation
# and debug information; the programs' own code (GoogleTest's macros, the
# fixtures and the reference models) compiles in about half the time at -O1
# with line tables only, and a failing test's backtrace still names its lines.
# Under the sanitizers, whose instrumentation the optimiser then has to work
# through, the test code compiles at -O0 in a third (asan) to three quarters
# (tsan) of its -O1 time.
# ORVIA_TEST_COMPILE_OPTIONS (a list) is added to every test program's flags.
set(ORVIA_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for test programs (a list)")

# GoogleTest's and GoogleMock's headers take about two seconds to parse, in
# every test source (a unity batch counts once) before any test code: the test
# programs share one precompiled form of them. Precompiled headers serve only
# sources compiled with the same flags, so the programs built without RTTI
# (those deriving from the engine's classes) share a second one. A cross
# build compiles few tests and keeps to plain headers.
option(ORVIA_TEST_PCH "Test programs share precompiled GoogleTest headers" ON)
if(ORVIA_TEST_PCH AND NOT CMAKE_CROSSCOMPILING)
  foreach(_pch orvia_gtest_pch orvia_gtest_pch_nortti)
    add_executable(${_pch} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/gtest_pch_main.cpp)
    target_link_libraries(${_pch} PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(${_pch} PRIVATE ${ORVIA_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${_pch} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    # The precompiled header's own source is never part of a unity batch.
    set_target_properties(${_pch} PROPERTIES UNITY_BUILD OFF)
  endforeach()
  target_compile_options(orvia_gtest_pch_nortti PRIVATE -fno-rtti)
endif()

# orvia_add_test(<name> LABEL <module> SOURCES <files...> [LIBS <libs...>]
#                [ENV <VAR=value...>] [NO_RTTI])
# One GoogleTest executable; each of its tests (or, with ORVIA_TESTS_BY_SUITE,
# each of its suites) becomes a CTest test carrying the module's label, so
# `ctest -L <module>` runs one area. NO_RTTI compiles the program without RTTI,
# as tests deriving from classes compiled without it must be.
# ONE_THREAD marks a program whose code under test runs on one thread only
# (parsers, kernels, syntax and DSP units): the thread sanitizer can find
# nothing there, so the build that asks for threaded tests only
# (ORVIA_THREADED_TESTS_ONLY, the tsan stage) leaves it out.
option(ORVIA_THREADED_TESTS_ONLY "Build only the test programs that run code on several threads" OFF)
# ORVIA_UNITY_TESTS compiles the test programs in unity batches (headers parsed
# once per batch) while the libraries, plug-ins and tools keep the tree's own
# setting. The release stage builds its libraries one source at a time, as a
# plain `cmake -B build` does, so a source that leans on a header included by
# its neighbour in a batch fails there; the tests, about half of the compile
# time, stay batched.
option(ORVIA_UNITY_TESTS "Compile the test programs in unity batches" OFF)
function(orvia_add_test name)
  cmake_parse_arguments(T "NO_RTTI;ONE_THREAD" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "orvia_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVIA_TEST_COMPILE_OPTIONS})
  if(ORVIA_UNITY_TESTS AND NOT CMAKE_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # As for the whole tree in unity mode (see the top CMakeLists.txt).
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
  set(pch orvia_gtest_pch)
  if(T_NO_RTTI)
    target_compile_options(${name} PRIVATE -fno-rtti)
    set(pch orvia_gtest_pch_nortti)
  endif()
  if(TARGET ${pch})
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvia_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  orvia_link_device_platform(${name})
  if((ORVIA_TEST_LABELS AND NOT T_LABEL MATCHES "${ORVIA_TEST_LABELS}") OR
     (ORVIA_THREADED_TESTS_ONLY AND T_ONE_THREAD))
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    # Run the tests (and their discovery) through env(1): the ENVIRONMENT
    # property cannot carry more than one variable through test discovery.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      env ${T_ENV} ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  if(ORVIA_TESTS_BY_SUITE)
    # Listed when CTest starts, as the per-test discovery is; the generated
    # script only records where the program is and how to start it.
    get_property(emulator TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
    set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    file(GENERATE OUTPUT "${suites_file}" CONTENT
"set(_orvia_exe [==[$<TARGET_FILE:${name}>]==])
set(_orvia_emulator [==[${emulator}]==])
set(_orvia_label [==[${T_LABEL}]==])
set(_orvia_timeout ${T_TIMEOUT})
set(_orvia_skip [==[${ORVIA_GTEST_SKIP}]==])
set(_orvia_split [==[${ORVIA_SUITES_PER_TEST}]==])
set(_orvia_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${ORVIA_TESTING_DIR}/GTestSuites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${suites_file}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ${props})
  endif()
endfunction()

# Test programs, and the tools and benchmarks that read the tree's data, find
# files at run time from where they lie (orvia_test/tree_paths.h), so the paths
# compiled into them are relative to a tree's root: an absolute path differs
# between two checkouts and makes every object that carries it miss the
# compiler cache in each fresh clone.
# orvia_source_path(<var> <path>): <path> (absolute, or relative to the current
#   source directory) relative to the source tree's root, for
#   orvia_test::sourcePath.
# orvia_build_path(<var> <path>): <path> in the build tree (a generator
#   expression such as $<TARGET_FILE:...> will do) relative to the build tree's
#   root, for orvia_test::buildPath.
function(orvia_source_path var path)
  get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}" "${path}")
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
function(orvia_build_path var path)
  set(${var} "$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>" PARENT_SCOPE)
endfunction()

# The helpers every test suite shares; part of every configuration, however
# narrowed by ORVIA_ONLY_DIRS or ORVIA_KERNELS_ONLY.
add_subdirectory(${CMAKE_SOURCE_DIR}/platform/test_support ${CMAKE_BINARY_DIR}/platform/test_support)

# orvia_benchmark(<target>...)
# Benchmarks and their baseline objects are built on request only (CI runs no
# benchmark and a cold two-core build should not pay for them): build one by
# name, or all of them with the `benchmarks` target.
if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
function(orvia_benchmark)
  foreach(_t ${ARGN})
    set_target_properties(${_t} PROPERTIES EXCLUDE_FROM_ALL ON)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      add_dependencies(benchmarks ${_t})
    endif()
  endforeach()
endfunction()

# orvia_test_cpu_levels(<test program> [FILTER <GoogleTest filter>])
# The x86 kernels that pick their form at run time (compiler clones and
# hand-written target forms, see orvia_common/cpu_level.h) run only their
# widest form on the machine that checks them. This registers the program
# (its tests matching FILTER) once more per narrower level this machine has,
# run under ORVIA_CPU_LEVEL=<level> as the CTest test "<program>@<level>";
# the tests compare with the same references at every level. Native x86-64
# builds without sanitizers only (the sanitizer stages take the baseline
# clones already); the levels come from /proc/cpuinfo when CMake configures,
# on the machine that runs the tests.
set(ORVIA_CPU_LEVELS "" CACHE STRING
  "Levels the per-level kernel runs use (empty: the narrower ones this machine has)")
if(NOT ORVIA_CPU_LEVELS AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT CMAKE_CROSSCOMPILING
   AND NOT ORVIA_SANITIZE AND EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo _orvia_flags REGEX "^flags" LIMIT_COUNT 1)
  set(_orvia_levels portable)
  if(_orvia_flags MATCHES " avx2( |$)")
    list(APPEND _orvia_levels avx2)
  endif()
  set(_orvia_avx512 TRUE)
  foreach(_f avx512f avx512bw avx512cd avx512dq avx512vl)
    if(NOT _orvia_flags MATCHES " ${_f}( |$)")
      set(_orvia_avx512 FALSE)
    endif()
  endforeach()
  # The widest level is the ordinary run: only the narrower ones are added.
  if(_orvia_avx512 AND _orvia_flags MATCHES " avx512_vnni( |$)")
    list(APPEND _orvia_levels avx512)
  elseif(NOT _orvia_avx512)
    list(REMOVE_AT _orvia_levels -1)
  endif()
  set(ORVIA_CPU_LEVELS_FOUND ${_orvia_levels})
else()
  set(ORVIA_CPU_LEVELS_FOUND ${ORVIA_CPU_LEVELS})
endif()
function(orvia_test_cpu_levels name)
  cmake_parse_arguments(L "" "FILTER" "" ${ARGN})
  if(NOT TARGET ${name} OR NOT ORVIA_CPU_LEVELS_FOUND)
    return()
  endif()
  get_target_property(excluded ${name} EXCLUDE_FROM_ALL)
  if(excluded)
    return()
  endif()
  set(filter "")
  if(L_FILTER)
    set(filter "--gtest_filter=${L_FILTER}")
  endif()
  # A program's own environment (orvia_add_test's ENV) comes through env(1).
  get_property(emulator TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  foreach(level ${ORVIA_CPU_LEVELS_FOUND})
    add_test(NAME ${name}@${level}
             COMMAND ${CMAKE_COMMAND} -E env ORVIA_CPU_LEVEL=${level} ${emulator} $<TARGET_FILE:${name}> ${filter}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}@${level} PROPERTIES LABELS "cpu_levels" TIMEOUT 300)
  endforeach()
endfunction()
