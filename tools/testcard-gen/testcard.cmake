# The test card library (drawing and a PNG writer). Included by this tool and
# by the host tool, whichever comes first, so either builds without the other.
if(NOT TARGET orvia_testcard)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ORVIA_TESTCARD_FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil)
  add_library(orvia_testcard STATIC
    ${CMAKE_CURRENT_LIST_DIR}/src/testcard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/png_writer.cpp)
  target_include_directories(orvia_testcard PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
  target_link_libraries(orvia_testcard PUBLIC PkgConfig::ORVIA_TESTCARD_FFMPEG)
endif()
