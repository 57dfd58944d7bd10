# orvia_neon_twins(<target> <sources...>)
# The NEON twins of <target>'s portable kernels. On aarch64 they join
# <target> itself. Elsewhere they are compiled through SIMDe into a test-only
# static library, so that the checks comparing them with the portable kernels
# run natively on x86 too and not only under qemu. Either way the checks link
# <target>_neon.
find_path(ORVIA_SIMDE_INCLUDE_DIR simde/arm/neon.h)

function(orvia_neon_twins target)
  if(ORVIA_HAVE_NEON)
    target_sources(${target} PRIVATE ${ARGN})
    add_library(${target}_neon INTERFACE)
    target_link_libraries(${target}_neon INTERFACE ${target})
    return()
  endif()
  if(NOT ORVIA_SIMDE_INCLUDE_DIR)
    message(FATAL_ERROR "${target}: the NEON twins need SIMDe off aarch64 "
                        "(libsimde-dev; scripts/setup.sh installs it)")
  endif()
  add_library(${target}_neon STATIC ${ARGN})
  set_target_properties(${target}_neon PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # The directory with the arm_neon.h that maps the intrinsics onto SIMDe;
  # the twins' sources stay as they are on the device.
  target_include_directories(${target}_neon
    PRIVATE ${CMAKE_SOURCE_DIR}/cmake/simde_neon $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_link_libraries(${target}_neon PUBLIC ${target})
endfunction()

# orvia_neon_depth_family(<lib> <name> <sources...>)
# The NEON forms of a per-sample-size kernel family (the H.266 kernels' one
# bit-depth style: one template source compiled with VVCD_BITDEPTH 8 and 10),
# compiled into <lib> beside its portable family. On aarch64 they include the
# device's arm_neon.h. On x86 they go through SIMDe built for AVX2: the table
# set-up takes a form there only where the CPU has AVX2 (vvcd_neon_usable()
# in kernel_neon.h) and a benchmark showed it faster than the portable kernel.
# The NEON sources include only arm_neon.h, the standard headers and the
# kernel headers, whose helpers are file-local, so no function shared with
# the portable code is emitted with AVX2 instructions.
function(orvia_neon_depth_family lib name)
  foreach(_bd 8 10)
    set(_obj ${name}_${_bd}bit)
    add_library(${_obj} OBJECT ${ARGN})
    target_compile_definitions(${_obj} PRIVATE VVCD_BITDEPTH=${_bd})
    target_include_directories(${_obj} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
    target_link_libraries(${_obj} PRIVATE h266_kernel_style)
    # One translation unit per family and depth (file-local helpers, depth
    # macros): no unity batching.
    set_target_properties(${_obj} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
    target_compile_options(${_obj} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
    if(NOT ORVIA_HAVE_NEON)
      if(NOT ORVIA_SIMDE_INCLUDE_DIR)
        message(FATAL_ERROR "${lib}: the NEON forms need SIMDe off aarch64 "
                            "(libsimde-dev; scripts/setup.sh installs it)")
      endif()
      target_include_directories(${_obj} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/cmake/simde_neon)
      target_compile_options(${_obj} PRIVATE -mavx2)
    endif()
    target_sources(${lib} PRIVATE $<TARGET_OBJECTS:${_obj}>)
  endforeach()
endfunction()
