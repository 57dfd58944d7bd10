# Portable kernels of the transform and intra tables (VVCD_IQT_Kernels,
# VVCD_INTRA_Kernels). Each per-depth family is one template source compiled
# once with VVCD_BITDEPTH 8 and once with 10; the transform kernels do not
# depend on the depth and are compiled once.
set(_vvc_intra_depth_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/dequant_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/intra_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mip_cclm_tmpl.cpp)
foreach(_bd 8 10)
  add_library(vvc_intra_kernels_${_bd}bit OBJECT ${_vvc_intra_depth_sources})
  target_compile_definitions(vvc_intra_kernels_${_bd}bit PRIVATE VVCD_BITDEPTH=${_bd})
  # One source per kernel family, each meant to be its own translation unit
  # per sample size (file-local helpers, depth macros): no unity batching.
  set_target_properties(vvc_intra_kernels_${_bd}bit PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
endforeach()
# The portable kernels are the decoder's speed until vectorised twins exist:
# let the compiler vectorise their row loops (remainders included) in the
# optimised builds.
set(_vvc_intra_kernel_opt $<$<NOT:$<CONFIG:Debug>>:-O3>)
target_compile_options(vvc_intra_kernels_8bit PRIVATE ${_vvc_intra_kernel_opt})
target_compile_options(vvc_intra_kernels_10bit PRIVATE ${_vvc_intra_kernel_opt})

add_library(vvc_intra_kernels STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/itx_kernels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/itx_tables.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/intra_kernels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/intra_tables.cpp
  $<TARGET_OBJECTS:vvc_intra_kernels_8bit>
  $<TARGET_OBJECTS:vvc_intra_kernels_10bit>)
target_include_directories(vvc_intra_kernels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/itx_kernels.cpp PROPERTIES
  COMPILE_OPTIONS "${_vvc_intra_kernel_opt}")
set_target_properties(vvc_intra_kernels PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The NEON forms, one source per family (kernel_neon.h says when they run).
orvia_neon_forms(vvc_intra_kernels PER_DEPTH IN_LIBRARY X86_OPTIONS -mavx2
  OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3> SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/dequant_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/intra_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mip_cclm_neon_tmpl.cpp)
# The inverse transforms' NEON form does not depend on the sample size: one
# object compiled once, on x86 through SIMDe for AVX2 like the depth families.
orvia_neon_forms(vvc_intra_kernels IN_LIBRARY X86_OPTIONS -mavx2 OPTIONS ${_vvc_intra_kernel_opt}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/itx_neon.cpp)

# The committed tables must be what the generator makes of the H.266 data.
get_filename_component(_vvc_intra_tables_tool ${CMAKE_CURRENT_SOURCE_DIR}/../../../tools/vvc-tables ABSOLUTE)
add_test(NAME vvc_recon_intra_tables_current
  COMMAND /usr/bin/python3 ${_vvc_intra_tables_tool}/gen_recon_intra_tables.py
          --data ${_vvc_intra_tables_tool}/h266 --check ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vvc_recon_intra_tables_current PROPERTIES LABELS vvc)

# Every kernel against references written from the standard's equations; the
# references read the H.266 data files themselves, not the generated tables.
orvia_add_test(vvc_intra_kernels_tests ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/h266_data.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/itx_kernels_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dequant_recon_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/intra_pred_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mip_cclm_test.cpp
  LIBS vvc_intra_kernels kernel_check)
target_include_directories(vvc_intra_kernels_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
orvia_source_path(_vvc_intra_h266 ${_vvc_intra_tables_tool}/h266)
target_compile_definitions(vvc_intra_kernels_tests PRIVATE VVC_H266_DATA="${_vvc_intra_h266}")

# Timings per call (Google Benchmark; run by hand, not a test).
if(ORVIA_BENCHMARKS AND NOT ORVIA_KERNELS_ONLY AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
  # The plain C baseline: the portable sources again, without vectorisation.
  set(_vvc_plain_c_flags -O2 -fno-tree-vectorize -fno-tree-slp-vectorize)
  add_library(vvc_intra_plain_c_8bit OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/bench/plain_c_8bit.cpp)
  add_library(vvc_intra_plain_c_10bit OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/bench/plain_c_10bit.cpp)
  foreach(_bd 8 10)
    target_compile_definitions(vvc_intra_plain_c_${_bd}bit PRIVATE VVCD_BITDEPTH=${_bd})
    target_include_directories(vvc_intra_plain_c_${_bd}bit PRIVATE
      $<TARGET_PROPERTY:vvc_intra_kernels,INCLUDE_DIRECTORIES> ${CMAKE_CURRENT_SOURCE_DIR}/bench)
    target_link_libraries(vvc_intra_plain_c_${_bd}bit PRIVATE h266_kernel_style)
    target_compile_options(vvc_intra_plain_c_${_bd}bit PRIVATE ${_vvc_plain_c_flags})
    set_target_properties(vvc_intra_plain_c_${_bd}bit PROPERTIES UNITY_BUILD OFF)
  endforeach()
  add_executable(vvc_intra_kernels_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/intra_kernels_bench.cpp
    $<TARGET_OBJECTS:vvc_intra_plain_c_8bit> $<TARGET_OBJECTS:vvc_intra_plain_c_10bit>)
  target_include_directories(vvc_intra_kernels_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)
  target_link_libraries(vvc_intra_kernels_bench PRIVATE vvc_intra_kernels benchmark::benchmark)
  orvia_benchmark(vvc_intra_plain_c_8bit vvc_intra_plain_c_10bit vvc_intra_kernels_bench)
endif()

# Kernel check of both tables: the table the decoder uses against the portable
# kernels, slot by slot (bit-identical output, guards intact). This is the
# check a vectorised twin of a slot must pass.
orvia_add_test(vvc_intra_kernel_check ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/itx_kernels_check.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/intra_kernels_check.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/h266_data.cpp
  LIBS vvc_intra_kernels kernel_check)
target_include_directories(vvc_intra_kernel_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# The slots without a NEON form are checked against the standard's matrices.
target_compile_definitions(vvc_intra_kernel_check PRIVATE VVC_H266_DATA="${_vvc_intra_h266}")
# Both once more per narrower x86 level (the dequantisation's compiler
# clones): the references check every clone, the twin check the AVX2 clone
# against the NEON form.
orvia_test_cpu_levels(vvc_intra_kernels_tests)
orvia_test_cpu_levels(vvc_intra_kernel_check)
