# AHardwareBuffer over host memory, part of libandroid.so.
target_sources(android PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/hardware_buffer.cpp)
target_include_directories(android PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)

orvia_add_test(hardware_buffer_test LABEL sr_gl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hardware_buffer_test.cpp
  LIBS android)
