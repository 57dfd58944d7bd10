# Portable kernels of the in-loop filters (deblocking, SAO, inverse luma
# mapping) and their kernel table; the ALF kernels (ALF, CC-ALF, ALF
# classification) are the H.266 ALF library's (common/h266_alf), which shares
# the sample-size header lpf_bitdepth.h with these. Each family's template
# source is compiled once per sample size.

set(_vvc_filter_tmpl
  ${CMAKE_CURRENT_LIST_DIR}/deblock_tmpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sao_tmpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lmcs_inv_map_tmpl.cpp)
foreach(_depth 8 10)
  add_library(vvc_filter_kernels_${_depth}bit OBJECT ${_vvc_filter_tmpl})
  target_compile_definitions(vvc_filter_kernels_${_depth}bit PRIVATE VVCD_BITDEPTH=${_depth})
  # The inverse mapping logs through the decoder's log dispatcher (log.h).
  target_include_directories(vvc_filter_kernels_${_depth}bit PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                             ${CMAKE_CURRENT_LIST_DIR}/../frontend)
  target_link_libraries(vvc_filter_kernels_${_depth}bit PRIVATE h266_alf)
  # One source per kernel family, each meant to be its own translation unit
  # per sample size (file-local helpers, depth macros): no unity batching.
  set_target_properties(vvc_filter_kernels_${_depth}bit PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
  # The portable kernels are the decoder's speed until vectorised twins exist:
  # let the compiler vectorise their row loops in the optimised builds.
  target_compile_options(vvc_filter_kernels_${_depth}bit PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
endforeach()

add_library(vvc_filter_kernels STATIC
  ${CMAKE_CURRENT_LIST_DIR}/recon_filter_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lpf_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lpf_bs_motion.cpp
  $<TARGET_OBJECTS:vvc_filter_kernels_8bit>
  $<TARGET_OBJECTS:vvc_filter_kernels_10bit>)
target_include_directories(vvc_filter_kernels PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vvc_filter_kernels PUBLIC h266_alf)
set_target_properties(vvc_filter_kernels PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The NEON forms, one source per family (kernel_neon.h says when they run).
orvia_neon_forms(vvc_filter_kernels PER_DEPTH IN_LIBRARY X86_OPTIONS -mavx2
  OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3> SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/deblock_neon_tmpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sao_neon_tmpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lmcs_inv_map_neon_tmpl.cpp)
foreach(_depth 8 10)
  # The inverse mapping logs through the decoder's log dispatcher (log.h).
  target_include_directories(vvc_filter_kernels_neon_${_depth}bit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../frontend)
endforeach()
# The inverse mapping logs through the decoder's log dispatcher.
if(TARGET vvc_frontend)
  target_link_libraries(vvc_filter_kernels PUBLIC vvc_frontend)
else()
  if(NOT TARGET vvc_log_standalone)
    add_library(vvc_log_standalone STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/../frontend/log.cpp)
    target_include_directories(vvc_log_standalone PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../frontend)
  endif()
  target_link_libraries(vvc_filter_kernels PUBLIC vvc_log_standalone)
endif()

# The committed filter tables must be what the generator makes of the H.266 data.
get_filename_component(_vvc_filter_tables_tool ${CMAKE_CURRENT_LIST_DIR}/../../../tools/vvc-tables ABSOLUTE)
add_test(NAME vvc_filter_tables_current
  COMMAND /usr/bin/python3 ${_vvc_filter_tables_tool}/gen_recon_filter_tables.py
          --data ${_vvc_filter_tables_tool}/h266 --alf ${CMAKE_SOURCE_DIR}/common/h266_alf
          --check ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(vvc_filter_tables_current PROPERTIES LABELS vvc)

orvia_add_test(vvc_filter_kernels_test ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/deblock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sao_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/lmcs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/alf_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ccalf_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/alf_narrow_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/filter_kernels_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/lpf_bs_motion_test.cpp
  LIBS vvc_filter_kernels kernel_check)
target_include_directories(vvc_filter_kernels_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
orvia_test_cpu_levels(vvc_filter_kernels_test)

# Timings per slot of the plain C loop, the portable kernel and the NEON form
# (Google Benchmark; run by hand, not a test). The plain loops are the
# portable template sources compiled again without vectorisation.
if(ORVIA_BENCHMARKS AND NOT ORVIA_KERNELS_ONLY AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
  set(_vvc_filter_plain_objs)
  foreach(_src ${_vvc_filter_tmpl} ${CMAKE_SOURCE_DIR}/common/h266_alf/src/alf_filter_tmpl.cpp
          ${CMAKE_SOURCE_DIR}/common/h266_alf/src/ccalf_tmpl.cpp
          ${CMAKE_SOURCE_DIR}/common/h266_alf/src/alf_classify_tmpl.cpp)
    get_filename_component(_name ${_src} NAME_WE)
    foreach(_depth 8 10)
      set(_obj vvc_filter_plain_${_name}_${_depth}bit)
      add_library(${_obj} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/filter_plain_tmpl.cpp)
      target_compile_definitions(${_obj} PRIVATE VVCD_BITDEPTH=${_depth} VVCD_PLAIN_SOURCE="${_src}")
      target_include_directories(${_obj} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../frontend)
      target_link_libraries(${_obj} PRIVATE h266_alf)
      set_target_properties(${_obj} PROPERTIES UNITY_BUILD OFF)
      target_compile_options(${_obj} PRIVATE -O2 -fno-tree-vectorize)
      list(APPEND _vvc_filter_plain_objs $<TARGET_OBJECTS:${_obj}>)
    endforeach()
  endforeach()
  add_executable(vvc_filter_kernels_bench EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/bench/filter_kernels_bench.cpp ${_vvc_filter_plain_objs})
  target_link_libraries(vvc_filter_kernels_bench PRIVATE vvc_filter_kernels benchmark::benchmark)
  orvia_benchmark(vvc_filter_kernels_bench)
endif()
