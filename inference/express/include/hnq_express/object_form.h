// The object form of model graphs and op parameters under the names this
// layer's callers use. The records, their unpacking and packing are the
// model format's generated object API (T::UnPackTo, CreateT); this header
// adds the free unpack functions, the parameter dispatch and the packers
// with the rehasher argument.
#pragma once

#include "hnq_model/object_form.h"

namespace hnq::express {

// unpack<T>(table, record, resolver): fills the record from a verified table.
// Scalars always take the stored value or their default; strings, arrays and
// sub-records only when the field is present.
#define HNQ_EXPRESS_UNPACK(T)                                                                        \
  inline void unpack##T(const T* table, T##Object* record,                                           \
                        const flatbuffers::resolver_function_t* resolver = nullptr) {                \
    table->UnPackTo(record, resolver);                                                               \
  }
HNQ_EXPRESS_UNPACK(ModelGraph)
HNQ_EXPRESS_UNPACK(ModelOp)
HNQ_EXPRESS_UNPACK(TensorDesc)
HNQ_EXPRESS_UNPACK(TensorData)
HNQ_EXPRESS_UNPACK(TensorQuant)
HNQ_EXPRESS_UNPACK(CopyRegion)
HNQ_EXPRESS_UNPACK(RegionView)
HNQ_EXPRESS_UNPACK(NamedBlob)
HNQ_EXPRESS_UNPACK(SubGraph)
// Members of the parameter union with sub-records or many fields.
HNQ_EXPRESS_UNPACK(QuantizedAddParams)
HNQ_EXPRESS_UNPACK(OpParams3)
HNQ_EXPRESS_UNPACK(BatchNormParams)
HNQ_EXPRESS_UNPACK(ConvParams)
HNQ_EXPRESS_UNPACK(DequantizeParams)
HNQ_EXPRESS_UNPACK(DetectionOutputParams)
HNQ_EXPRESS_UNPACK(InnerProductParams)
HNQ_EXPRESS_UNPACK(InterpParams)
HNQ_EXPRESS_UNPACK(LSTMParams)
HNQ_EXPRESS_UNPACK(MatMulParams)
HNQ_EXPRESS_UNPACK(OpParams30)
HNQ_EXPRESS_UNPACK(PoolParams)
HNQ_EXPRESS_UNPACK(PriorBoxParams)
HNQ_EXPRESS_UNPACK(ProposalParams)
HNQ_EXPRESS_UNPACK(QuantizedAvgPoolParams)
HNQ_EXPRESS_UNPACK(QuantizedConcatParams)
HNQ_EXPRESS_UNPACK(QuantizedLogisticParams)
HNQ_EXPRESS_UNPACK(QuantizedMaxPoolParams)
HNQ_EXPRESS_UNPACK(SpaceBatchParams)
HNQ_EXPRESS_UNPACK(TfQuantizedConv2DParams)
HNQ_EXPRESS_UNPACK(RNNParams)
HNQ_EXPRESS_UNPACK(Int8QuantParams)
HNQ_EXPRESS_UNPACK(EltwiseInt8Params)
HNQ_EXPRESS_UNPACK(OpParams78)
HNQ_EXPRESS_UNPACK(Pool3DParams)
HNQ_EXPRESS_UNPACK(Conv3DParams)
HNQ_EXPRESS_UNPACK(WhileParams)
HNQ_EXPRESS_UNPACK(IfParams)
HNQ_EXPRESS_UNPACK(LayerNormParams)
HNQ_EXPRESS_UNPACK(TensorArrayParams)
HNQ_EXPRESS_UNPACK(LoopParams)
HNQ_EXPRESS_UNPACK(ImageProcessParams)
HNQ_EXPRESS_UNPACK(DetectionPostProcessParams)
// Nested tables.
HNQ_EXPRESS_UNPACK(QuantWeights)
HNQ_EXPRESS_UNPACK(SparseParams)
HNQ_EXPRESS_UNPACK(AttrEntry)
HNQ_EXPRESS_UNPACK(AttrList)
HNQ_EXPRESS_UNPACK(AttrFunc)
HNQ_EXPRESS_UNPACK(Conv3DCommon)
HNQ_EXPRESS_UNPACK(LoopCommand)
HNQ_EXPRESS_UNPACK(ConvCommon)
#undef HNQ_EXPRESS_UNPACK

// These two allocate the record they fill; the caller owns it.
inline ReductionParamsObject* unpackReductionParams(const ReductionParams* table,
                                                    const flatbuffers::resolver_function_t* resolver = nullptr) {
  return table->UnPack(resolver);
}
inline ScaleParamsObject* unpackScaleParams(const ScaleParams* table,
                                            const flatbuffers::resolver_function_t* resolver = nullptr) {
  return table->UnPack(resolver);
}

// A new member record for a union member table, or null for type 0 and every
// type above 94 (the type byte is unsigned: 0 to 255).
inline void* unpackOpParams(const void* table, int type, const flatbuffers::resolver_function_t* resolver = nullptr) {
  if (unsigned(type) - 1u > 93u || table == nullptr) return nullptr;
  return OpParamsHolder::UnPack(table, OpParams(type), resolver);
}

inline flatbuffers::Offset<ModelGraph> packModelGraph(flatbuffers::FlatBufferBuilder& builder,
                                                      const ModelGraphObject& object,
                                                      const flatbuffers::rehasher_function_t* /*rehasher*/) {
  return hnq::packModelGraph(builder, object);
}
inline flatbuffers::Offset<SubGraph> packSubGraph(flatbuffers::FlatBufferBuilder& builder, const SubGraphObject& object,
                                                  const flatbuffers::rehasher_function_t* /*rehasher*/ = nullptr) {
  return hnq::packSubGraph(builder, object);
}
using hnq::packNamedBlob;
using hnq::createModelGraph;

}  // namespace hnq::express
