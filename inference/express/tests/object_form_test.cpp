// The object form under the layer's names: parameter dispatch, defaults of
// absent fields and short field directories, and pack omissions, against the
// values the format's description gives.
#include <gtest/gtest.h>

#include <memory>

#include "hnq_express/object_form.h"

namespace hnq::express {
namespace {

// A ModelOp whose field directory ends before the default-format slot (16),
// or that stores `format` there.
std::vector<uint8_t> opTable(bool withFormat, int8_t format, int paramsType, bool withParams) {
  // Built by hand because the test needs control over which slots exist: the field directory
  // reaches only to the highest slot written.
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<void> params;
  // The nested table is finished before StartTable, as FlatBuffers does not allow one table to be
  // built while another is open.
  if (withParams) {
    BatchNormParamsBuilder p(b);
    params = p.Finish().Union();
  }
  const auto start = b.StartTable();
  if (withParams) b.AddOffset(ModelOp::VT_PARAMS, params);
  b.AddElement<int32_t>(ModelOp::VT_TYPE, OpType_BatchNorm, 0);
  b.AddElement<uint8_t>(ModelOp::VT_PARAMS_TYPE, uint8_t(paramsType), 0);
  // AddElement drops a value equal to the default passed as its last argument. With 1 there, a
  // format of 0 is written, while a format of 1 would leave the slot absent even with withFormat
  // set.
  if (withFormat) b.AddElement<int8_t>(ModelOp::VT_DEFAULTFORMAT, format, 1);
  b.Finish(flatbuffers::Offset<ModelOp>(b.EndTable(start)));
  // The bytes are copied out because the builder frees its buffer on return.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(ExprObjectForm, DispatchAndUnionPresence) {
  flatbuffers::FlatBufferBuilder b;
  b.ForceDefaults(false);
  BatchNormParamsBuilder p(b);
  b.Finish(p.Finish());
  const void* table = flatbuffers::GetRoot<BatchNormParams>(b.GetBufferPointer());
  // These type numbers have no parameter record, so the dispatch gives null even though a real
  // table is passed.
  for (int type : {0, 95, 200, 255}) EXPECT_EQ(unpackOpParams(table, type), nullptr) << type;
  // The result is untyped and belongs to the caller, hence the cast to the concrete record before
  // the unique_ptr takes it.
  std::unique_ptr<BatchNormParamsObject> bn(static_cast<BatchNormParamsObject*>(unpackOpParams(table, 5)));
  ASSERT_NE(bn, nullptr);
  EXPECT_FLOAT_EQ(bn->epsilon, 0.001f);
  EXPECT_TRUE(bn->scaleData.empty());

  // Type 9 without a parameter table: the type is kept with no record.
  std::vector<uint8_t> bytes = opTable(false, 0, 9, false);
  ModelOpObject o;
  unpackModelOp(flatbuffers::GetRoot<ModelOp>(bytes.data()), &o);
  EXPECT_EQ(int(o.params.type), 9);
  EXPECT_EQ(o.params.value, nullptr);
  EXPECT_EQ(int(o.defaultFormat), 1);  // directory shorter than slot 16

  // The counterpart with the slot present: 0 differs from the default of 1, so it is stored, and
  // unpacking must tell it apart from an absent slot.
  bytes = opTable(true, 0, 5, true);
  ModelOpObject o2;
  unpackModelOp(flatbuffers::GetRoot<ModelOp>(bytes.data()), &o2);
  EXPECT_EQ(int(o2.defaultFormat), 0);  // stored 0 reads 0
  ASSERT_NE(o2.params.asBatchNormParams(), nullptr);
  EXPECT_FLOAT_EQ(o2.params.asBatchNormParams()->epsilon, 0.001f);
}

TEST(ExprObjectForm, DefaultsOfAbsentFields) {
  flatbuffers::FlatBufferBuilder b;
  // A quant table without fields still counts as present, so desc.quant is created and filled with
  // defaults, while data, which is not added, stays null.
  const auto quant = TensorQuantBuilder(b).Finish();
  TensorDescBuilder d(b);
  d.add_quant(quant);
  b.Finish(d.Finish());
  TensorDescObject desc;
  unpackTensorDesc(flatbuffers::GetRoot<TensorDesc>(b.GetBufferPointer()), &desc);
  ASSERT_NE(desc.quant, nullptr);
  EXPECT_EQ(desc.quant->scale, 0.0f);
  EXPECT_EQ(desc.quant->zero, 0.0f);
  EXPECT_EQ(desc.quant->min, -128.0f);
  EXPECT_EQ(desc.quant->max, 127.0f);
  EXPECT_EQ(desc.quant->auxCode, 0);
  EXPECT_EQ(desc.data, nullptr);

  flatbuffers::FlatBufferBuilder e;
  e.Finish(TensorDataBuilder(e).Finish());
  TensorDataObject data;
  unpackTensorData(flatbuffers::GetRoot<TensorData>(e.GetBufferPointer()), &data);
  EXPECT_EQ(data.dataType, 1);
  EXPECT_EQ(int(data.format), int(DataFormat_NCHW));

  flatbuffers::FlatBufferBuilder f;
  f.Finish(PoolParamsBuilder(f).Finish());
  PoolParamsObject pool;
  unpackPoolParams(flatbuffers::GetRoot<PoolParams>(f.GetBufferPointer()), &pool);
  EXPECT_EQ(pool.x22, 1);
  EXPECT_TRUE(pool.ceilModel);

  flatbuffers::FlatBufferBuilder g;
  g.Finish(InterpParamsBuilder(g).Finish());
  InterpParamsObject interp;
  unpackInterpParams(flatbuffers::GetRoot<InterpParams>(g.GetBufferPointer()), &interp);
  EXPECT_FLOAT_EQ(interp.cubicCoeffA, -0.75f);

  flatbuffers::FlatBufferBuilder h;
  h.Finish(Int8QuantParamsBuilder(h).Finish());
  Int8QuantParamsObject q;
  unpackInt8QuantParams(flatbuffers::GetRoot<Int8QuantParams>(h.GetBufferPointer()), &q);
  EXPECT_EQ(q.nbits, 8);
  EXPECT_EQ(q.clampMin, -128);
  EXPECT_EQ(q.clampMax, 127);

  flatbuffers::FlatBufferBuilder r;
  ReductionParamsBuilder rb(r);
  rb.add_operation(3);
  r.Finish(rb.Finish());
  // Unlike the other unpack calls in this test, which fill an object passed in, this one returns a
  // new object that the caller must free. Only operation was stored, so x12 shows its default.
  std::unique_ptr<ReductionParamsObject> red(unpackReductionParams(flatbuffers::GetRoot<ReductionParams>(r.GetBufferPointer())));
  EXPECT_EQ(red->operation, 3);
  EXPECT_EQ(red->x12, 1);
}

// Generated table types inherit flatbuffers::Table privately, so CheckField is reached through a
// cast. It looks in the field directory, where a plain scalar accessor would return the default
// and hide whether the field was stored.
const flatbuffers::Table* asTable(const ModelGraph* g) { return reinterpret_cast<const flatbuffers::Table*>(g); }

TEST(ExprObjectForm, EmptyMembersAreLeftOutWhenPacked) {
  ModelGraphObject g;
  flatbuffers::FlatBufferBuilder b;
  b.Finish(packModelGraph(b, g, nullptr));
  const ModelGraph* root = flatbuffers::GetRoot<ModelGraph>(b.GetBufferPointer());
  EXPECT_EQ(root->oplist(), nullptr);
  EXPECT_EQ(root->tensorName(), nullptr);
  EXPECT_EQ(root->modelTag(), nullptr);
  EXPECT_FALSE(asTable(root)->CheckField(ModelGraph::VT_X20));
  EXPECT_FALSE(asTable(root)->CheckField(ModelGraph::VT_USAGE));
  ModelGraphObject back;
  unpackModelGraph(root, &back);
  EXPECT_TRUE(back.oplist.empty());
  EXPECT_TRUE(back.modelTag.empty());

  // The only change from the empty graph: usage now differs from its default, so packing must
  // store it.
  g.usage = 2;
  flatbuffers::FlatBufferBuilder c;
  c.Finish(packModelGraph(c, g, nullptr));
  EXPECT_TRUE(asTable(flatbuffers::GetRoot<ModelGraph>(c.GetBufferPointer()))->CheckField(ModelGraph::VT_USAGE));
  EXPECT_EQ(flatbuffers::GetRoot<ModelGraph>(c.GetBufferPointer())->usage(), 2);
}

}  // namespace
}  // namespace hnq::express
