# Block-level parts of the in-loop filters that stand on their own: the ALF
# module context and the per-slice conversion of ALF APSs into kernel tables,
# SAO of a CTU's window, the deblocking edges of transform blocks and the
# deblocking of a CTU's windows. ALF of a CTU is the H.266 ALF library's
# (common/h266_alf, through the filter kernels).
add_library(vvc_loop_filter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/alf_slice_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sao_ctu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deblock_edges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deblock_ctu.cpp)
set_target_properties(vvc_loop_filter PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vvc_loop_filter PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vvc_loop_filter PUBLIC vvc_filter_kernels vvc_cabac)

orvia_add_test(vvc_loop_filter_tests ONE_THREAD LABEL vvc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/alf_slice_tables_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sao_ctu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/deblock_edges_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/deblock_ctu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/alf_ctu_test.cpp
  LIBS vvc_loop_filter kernel_check)
