# The second build of the host video filter, "normal_sr", over libsrlite
# (liborvia_plugin_normal_sr_filter). Included from this directory's
# CMakeLists.txt; shares the frame queues and option numbers with the build
# over libSRQIV and has its own engine side.
if(TARGET srlite)
  set(_nsr ${CMAKE_CURRENT_LIST_DIR}/normal_sr)

  add_library(sr_filter_normal_objects OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/src/option_number.cpp
    ${_nsr}/normal_sr_video_filter.cpp
    ${_nsr}/srlite_processor.cpp
    ${_nsr}/prototype.cpp)
  set_target_properties(sr_filter_normal_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(sr_filter_normal_objects PUBLIC ${_nsr} ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(sr_filter_normal_objects PUBLIC veskCorePlayer srlite Boost::headers)

  add_library(orvia_plugin_normal_sr_filter SHARED $<TARGET_OBJECTS:sr_filter_normal_objects>)
  set_target_properties(orvia_plugin_normal_sr_filter PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # libsrlite, TensorFlow Lite with its GPU delegate, EGL and OpenGL ES 3.
  target_link_libraries(orvia_plugin_normal_sr_filter PRIVATE
    veskCorePlayer srlite tensorflowlite tensorflowlite_gpu_delegate orvia_egl)
  target_link_options(orvia_plugin_normal_sr_filter PRIVATE -Wl,--no-undefined)

  # The filter over the real libsrlite on Mesa, built with the known-weight
  # networks so that the pictures can be checked, and with the controllable
  # machine that can turn a framebuffer down (the shipped one exports none).
  orvia_add_test(normal_sr_filter_test LABEL sr_filter
    SOURCES ${_nsr}/tests/normal_sr_filter_test.cpp
            ${CMAKE_SOURCE_DIR}/sr_lite/tests/picture_reference.cpp
    LIBS srlite_known_weights sr_filter_normal_objects veskCorePlayer orvia_headless_egl
    ENV LD_LIBRARY_PATH=${SRLITE_KNOWN_WEIGHTS_DIR})
  target_include_directories(normal_sr_filter_test PRIVATE ${CMAKE_SOURCE_DIR}/sr_lite/tests)

  # The plug-in as the player loads it: it registers "normal_sr".
  orvia_add_test(normal_sr_plugin_load_test LABEL sr_filter
    SOURCES ${_nsr}/tests/plugin_load_test.cpp
    LIBS veskCorePlayer ${CMAKE_DL_LIBS})
  target_compile_definitions(normal_sr_plugin_load_test PRIVATE
    NORMAL_SR_FILTER_PLUGIN="$<TARGET_FILE:orvia_plugin_normal_sr_filter>")
  add_dependencies(normal_sr_plugin_load_test orvia_plugin_normal_sr_filter)
endif()
