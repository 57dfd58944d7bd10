# Portable kernels of the inter table (VVCD_INTER_Kernels). Each family
# (motion compensation, prediction combining, CIIP/GPM blending, DMVR, BDOF/PROF) is one
# template source compiled once with VVCD_BITDEPTH 8 and once with 10.
foreach(_bd 8 10)
  add_library(vvc_inter_kernels_${_bd}bit OBJECT
    ${CMAKE_CURRENT_SOURCE_DIR}/inter_mc_tmpl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/inter_combine_tmpl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/inter_blend_tmpl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/inter_dmvr_tmpl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/inter_bdof_tmpl.cpp)
  target_compile_definitions(vvc_inter_kernels_${_bd}bit PRIVATE VVCD_BITDEPTH=${_bd})
  # One source per kernel family, each meant to be its own translation unit
  # per sample size (file-local helpers, depth macros): no unity batching.
  set_target_properties(vvc_inter_kernels_${_bd}bit PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
  # The portable kernels are the decoder's speed until vectorised twins exist.
  target_compile_options(vvc_inter_kernels_${_bd}bit PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
endforeach()

add_library(vvc_inter_kernels STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_kernels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_tables.cpp
  $<TARGET_OBJECTS:vvc_inter_kernels_8bit>
  $<TARGET_OBJECTS:vvc_inter_kernels_10bit>)
target_include_directories(vvc_inter_kernels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(vvc_inter_kernels PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The NEON forms, one source per family (kernel_neon.h says when they run).
orvia_neon_forms(vvc_inter_kernels PER_DEPTH IN_LIBRARY X86_OPTIONS -mavx2
  OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3> SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_combine_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_mc_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_dmvr_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_bdof_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_blend_neon_tmpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inter_fetch_neon_tmpl.cpp)

# The committed filter block must be what the generator makes of the H.266 data.
get_filename_component(_vvc_inter_tables_tool ${CMAKE_CURRENT_SOURCE_DIR}/../../../tools/vvc-tables ABSOLUTE)
add_test(NAME vvc_recon_inter_tables_current
  COMMAND /usr/bin/python3 ${_vvc_inter_tables_tool}/gen_recon_inter_tables.py
          --data ${_vvc_inter_tables_tool}/h266 --check ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vvc_recon_inter_tables_current PROPERTIES LABELS vvc)

# Every kernel against references written from the standard's equations; the
# references read the H.266 data files themselves, not the generated tables.
orvia_add_test(vvc_inter_kernels_tests ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/h266_data.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_mc_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_combine_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_blend_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_dmvr_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_bdof_test.cpp
  LIBS vvc_inter_kernels kernel_check)
target_include_directories(vvc_inter_kernels_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
orvia_source_path(_vvc_inter_h266 ${_vvc_inter_tables_tool}/h266)
target_compile_definitions(vvc_inter_kernels_tests PRIVATE VVC_H266_DATA="${_vvc_inter_h266}")

# Kernel check: the table the decoder uses against the portable kernels, slot
# by slot. This is the check a vectorised twin of a slot must pass.
orvia_add_test(vvc_inter_kernel_check ONE_THREAD LABEL vvc
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_kernels_check.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/inter_fwdmap_check.cpp
  LIBS vvc_inter_kernels kernel_check)
target_include_directories(vvc_inter_kernel_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# Both once more per narrower x86 level (compiler clones of the portable
# kernels): the references check every clone, the twin check the AVX2 clones
# against the NEON forms.
orvia_test_cpu_levels(vvc_inter_kernels_tests)
orvia_test_cpu_levels(vvc_inter_kernel_check)

# Interpolation timings per slot: plain C loop, portable kernel, NEON form
# (Google Benchmark; run by hand, not a test). The plain loop is built -O2
# without vectorisation, the baseline the kernels are measured against.
if(ORVIA_BENCHMARKS AND NOT ORVIA_KERNELS_ONLY AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
  add_executable(vvc_inter_mc_bench
    ${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_mc_bench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_mc_plain.cpp)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_mc_plain.cpp
    PROPERTIES COMPILE_OPTIONS "-O2;-fno-tree-vectorize;-fno-tree-slp-vectorize" SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(vvc_inter_mc_bench PRIVATE vvc_inter_kernels benchmark::benchmark)

  # Timings per call of the DMVR, BDOF and PROF slots in three forms: the
  # plain C loop (the portable template once more at -O2 without
  # vectorisation), the portable kernel and the NEON form.
  add_executable(vvc_inter_dmvr_bench)
  target_link_libraries(vvc_inter_dmvr_bench PRIVATE vvc_inter_kernels benchmark::benchmark_main)
  foreach(_bd 8 10)
    set(_plain vvc_inter_dmvr_bdof_plain_${_bd}bit)
    add_library(${_plain} OBJECT
      ${CMAKE_CURRENT_SOURCE_DIR}/inter_dmvr_tmpl.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/inter_bdof_tmpl.cpp)
    target_compile_definitions(${_plain} PRIVATE VVCD_BITDEPTH=${_bd}
      VVCD_INTER_FillDmvrKernels_${_bd}bit=VVCD_INTER_FillDmvrKernelsPlain_${_bd}bit
      VVCD_INTER_FillBdofKernels_${_bd}bit=VVCD_INTER_FillBdofKernelsPlain_${_bd}bit)
    target_include_directories(${_plain} PRIVATE $<TARGET_PROPERTY:vvc_inter_kernels_${_bd}bit,INCLUDE_DIRECTORIES>)
    target_compile_options(${_plain} PRIVATE -O2 -fno-tree-vectorize)
    set_target_properties(${_plain} PROPERTIES UNITY_BUILD OFF)
    target_sources(vvc_inter_dmvr_bench PRIVATE $<TARGET_OBJECTS:${_plain}>)
    orvia_benchmark(${_plain})
  endforeach()
  target_sources(vvc_inter_dmvr_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_dmvr_bdof_bench.cpp)

  # Per-slot speed of the fetch, combining and blending kernels: plain C loop,
  # portable kernel, NEON form (through SIMDe here); run by hand.
  add_executable(vvc_inter_fetch_bench
    ${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_kernels_bench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_plain_loops.cpp)
  target_link_libraries(vvc_inter_fetch_bench PRIVATE vvc_inter_kernels benchmark::benchmark)
  target_include_directories(vvc_inter_fetch_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)
  # The baseline: the loops as written, not vectorised by the compiler.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/bench/inter_plain_loops.cpp
    PROPERTIES COMPILE_OPTIONS "-O2;-fno-tree-vectorize;-fno-tree-slp-vectorize"
               SKIP_UNITY_BUILD_INCLUSION ON)
  orvia_benchmark(vvc_inter_mc_bench vvc_inter_dmvr_bench vvc_inter_fetch_bench)
endif()
