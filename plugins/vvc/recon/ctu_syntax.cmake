# CTU parse records, image-cache carving, the CTU and coding-tree syntax with
# SAO and CTU-level ALF syntax, and the slice-data CTU loop.
add_library(vvc_ctu_syntax STATIC
  ${CMAKE_CURRENT_LIST_DIR}/image_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctu_parse_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sao_syntax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alf_ctu_syntax.cpp
)
set_target_properties(vvc_ctu_syntax PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_ctu_syntax PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The CTU-level ALF syntax writes the ALF library's CTU record.
target_link_libraries(vvc_ctu_syntax PUBLIC
  h266_alf
  vvc_pred_syntax
  vvc_residual_syntax
  vvc_cabac
  vvc_frontend)

set(_vvc_ctu_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/ctu_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ctu_sao_alf_test.cpp)

# The coding tree calls the prediction-data and transform syntax.
target_sources(vvc_ctu_syntax PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/coding_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slice_data_parser.cpp)
list(APPEND _vvc_ctu_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/ctu_coding_tree_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/slice_parse_unit_test.cpp)

orvia_add_test(vvc_slice_parse_conformance_tests ONE_THREAD LABEL vvc
  TIMEOUT 1800
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slice_parse_conformance_test.cpp
  LIBS vvc_ctu_syntax vvc_test_streams)

orvia_add_test(vvc_ctu_syntax_tests ONE_THREAD LABEL vvc
  SOURCES ${_vvc_ctu_tests}
  LIBS vvc_ctu_syntax)
target_include_directories(vvc_ctu_syntax_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
