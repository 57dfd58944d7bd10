# EGL images over Android native buffers on Mesa, and the headless EGL test
# fixture.
find_library(ORVIA_EGL_LIBRARY EGL REQUIRED)
find_library(ORVIA_GLES_LIBRARY GLESv2 REQUIRED)
find_path(ORVIA_EGL_INCLUDE_DIR EGL/egl.h REQUIRED)

# The Android-only entry points, answered through an eglGetProcAddress that
# forwards every other name to Mesa.
add_library(orvia_egl_android SHARED
  ${CMAKE_CURRENT_LIST_DIR}/src/android_egl_entry_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/native_buffer_image.cpp)
target_include_directories(orvia_egl_android PRIVATE ${ORVIA_EGL_INCLUDE_DIR})
target_link_libraries(orvia_egl_android
  PRIVATE android orvia_half_float ${ORVIA_EGL_LIBRARY} ${ORVIA_GLES_LIBRARY} ${CMAKE_DL_LIBS})

# What product code links for EGL and OpenGL ES 3: libEGL and libGLESv2 alone,
# as on a device. The shim has no device counterpart, so no library links it;
# a process (a test, a tool) does, before libEGL, so that its
# eglGetProcAddress is the one every caller finds.
add_library(orvia_egl INTERFACE)
target_include_directories(orvia_egl INTERFACE ${ORVIA_EGL_INCLUDE_DIR})
target_link_libraries(orvia_egl INTERFACE
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:orvia_egl_android>"
  ${ORVIA_EGL_LIBRARY} ${ORVIA_GLES_LIBRARY})

add_library(orvia_headless_egl STATIC ${CMAKE_CURRENT_LIST_DIR}/src/headless_egl.cpp)
target_include_directories(orvia_headless_egl PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(orvia_headless_egl PUBLIC orvia_egl)

orvia_add_test(native_buffer_image_test LABEL sr_gl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/native_buffer_image_test.cpp
  LIBS orvia_headless_egl android orvia_half_float)
target_include_directories(native_buffer_image_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
