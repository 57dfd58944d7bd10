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
