# orvia_neon_forms(<lib> SOURCES <src>...
#                  [PER_DEPTH] [IN_LIBRARY] [OPTIONS <opt>...] [X86_OPTIONS <opt>...])
#
# The one way every kernel family builds the NEON forms of its portable
# kernels (docs/architecture.md, "Adding a kernel", says how a kernel goes in
# end to end).
#
# - On aarch64 the forms are compiled against the device's arm_neon.h and
#   join <lib>: its table set-up installs them.
# - Elsewhere the same sources are compiled through SIMDe (cmake/simde_neon
#   holds an arm_neon.h that maps the intrinsics onto it), so that the checks
#   run natively and not only under qemu. With IN_LIBRARY they join <lib>
#   too, and the table takes a form only where a benchmark in the tree showed
#   it faster than the portable kernel; without it they go into a test-only
#   static library and never ship.
# - PER_DEPTH compiles each source twice, with VVCD_BITDEPTH 8 and 10: the
#   H.266 kernels' one-template-per-family style.
# - OPTIONS are added to every form's compile; X86_OPTIONS only off aarch64
#   (the VVC forms target AVX2 there and run only where the CPU has it).
#
# Either way the checks that compare every form with its portable kernel link
# <lib>_neon, which holds <lib> and its NEON forms. Each source is its own
# translation unit: SIMDe's intrinsic names are macros, and the per-depth
# sources have file-local helpers and depth macros, so none joins a unity
# batch. A form compiles with <lib>'s include folders, definitions and
# options, as if it were one of <lib>'s own sources.
find_path(ORVIA_SIMDE_INCLUDE_DIR simde/arm/neon.h)
# The folder a program adds to its include path to use NEON types off
# aarch64 (a check that includes a header with NEON types in its signatures).
if(ORVIA_HAVE_NEON)
  set(ORVIA_NEON_INCLUDE_DIR "")
else()
  set(ORVIA_NEON_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/cmake/simde_neon)
endif()

function(orvia_neon_forms lib)
  cmake_parse_arguments(PARSE_ARGV 1 _nf "PER_DEPTH;IN_LIBRARY" "" "SOURCES;OPTIONS;X86_OPTIONS")
  if(NOT _nf_SOURCES)
    message(FATAL_ERROR "orvia_neon_forms(${lib}): no SOURCES")
  endif()
  if(NOT ORVIA_HAVE_NEON AND NOT ORVIA_SIMDE_INCLUDE_DIR)
    message(FATAL_ERROR "${lib}: the NEON forms need SIMDe off aarch64 "
                        "(libsimde-dev; scripts/setup.sh installs it)")
  endif()
  set(_in_lib ${ORVIA_HAVE_NEON})
  if(_nf_IN_LIBRARY)
    set(_in_lib ON)
  endif()
  # Object names: <lib>_neon_8bit and _10bit per depth, else <lib>_neon_forms
  # (then _forms2, ... when a family calls this again).
  get_property(_calls GLOBAL PROPERTY ORVIA_NEON_FORMS_CALLS_${lib})
  if(NOT _calls)
    set(_calls 0)
  endif()
  math(EXPR _calls "${_calls} + 1")
  set_property(GLOBAL PROPERTY ORVIA_NEON_FORMS_CALLS_${lib} ${_calls})
  if(_nf_PER_DEPTH)
    set(_variants 8bit 10bit)
  elseif(_calls EQUAL 1)
    set(_variants forms)
  else()
    set(_variants forms${_calls})
  endif()

  set(_objects)
  foreach(_variant IN LISTS _variants)
    set(_obj ${lib}_neon_${_variant})
    add_library(${_obj} OBJECT ${_nf_SOURCES})
    if(_nf_PER_DEPTH)
      string(REPLACE "bit" "" _bd ${_variant})
      target_compile_definitions(${_obj} PRIVATE VVCD_BITDEPTH=${_bd})
    endif()
    target_include_directories(${_obj} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${_obj} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
    target_compile_options(${_obj} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_OPTIONS> ${_nf_OPTIONS})
    set_target_properties(${_obj} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
    if(NOT ORVIA_HAVE_NEON)
      target_include_directories(${_obj} BEFORE PRIVATE ${ORVIA_NEON_INCLUDE_DIR})
      target_compile_options(${_obj} PRIVATE ${_nf_X86_OPTIONS})
    endif()
    list(APPEND _objects $<TARGET_OBJECTS:${_obj}>)
  endforeach()

  # What the checks link; a family may call this more than once.
  if(NOT TARGET ${lib}_neon)
    add_library(${lib}_neon INTERFACE)
    target_link_libraries(${lib}_neon INTERFACE ${lib})
  endif()
  if(_in_lib)
    target_sources(${lib} PRIVATE ${_objects})
  else()
    set(_checked ${lib}_neon_checked${_calls})
    add_library(${_checked} STATIC ${_objects})
    set_target_properties(${_checked} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(${_checked} PUBLIC ${lib})
    target_link_libraries(${lib}_neon INTERFACE ${_checked})
  endif()
endfunction()
