# The decoder instance: NAL dispatch, parameter-set activation, slice decoding
# control, pictures with their reference lists, the image-cache pool and the
# slice-parse tasks on the worker pool.
add_library(vvc_decoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/activation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctu_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder_contexts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder_slice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_cache_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/large_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nal_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parsed_picture_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pic_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon_ciip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon_deblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon_filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon_inter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_recon_tu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ref_pic_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ref_scaling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slice_tasks.cpp
)
set_target_properties(vvc_decoder PROPERTIES POSITION_INDEPENDENT_CODE ON)
# include/: the probe with the slice data parsed, for host tools.
target_include_directories(vvc_decoder PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vvc_decoder PUBLIC vvc_ctu_syntax vvc_intra_pred vvc_iqt vvc_loop_filter
                      vvc_inter_recon
                      vvc_control vvc_frontend vvc_alf_hw)

orvia_add_test(vvc_decoder_tests LABEL vvc
  TIMEOUT 900
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_test_streams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_ref_lists_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ref_scaling_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_summary_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/vps_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/nal_header_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_instance_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_conformance_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_probe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ctu_jobs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_context_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_overtaking_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pic_geometry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/module_block_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/large_block_test.cpp
  LIBS vvc_decoder vvc_test_streams)

# Whole decodes through the exported interface (kemvvc_*): the conformance
# set, and a sample of it decoded with every kernel slot in its NEON form
# (natively on aarch64, through SIMDe here). The cross-built kernel stage
# builds this program with the sample alone.
set(_vvc_api_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/tests/decode_api_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/decode_neon_sample_test.cpp)
if(NOT ORVIA_KERNELS_ONLY)
  list(APPEND _vvc_api_test_sources ${CMAKE_CURRENT_LIST_DIR}/tests/output_order_test.cpp
       ${CMAKE_CURRENT_LIST_DIR}/tests/decode_api_seek_test.cpp
       ${CMAKE_CURRENT_LIST_DIR}/tests/ibc_wavefront_test.cpp)
endif()
if(ORVIA_KERNELS_ONLY)
  unset(ORVIA_TEST_LABELS)   # this program is the stage's whole-stream check
else()
  list(APPEND _vvc_api_test_sources ${CMAKE_CURRENT_LIST_DIR}/tests/decode_api_conformance_test.cpp)
endif()
orvia_add_test(vvc_decode_api_tests LABEL vvc
  TIMEOUT 1800
  SOURCES ${_vvc_api_test_sources}
  LIBS vvc_decoder vvc_test_streams h266_kernel_style)
if(ORVIA_KERNELS_ONLY)
  set(ORVIA_TEST_LABELS "^$")
endif()

# Decoding speed through the exported interface with one or two frame
# contexts (plugins/vvc/bench/decode_bench.py --api-tool).
if(ORVIA_BENCHMARKS AND NOT ORVIA_KERNELS_ONLY)
  add_executable(vvc_api_decode_bench
    ${CMAKE_CURRENT_LIST_DIR}/../bench/api_decode_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decode_api_test_support.cpp)
  target_include_directories(vvc_api_decode_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(vvc_api_decode_bench PRIVATE vvc_decoder vvc_test_streams h266_kernel_style)
  orvia_benchmark(vvc_api_decode_bench)
endif()
