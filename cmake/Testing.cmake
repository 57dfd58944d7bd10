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

# orvia_add_test(<name> LABEL <module> SOURCES <files...> [LIBS <libs...>] [ENV <VAR=value...>])
# One GoogleTest executable; each of its tests becomes a CTest test carrying the
# module's label, so `ctest -L <module>` runs one area.
function(orvia_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "orvia_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvia_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  orvia_link_device_platform(${name})
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    # Run the tests (and their discovery) through env(1): the ENVIRONMENT
    # property cannot carry more than one variable through test discovery.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      env ${T_ENV} ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

# The helpers every test suite shares; part of every configuration, however
# narrowed by ORVIA_ONLY_DIRS or ORVIA_KERNELS_ONLY.
add_subdirectory(${CMAKE_SOURCE_DIR}/platform/test_support ${CMAKE_BINARY_DIR}/platform/test_support)
