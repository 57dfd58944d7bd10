// The few tables of the engine's FlatBuffers model format that the import
// reads, accessed by their vtable offsets (4 is a table's first field).
#pragma once

#include <flatbuffers/flatbuffers.h>

namespace QIV::hnq_vt {

using flatbuffers::Table;
using flatbuffers::Vector;

// ModelGraph (the root table)
constexpr flatbuffers::voffset_t kGraphOplist = 10;
constexpr flatbuffers::voffset_t kGraphOutputNames = 12;
constexpr flatbuffers::voffset_t kGraphTensorNames = 18;
// ModelOp
constexpr flatbuffers::voffset_t kOpInputIndexes = 4;
constexpr flatbuffers::voffset_t kOpParamsType = 6;
constexpr flatbuffers::voffset_t kOpParams = 8;
constexpr flatbuffers::voffset_t kOpName = 10;
constexpr flatbuffers::voffset_t kOpOutputIndexes = 12;
constexpr flatbuffers::voffset_t kOpType = 14;
// Parameter union members
constexpr uint8_t kParamsConv = 9;
constexpr uint8_t kParamsRelu = 51;
// ReluParams
constexpr flatbuffers::voffset_t kReluSlope = 4;
// ConvParams
constexpr flatbuffers::voffset_t kConvCommon = 4;
constexpr flatbuffers::voffset_t kConvWeight = 6;
constexpr flatbuffers::voffset_t kConvBias = 8;
constexpr flatbuffers::voffset_t kConvQuantWeights = 10;
// ConvCommon
constexpr flatbuffers::voffset_t kCommonPadX = 4;
constexpr flatbuffers::voffset_t kCommonPadY = 6;
constexpr flatbuffers::voffset_t kCommonKernelX = 8;
constexpr flatbuffers::voffset_t kCommonKernelY = 10;
constexpr flatbuffers::voffset_t kCommonStrideX = 12;
constexpr flatbuffers::voffset_t kCommonStrideY = 14;
constexpr flatbuffers::voffset_t kCommonDilateX = 16;
constexpr flatbuffers::voffset_t kCommonDilateY = 18;
constexpr flatbuffers::voffset_t kCommonGroup = 22;
constexpr flatbuffers::voffset_t kCommonOutputCount = 24;
constexpr flatbuffers::voffset_t kCommonInputCount = 26;
constexpr flatbuffers::voffset_t kCommonRelu = 28;
constexpr flatbuffers::voffset_t kCommonRelu6 = 30;
// QuantWeights
constexpr flatbuffers::voffset_t kQuantBuffer = 4;
constexpr flatbuffers::voffset_t kQuantType = 8;
constexpr int32_t kQuantTypeHalf = 3;

// OpType values the import tells apart.
constexpr int32_t kOpBinary = 7;
constexpr int32_t kOpConvolution = 12;
constexpr int32_t kOpConvolutionDepthwise = 13;
constexpr int32_t kOpInput = 34;
constexpr int32_t kOpPooling = 47;
constexpr int32_t kOpPReLU = 49;
constexpr int32_t kOpReLU = 69;
constexpr int32_t kOpPooling3D = 112;

inline int32_t op_type(const Table* op) { return op->GetField<int32_t>(kOpType, 0); }

// The op's parameters as ConvParams, or null.
inline const Table* conv_params(const Table* op) {
    if (!op || op->GetField<uint8_t>(kOpParamsType, 0) != kParamsConv) return nullptr;
    return op->GetPointer<const Table*>(kOpParams);
}

inline const Table* conv_common(const Table* op) {
    const Table* params = conv_params(op);
    return params ? params->GetPointer<const Table*>(kConvCommon) : nullptr;
}

// The float list at offset 8 of the op's parameter table (ConvParams' bias).
inline const Vector<float>* conv_bias(const Table* op) {
    const Table* params = conv_params(op);
    return params ? params->GetPointer<const Vector<float>*>(kConvBias) : nullptr;
}

inline const Vector<float>* conv_weight(const Table* op) {
    const Table* params = conv_params(op);
    return params ? params->GetPointer<const Vector<float>*>(kConvWeight) : nullptr;
}

inline const Table* quant_weights(const Table* op) {
    const Table* params = conv_params(op);
    return params ? params->GetPointer<const Table*>(kConvQuantWeights) : nullptr;
}

}  // namespace QIV::hnq
