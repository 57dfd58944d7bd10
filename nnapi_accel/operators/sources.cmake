# The operator classes, compiled into libSRQIVExt with the core.
set(SRQIVEXT_OPERATOR_SOURCES
  operators/src/add.cpp
  operators/src/cast_bias.cpp
  operators/src/clip.cpp
  operators/src/constant.cpp
  operators/src/conv2d.cpp
  operators/src/conv_operator.cpp
  operators/src/conv_support.cpp
  operators/src/depthwise.cpp
  operators/src/gemm.cpp
  operators/src/grouped.cpp
  operators/src/operator_table.cpp
  operators/src/pooling.cpp
  operators/src/prelu.cpp
  operators/src/relu.cpp
  operators/src/reshape.cpp
)
