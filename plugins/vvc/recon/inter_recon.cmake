# Block-level inter stages over the parse records: motion-vector derivation
# (merge, MMVD, GPM, temporal, predictor and history lists, stored motion;
# affine and subblock motion), motion compensation of translational CUs and
# intra block copy, BDOF and CIIP, GPM, affine (with PROF) and
# subblock-temporal prediction, the per-CU dispatch, and the parameter
# records from the headers.
add_library(vvc_inter_recon STATIC
  ${CMAKE_CURRENT_LIST_DIR}/inter_motion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_affine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_cu_motion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_mc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_ibc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_refine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_gpm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_subblock_pred.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_predict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_headers.cpp)
set_target_properties(vvc_inter_recon PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_inter_recon PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vvc_inter_recon PUBLIC vvc_inter_kernels PRIVATE vvc_frontend)
target_include_directories(vvc_inter_recon PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../frontend)

get_filename_component(_vvc_inter_recon_h266 ${CMAKE_CURRENT_LIST_DIR}/../../../tools/vvc-tables/h266 ABSOLUTE)
orvia_add_test(vvc_inter_recon_tests ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/inter_motion_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/inter_affine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/inter_mc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/inter_ibc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/inter_headers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../simd/tests/h266_data.cpp
  LIBS vvc_inter_recon vvc_frontend kernel_check)
target_include_directories(vvc_inter_recon_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../frontend)
target_include_directories(vvc_inter_recon_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../simd/tests)
orvia_source_path(_vvc_inter_recon_h266 ${_vvc_inter_recon_h266})
target_compile_definitions(vvc_inter_recon_tests PRIVATE VVC_H266_DATA="${_vvc_inter_recon_h266}")
