# Run by CTest when it starts (see ORVIA_TESTS_BY_SUITE in Testing.cmake):
# lists a GoogleTest program's tests and adds one test per suite, which runs
# the whole suite in one process.
if(NOT EXISTS "${_orvia_exe}")
  add_test("${_orvia_exe}_NOT_BUILT" "${_orvia_exe}_NOT_BUILT")
  return()
endif()
execute_process(
  COMMAND ${_orvia_emulator} "${_orvia_exe}" --gtest_list_tests
  WORKING_DIRECTORY "${_orvia_workdir}"
  TIMEOUT 120
  OUTPUT_VARIABLE _orvia_listing
  ERROR_VARIABLE _orvia_errors
  RESULT_VARIABLE _orvia_result)
if(NOT _orvia_result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${_orvia_exe} failed (${_orvia_result}):\n${_orvia_errors}")
endif()
# Parameter comments may hold characters that mean something in a CMake list.
string(REPLACE ";" "," _orvia_listing "${_orvia_listing}")
string(REPLACE "[" "(" _orvia_listing "${_orvia_listing}")
string(REPLACE "]" ")" _orvia_listing "${_orvia_listing}")
string(REPLACE "\n" ";" _orvia_lines "${_orvia_listing}")

set(_orvia_filter_tail "")
if(_orvia_skip)
  set(_orvia_filter_tail "-${_orvia_skip}")
endif()

macro(_orvia_add_suite)
  if(_orvia_suite AND _orvia_count GREATER 0)
    # Each test keeps its own time limit, summed over the suite.
    math(EXPR _orvia_limit "${_orvia_timeout} * ${_orvia_count}")
    if(_orvia_limit GREATER 3600)
      set(_orvia_limit 3600)
    endif()
    add_test("${_orvia_suite}.*" ${_orvia_emulator} "${_orvia_exe}"
      "--gtest_filter=${_orvia_suite}.*${_orvia_filter_tail}")
    set_tests_properties("${_orvia_suite}.*" PROPERTIES
      LABELS "${_orvia_label}"
      TIMEOUT ${_orvia_limit}
      WORKING_DIRECTORY "${_orvia_workdir}")
  endif()
endmacro()

set(_orvia_suite "")
set(_orvia_count 0)
foreach(_orvia_line IN LISTS _orvia_lines)
  if(_orvia_line MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR _orvia_count "${_orvia_count} + 1")
    endif()
  elseif(_orvia_line MATCHES "^([^ #]+)\\.")
    _orvia_add_suite()
    set(_orvia_suite "${CMAKE_MATCH_1}")
    set(_orvia_count 0)
    if(_orvia_suite MATCHES "(^|/)DISABLED_")
      set(_orvia_suite "")
    endif()
  endif()
endforeach()
_orvia_add_suite()
