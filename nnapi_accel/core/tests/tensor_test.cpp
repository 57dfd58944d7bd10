// Element types, shapes and tensors.
#include <gtest/gtest.h>

#include <sstream>

#include "onnx.pb.h"
#include "tensor.h"

namespace {

using QIV::NNAPIShape;
using QIV::NNAPITensor;
using QIV::TensorRole;

// Checks shapes, tensors, element types and ONNX tensor data on their own, without building a
// model. A shape comes in two forms: four named fields with a rank, or a plain list of dimensions
// with the channels last. This helper makes the first form and then overwrites the rank, so that a
// test can see which fields a smaller or larger rank still uses.
NNAPIShape fixed(int32_t rank, int32_t n, int32_t c, int32_t h, int32_t w) {
    NNAPIShape s = NNAPIShape::nchw(n, c, h, w);
    s.rank = rank;
    return s;
}

TEST(Shape, FixedFormIsRightAligned) {
    const NNAPIShape s = fixed(4, 1, 3, 50, 50);
    EXPECT_EQ(s.to_dims(true), (std::vector<int32_t>{1, 3, 50, 50}));
    EXPECT_EQ(s.to_dims(false), (std::vector<int32_t>{1, 50, 50, 3}));
    // 1 x 3 x 50 x 50 is 7500 elements, at two bytes each for FP16.
    EXPECT_EQ(NNAPITensor(TensorRole::Input, "x", s, FP16, nullptr, size_t(0)).byte_size(), 15000u);
    const NNAPIShape r3 = fixed(3, 2, 3, 4, 5);
    // Rank 3 drops the leading n, so the 2 counts neither here nor in the 3 x 4 x 5 = 60 elements.
    EXPECT_EQ(r3.to_dims(true), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(r3.element_count(), 60);
    // The 9s are fillers that rank 2 must ignore: only h and w count, 4 x 5 = 20.
    EXPECT_EQ(fixed(2, 9, 9, 4, 5).element_count(), 20);
    EXPECT_EQ(fixed(1, 9, 9, 9, 5).to_dims(false), (std::vector<int32_t>{5}));
    // The fixed form has four fields, so rank 5 yields no dimensions, and the count falls back to
    // the empty product, 1.
    EXPECT_TRUE(fixed(5, 1, 2, 3, 4).to_dims(true).empty());
    EXPECT_EQ(fixed(5, 1, 2, 3, 4).element_count(), 1);
}

TEST(Shape, VectorFormWithNoDimsIsAScalar) {
    const NNAPIShape s = NNAPIShape::vector({});
    EXPECT_EQ(s.rank, 0);
    EXPECT_EQ(s.element_count(), 1);
    EXPECT_TRUE(s.to_dims(true).empty());
}

TEST(Shape, SameAsComparesWithoutChannelOrder) {
    const NNAPIShape s = fixed(4, 1, 3, 50, 50);
    // The fixed shape is compared in channel-last order, so the list with 3 at the end matches and
    // the channel-first list below does not.
    EXPECT_TRUE(s.same_as(NNAPIShape::vector({1, 50, 50, 3})));
    EXPECT_FALSE(s.same_as(NNAPIShape::vector({1, 3, 50, 50})));
    NNAPIShape a, b;
    // Both ranks stay 0, so the values left in n and dims must not affect the comparison.
    a.n = 7;
    b.dims = {1, 2};
    EXPECT_TRUE(a.same_as(b));  // rank 0 both
    // The four fields are equal here and only the rank differs.
    EXPECT_FALSE(s.same_as(fixed(3, 1, 3, 50, 50)));
}

TEST(Tensor, OperandTypes) {
    struct Row {
        QIV_DTYPE dtype;
        int32_t rank;
        int32_t code;
    };
    // For FP32 the rank picks the code: rank 0 gives the scalar type and higher ranks the tensor
    // type. For 32-bit integers there are two separate element types instead.
    for (const Row& r : {Row{FP32, 0, ANEURALNETWORKS_FLOAT32}, Row{FP32, 1, ANEURALNETWORKS_TENSOR_FLOAT32},
                         Row{FP16, 4, ANEURALNETWORKS_TENSOR_FLOAT16}, Row{Int32, 0, ANEURALNETWORKS_INT32},
                         Row{BOOL, 0, ANEURALNETWORKS_BOOL}, Row{Int32_TENSOR, 1, ANEURALNETWORKS_TENSOR_INT32},
                         Row{QInt8PerChannel, 4, ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL}}) {
        NNAPIShape s = NNAPIShape::vector(std::vector<int32_t>(size_t(r.rank), 2));
        NNAPITensor t(TensorRole::Immediate, "t", s, r.dtype, nullptr, size_t(0));
        t.set_scales({0.5f});
        const ANeuralNetworksOperandType op = t.to_operand_type();
        EXPECT_EQ(op.type, r.code) << int(r.dtype);
        EXPECT_EQ(op.dimensionCount, uint32_t(r.rank));
        // The scale of 0.5 set above must not show up here. NNAPI takes per-channel scales through
        // a separate call and expects 0 in the operand type.
        EXPECT_EQ(op.scale, 0.0f);
    }
    NNAPITensor q(TensorRole::Input, "q", NNAPIShape::vector({4}), QUInt8PerTensor, nullptr, size_t(0));
    q.set_scales({0.25f, 9.0f});
    q.set_zero_point(17);
    const ANeuralNetworksOperandType op = q.to_operand_type();
    EXPECT_EQ(op.type, ANEURALNETWORKS_TENSOR_QUANT8_ASYMM);
    // Of several scales a per-tensor operand uses the first.
    EXPECT_EQ(op.scale, 0.25f);
    EXPECT_EQ(op.zeroPoint, 17);
}

TEST(Tensor, DataConsistencyAndReplacement) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // A length of 0 means no data even though the pointer is valid, so the tensor lacks the 4
    // bytes its shape asks for.
    NNAPITensor empty(TensorRole::Initializer, "w", NNAPIShape::vector({4}), QUInt8PerTensor, bytes, 0);
    EXPECT_EQ(empty.get_data(), nullptr);
    EXPECT_FALSE(empty.is_consistent());
    NNAPITensor full(TensorRole::Initializer, "w", NNAPIShape::vector({4}), QUInt8PerTensor, bytes, 4);
    EXPECT_TRUE(full.is_consistent());
    const auto held = full.shared_data();
    const uint8_t other[4] = {9, 9, 9, 9};
    // New data goes into a new buffer instead of over the old one, which protects anyone still
    // reading through shared_data.
    full.set_data(other, 4);
    EXPECT_EQ(held[0], 1);  // a holder of the old buffer keeps its values
    EXPECT_EQ(full.get_data()[0], 9);
}

TEST(ElementTypes, SizesQuantisationAndOnnxTypes) {
    EXPECT_EQ(QIV::dtype_size(FP16), 2u);
    EXPECT_EQ(QIV::dtype_size(Int64), 8u);
    EXPECT_EQ(QIV::dtype_size(QIV_DTYPE(7)), 1u);
    EXPECT_EQ(QIV::dtype_size(QIV_DTYPE_NONE), 0u);
    EXPECT_TRUE(QIV::is_quantized(QInt32));
    EXPECT_FALSE(QIV::is_quantized(FP16));
    EXPECT_EQ(QIV::onnx_to_dtype(1), FP32);
    EXPECT_EQ(QIV::onnx_to_dtype(7), Int64);
    EXPECT_EQ(QIV::onnx_to_dtype(10), FP16);
    // In ONNX these are undefined, uint8, bool and uint32, none of which maps to an element type
    // here.
    for (int32_t t : {0, 2, 9, 12}) EXPECT_EQ(QIV::onnx_to_dtype(t), QIV_DTYPE_NONE) << t;
    std::ostringstream os;
    // Casts numbers without a name into both enums; printing must fall back to Unknown.
    os << QIV::TensorRole(3) << " " << QIV_DTYPE(12) << " " << QInt8PerChannel << " " << TensorRole::Output;
    EXPECT_EQ(os.str(), "Unknown Unknown QInt8PerChannel Output");
}

TEST(TensorProto, RawDataWinsAndLengthsAreReported) {
    onnx::TensorProto p;
    p.add_float_data(1.0f);
    p.add_float_data(2.0f);
    size_t length = 0;
    // The result points into the message itself, so it is good only while the message lives and
    // its data stays unchanged.
    EXPECT_EQ(QIV::tensor_proto_data(p, &length), p.float_data().data());
    EXPECT_EQ(length, 8u);
    p.set_raw_data(std::string("abc"));
    EXPECT_EQ(QIV::tensor_proto_data(p, &length), p.raw_data().data());
    // The float values are still present, but raw data takes precedence. Its length is reported in
    // bytes as it is, even when it is no multiple of the element size.
    EXPECT_EQ(length, 3u);
    onnx::TensorProto none;
    EXPECT_EQ(QIV::tensor_proto_data(none, &length), nullptr);
    // The length held 3 from the call before, so this shows that it is reset when there is no
    // data.
    EXPECT_EQ(length, 0u);
    onnx::TensorProto ints;
    ints.add_int64_data(5);
    const int64_t seven = 7;
    QIV::set_tensor_proto_data(ints, &seven, 8);
    // The new bytes land in the typed field that already held the value, so int64_data reads 7.
    EXPECT_EQ(ints.int64_data(0), 7);
}

}  // namespace
