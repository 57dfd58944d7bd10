# Prediction-data syntax of coding units (intra modes with the CCLM
# allowance, inter and IBC motion data) and the block decoder's APS payloads.
add_library(vvc_pred_syntax STATIC
  ${CMAKE_CURRENT_LIST_DIR}/intra_syntax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cclm_allowed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inter_syntax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aps_payload.cpp
)
set_target_properties(vvc_pred_syntax PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_pred_syntax PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vvc_pred_syntax PUBLIC vvc_cabac vvc_frontend)

orvia_add_test(vvc_pred_syntax_tests ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/pred_syntax_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pred_syntax_intra_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pred_syntax_inter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pred_syntax_random_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/aps_payload_test.cpp
  LIBS vvc_pred_syntax)
target_include_directories(vvc_pred_syntax_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)

# The block decoder's APS reader against the front end's APS parse, on every
# APS of the conformance streams.
orvia_add_test(vvc_aps_payload_conformance_tests ONE_THREAD LABEL vvc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aps_payload_conformance_test.cpp
  LIBS vvc_pred_syntax vvc_test_streams)
