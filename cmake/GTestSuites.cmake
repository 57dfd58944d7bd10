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

macro(_orvia_add_one name filter limit)
  add_test("${name}" ${_orvia_emulator} "${_orvia_exe}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES
    LABELS "${_orvia_label}"
    TIMEOUT ${limit}
    WORKING_DIRECTORY "${_orvia_workdir}")
endmacro()

macro(_orvia_add_suite)
  if(_orvia_suite AND _orvia_split AND _orvia_suite MATCHES "${_orvia_split}")
    # Suites of long tests keep one process per test, so they spread over
    # every core.
    foreach(_orvia_test IN LISTS _orvia_tests)
      _orvia_add_one("${_orvia_suite}.${_orvia_test}"
        "${_orvia_suite}.${_orvia_test}${_orvia_filter_tail}" ${_orvia_timeout})
    endforeach()
  elseif(_orvia_suite AND _orvia_count GREATER 0)
    # Each test keeps its own time limit, summed over the suite.
    math(EXPR _orvia_limit "${_orvia_timeout} * ${_orvia_count}")
    if(_orvia_limit GREATER 3600)
      set(_orvia_limit 3600)
    endif()
    _orvia_add_one("${_orvia_suite}.*" "${_orvia_suite}.*${_orvia_filter_tail}" ${_orvia_limit})
  endif()
endmacro()

set(_orvia_suite "")
set(_orvia_count 0)
set(_orvia_tests "")
foreach(_orvia_line IN LISTS _orvia_lines)
  # Every MATCHES resets CMAKE_MATCH_<n>: keep the name first.
  if(_orvia_line MATCHES "^  ([^ ]+)")
    set(_orvia_name "${CMAKE_MATCH_1}")
    if(NOT _orvia_name MATCHES "^DISABLED_")
      math(EXPR _orvia_count "${_orvia_count} + 1")
      list(APPEND _orvia_tests "${_orvia_name}")
    endif()
  elseif(_orvia_line MATCHES "^([^ #]+)\\.")
    set(_orvia_name "${CMAKE_MATCH_1}")
    _orvia_add_suite()
    set(_orvia_suite "${_orvia_name}")
    set(_orvia_count 0)
    set(_orvia_tests "")
    if(_orvia_suite MATCHES "(^|/)DISABLED_")
      set(_orvia_suite "")
    endif()
  endif()
endforeach()
_orvia_add_suite()
