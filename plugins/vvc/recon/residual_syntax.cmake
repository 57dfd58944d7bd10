# Residual syntax of coding units: the transform tree and transform units with
# their QP and chroma QP bookkeeping, and the coefficient syntax.
add_library(vvc_residual_syntax STATIC
  ${CMAKE_CURRENT_LIST_DIR}/transform_syntax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/residual_coding.cpp
)
set_target_properties(vvc_residual_syntax PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_residual_syntax PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vvc_residual_syntax PUBLIC vvc_cabac vvc_frontend)

orvia_add_test(vvc_residual_syntax_tests ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/residual_reference.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/residual_coding_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/residual_transform_test.cpp
  LIBS vvc_residual_syntax)
target_include_directories(vvc_residual_syntax_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
