// Absent fields read as their defaults, and object forms start at them.
#include <gtest/gtest.h>

#include "test_buffers.h"

namespace hnq {
namespace {

// Writes the all-default object form of T as the root of its own buffer.
template <typename T, typename Object>
test::Bytes packDefault(flatbuffers::Offset<T> (*pack)(flatbuffers::FlatBufferBuilder&,
                                                       const Object&)) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(pack(builder, Object()));
  return test::finished(builder);
}

// Packs a default Object, verifies the table, counts its vtable slots, then unpacks it and
// compares the result with a fresh Object.
template <typename T, typename Object>
void expectEmptyAndDefault(const char* name,
                           flatbuffers::Offset<T> (*pack)(flatbuffers::FlatBufferBuilder&,
                                                          const Object&)) {
  SCOPED_TRACE(name);
  const test::Bytes bytes = packDefault(pack);
  // The table's own Verify is used here because verifyModelGraph expects a ModelGraph at the root,
  // while T may be another table.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  const T* table = flatbuffers::GetRoot<T>(bytes.data());
  ASSERT_TRUE(table->Verify(verifier));
  // Only the required AttrEntry.key (field 3) is written for a default object.
  const bool keyed = std::is_same<T, AttrEntry>::value;
  // This counts vtable slots, not stored fields. AttrEntry.key sits at vtable offset 10, so its
  // index is (10 - 4) / 2 = 3 and the vtable must span slots 0 to 3, four in all, with the first
  // three empty.
  EXPECT_EQ(test::vtableFieldCount(reinterpret_cast<const flatbuffers::Table*>(table)),
            keyed ? 4 : 0);
  std::unique_ptr<Object> back(table->UnPack());
  EXPECT_TRUE(*back == Object());
}

// The included list invokes the macro for each table it names, so a table added there is covered
// here as well. An entry ConvCommon would pair ConvCommonObject with packConvCommon and show up in
// failures as "ConvCommon".
TEST(Defaults, EveryTablesDefaultObjectPacksToAnEmptyTableAndBack) {
#define HNQ_MODEL_TABLE(T) expectEmptyAndDefault<T, T##Object>(#T, &pack##T);
#include "hnq_model/model_tables.inc"
#undef HNQ_MODEL_TABLE
}

// The root of a buffer holding one table of type T without any field.
template <typename T>
const T* emptyTable(flatbuffers::FlatBufferBuilder& builder) {
  // EndTable needs the start offset to build the vtable. The returned pointer looks into the
  // builder's memory, so the builder must outlive it and take no further writes.
  const auto start = builder.StartTable();
  builder.Finish(flatbuffers::Offset<T>(builder.EndTable(start)));
  return flatbuffers::GetRoot<T>(builder.GetBufferPointer());
}

// Each table gets its own builder, because a finished buffer has a single root and the table
// pointers stay valid only while their builders live.
TEST(Defaults, StructuralTables) {
  flatbuffers::FlatBufferBuilder b1, b2, b3, b4, b5;
  const ModelOp* op = emptyTable<ModelOp>(b1);
  EXPECT_EQ(op->type(), OpType_AbsVal);
  EXPECT_EQ(op->defaultFormat(), DataFormat_NHWC);
  EXPECT_EQ(op->paramsType(), OpParams_NONE);
  // An absent vector reads as a null pointer, not as an empty vector, so readers must test it
  // before use.
  EXPECT_EQ(op->inputIndexes(), nullptr);
  const TensorData* data = emptyTable<TensorData>(b2);
  EXPECT_EQ(data->dataType(), 1);
  EXPECT_EQ(data->format(), DataFormat_NCHW);
  const TensorQuant* quant = emptyTable<TensorQuant>(b3);
  EXPECT_EQ(quant->min(), -128.0f);
  EXPECT_EQ(quant->max(), 127.0f);
  EXPECT_EQ(quant->scale(), 0.0f);
  const LoopCommand* command = emptyTable<LoopCommand>(b4);
  EXPECT_EQ(command->x14(), -1);
  const LoopParams* loop = emptyTable<LoopParams>(b5);
  // x12 defaults to true, so a table without the field reads true and only a stored false turns it
  // off.
  EXPECT_TRUE(loop->x12());
  EXPECT_EQ(loop->loopNumber(), 0);
}

TEST(Defaults, ConvolutionAndQuantisationTables) {
  flatbuffers::FlatBufferBuilder b1, b2, b3;
  const ConvCommon* common = emptyTable<ConvCommon>(b1);
  // Sizes, strides, dilations and group default to 1, not 0. Changing a default alters the meaning
  // of existing buffers, since a writer leaves out a field equal to it.
  EXPECT_EQ(common->kernelX(), 1);
  EXPECT_EQ(common->kernelY(), 1);
  EXPECT_EQ(common->strideX(), 1);
  EXPECT_EQ(common->strideY(), 1);
  EXPECT_EQ(common->dilateX(), 1);
  EXPECT_EQ(common->dilateY(), 1);
  EXPECT_EQ(common->group(), 1);
  EXPECT_EQ(common->padMode(), 0);
  EXPECT_FALSE(common->relu());
  EXPECT_FALSE(common->relu6());
  const PoolParams* pool = emptyTable<PoolParams>(b2);
  EXPECT_TRUE(pool->ceilModel());
  EXPECT_EQ(pool->x22(), 1);
  const Int8QuantParams* int8 = emptyTable<Int8QuantParams>(b3);
  EXPECT_EQ(int8->nbits(), 8);
  EXPECT_EQ(int8->clampMin(), -128);
  EXPECT_EQ(int8->clampMax(), 127);
}

TEST(Defaults, ElementwiseAndShapeTables) {
  flatbuffers::FlatBufferBuilder b[8];
  EXPECT_EQ(emptyTable<CropParams>(b[0])->axis(), 2);
  const Relu6Params* relu6 = emptyTable<Relu6Params>(b[1]);
  EXPECT_EQ(relu6->minValue(), 0.0f);
  EXPECT_EQ(relu6->maxValue(), 6.0f);
  const InputParams* input = emptyTable<InputParams>(b[2]);
  EXPECT_EQ(input->dataType(), 1);
  EXPECT_EQ(input->format(), DataFormat_NC4HW4);
  EXPECT_EQ(input->dims(), nullptr);
  const InterpParams* interp = emptyTable<InterpParams>(b[3]);
  EXPECT_EQ(interp->cubicCoeffA(), -0.75f);
  EXPECT_EQ(interp->ctm(), CoordinateTransformationMode_Legacy);
  // The f suffix matters: the field is a float, and 0.001 as a double would not compare equal to
  // it.
  EXPECT_EQ(emptyTable<BatchNormParams>(b[4])->epsilon(), 0.001f);
  const OneHotParams* oneHot = emptyTable<OneHotParams>(b[5]);
  EXPECT_EQ(oneHot->axis(), -1);
  EXPECT_EQ(oneHot->x4(), 1);
  EXPECT_TRUE(emptyTable<TopKV2Params>(b[6])->largest());
  EXPECT_TRUE(emptyTable<MomentsParams>(b[7])->keepDims());
}

TEST(Defaults, ControlAndReservedTables) {
  flatbuffers::FlatBufferBuilder b1, b2, b3, b4;
  const RoiPoolingParams* roi = emptyTable<RoiPoolingParams>(b1);
  EXPECT_EQ(roi->poolType(), 1);
  EXPECT_EQ(roi->samplingRatio(), -1);
  const TensorArrayParams* array = emptyTable<TensorArrayParams>(b2);
  EXPECT_EQ(array->dataType(), 1);
  EXPECT_TRUE(array->x14());
  const OpParams90* reserved = emptyTable<OpParams90>(b3);
  EXPECT_EQ(reserved->x4(), 3.0f);
  EXPECT_EQ(reserved->x6(), 1.0f);
  EXPECT_FALSE(reserved->x8());
  EXPECT_EQ(emptyTable<DetectionOutputParams>(b4)->objectnessScore(), 0.01f);
}

// The object forms hold their own copies of the defaults, and these must match the tables'. If
// maxValue started at 0 instead of 6, packing a fresh Relu6ParamsObject would store a field that
// the empty table does not have.
TEST(Defaults, ObjectFormsStartAtTheFieldDefaults) {
  EXPECT_EQ(ConvCommonObject().kernelX, 1);
  EXPECT_EQ(Relu6ParamsObject().maxValue, 6.0f);
  EXPECT_EQ(Int8QuantParamsObject().nbits, 8);
  EXPECT_EQ(ModelOpObject().defaultFormat, DataFormat_NHWC);
  EXPECT_EQ(ModelOpObject().params.type, OpParams_NONE);
  EXPECT_EQ(LoopCommandObject().x14, -1);
  EXPECT_TRUE(PoolParamsObject().ceilModel);
  EXPECT_EQ(TensorQuantObject().min, -128.0f);
}

// Field k of every table sits at vtable offset 4 + 2k; these pin the last and
// the union fields of the widest tables (x<offset> fields are checked when the
// schema is compiled).
static_assert(ModelGraph::VT_AUXTAG == 26, "ModelGraph layout");
// A union takes two slots, the member type at 6 and the table offset at 8, that is k = 1 and k =
// 2.
static_assert(ModelOp::VT_PARAMS_TYPE == 6 && ModelOp::VT_PARAMS == 8, "ModelOp union");
static_assert(ModelOp::VT_TYPE == 14 && ModelOp::VT_DEFAULTFORMAT == 16, "ModelOp layout");
static_assert(TensorData::VT_STRINGS == 20, "TensorData layout");
static_assert(AttrEntry::VT_KEY == 10 && AttrEntry::VT_FUNC == 20, "AttrEntry layout");
static_assert(ConvCommon::VT_HASOUTPUTSHAPE == 36, "ConvCommon layout");
static_assert(QuantWeights::VT_INT8READY == 24, "QuantWeights layout");
static_assert(PoolParams::VT_CEILMODEL == 24, "PoolParams layout");
static_assert(InterpParams::VT_CTM == 24, "InterpParams layout");
static_assert(ImageProcessParams::VT_OUTPUTTYPE == 22, "ImageProcessParams layout");
// The two quantised pool tables share this offset; object_form_test.cpp reads one as the other and
// needs their layouts to agree.
static_assert(QuantizedAvgPoolParams::VT_STRIDEY == 24, "QuantizedAvgPoolParams layout");
static_assert(QuantizedMaxPoolParams::VT_STRIDEY == 24, "QuantizedMaxPoolParams layout");
static_assert(LoopParams::VT_COMMANDS == 16, "LoopParams layout");
static_assert(LoopCommand::VT_ITERINDEXES == 16, "LoopCommand layout");
static_assert(SubGraph::VT_TENSORDESCS == 14, "SubGraph layout");
static_assert(BatchNormParams::VT_EPSILON == 18, "BatchNormParams layout");
static_assert(StridedSliceParams::VT_SHRINKAXISMASK == 16, "StridedSliceParams layout");

}  // namespace
}  // namespace hnq
