# Intra prediction of transform blocks over the per-thread intra context
# (regular modes, MIP, CCLM), on the portable kernel table of ../simd.
add_library(vvc_intra_pred STATIC ${CMAKE_CURRENT_LIST_DIR}/intra_pred.cpp)
set_target_properties(vvc_intra_pred PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_intra_pred PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vvc_intra_pred
  PUBLIC vvc_intra_kernels
  PRIVATE $<IF:$<TARGET_EXISTS:vvc_frontend>,vvc_frontend,vvc_log_standalone>)
target_include_directories(vvc_intra_pred PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../frontend)

# The references read the H.266 data files through the kernels' test-side
# reader (../simd/tests/h266_data.h).
orvia_add_test(vvc_intra_pred_tests ONE_THREAD LABEL vvc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/intra_pred_block_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../simd/tests/h266_data.cpp
  LIBS vvc_intra_pred kernel_check)
target_include_directories(vvc_intra_pred_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../simd/tests)
orvia_source_path(_vvc_intra_pred_h266 ${CMAKE_CURRENT_LIST_DIR}/../../../tools/vvc-tables/h266)
target_compile_definitions(vvc_intra_pred_tests PRIVATE VVC_H266_DATA="${_vvc_intra_pred_h266}")

# Dequantisation, inverse LFNST and inverse transforms of a block over the
# per-thread IQT context.
add_library(vvc_iqt STATIC ${CMAKE_CURRENT_LIST_DIR}/iqt.cpp)
set_target_properties(vvc_iqt PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_iqt PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vvc_iqt
  PUBLIC vvc_intra_kernels
  PRIVATE $<IF:$<TARGET_EXISTS:vvc_frontend>,vvc_frontend,vvc_log_standalone>)
target_include_directories(vvc_iqt PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../frontend)

orvia_add_test(vvc_iqt_block_tests ONE_THREAD LABEL vvc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/iqt_block_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../simd/tests/h266_data.cpp
  LIBS vvc_iqt kernel_check)
target_include_directories(vvc_iqt_block_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../simd/tests)
target_compile_definitions(vvc_iqt_block_tests PRIVATE VVC_H266_DATA="${_vvc_intra_pred_h266}")
