// Element conversion and quantisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <orvia_common/half_float.h>
#include "onnx.pb.h"
#include "tensor.h"

namespace {

using QIV::NNAPIShape;
using QIV::NNAPITensor;
using QIV::QuantParams;
using QIV::TensorRole;

// The float nearest to 1/255, the step when a range of width 1 is spread over 255 intervals. It
// lies slightly above the exact quotient, so 1.0 divided by it gives about 254.99998, and the
// tests can tell rounding from truncation.
constexpr float k255 = 0.003921568859368563f;
// The float nearest to 2/255. It serves both as the unsigned step for a range of width 2 and as
// the signed per-channel step for a peak magnitude of 1, since 1/127.5 is the same number.
constexpr float k127_5 = 0.007843137718737125f;

// Call this only on a tensor whose conversion succeeded: a refused source leaves get_data() null,
// as the Sources tests check.
std::vector<uint8_t> bytes_of(const NNAPITensor& t) {
    return std::vector<uint8_t>(t.get_data(), t.get_data() + t.data_length());
}

// Takes the raw-buffer constructor, which needs the source type and the length in bytes, hence
// four bytes per float. With q left null the tensor has to derive scale and zero point from the
// values.
NNAPITensor from_floats(const std::vector<float>& v, QIV_DTYPE target, const QuantParams* q = nullptr) {
    return NNAPITensor(TensorRole::Initializer, "t", NNAPIShape::vector({int32_t(v.size())}), FP32,
                       target, v.data(), q, v.size() * 4);
}

// Takes the TensorProto constructor, where the source type and element count come from the
// message. The values go into the typed float field, one entry per element, and no byte length is
// passed.
NNAPITensor from_onnx_floats(const std::vector<float>& v, QIV_DTYPE target) {
    onnx::TensorProto p;
    p.set_data_type(onnx::TensorProto_DataType_FLOAT);
    p.add_dims(int64_t(v.size()));
    for (float f : v) p.add_float_data(f);
    return NNAPITensor(TensorRole::Initializer, "t", NNAPIShape::vector({int32_t(v.size())}), target, &p, nullptr);
}

TEST(PerTensor, DerivedParametersAndRounding) {
    // The range is stretched to include zero: with the smallest value 0.5 as its lower end, the
    // scale would be half of k255. The codes are 0.5 / k255, about 127.49999, which gives 127, and
    // 1.0 / k255, about 254.99998, which rounds to 255.
    const NNAPITensor a = from_floats({0.5f, 1.0f}, QUInt8PerTensor);
    EXPECT_EQ(a.get_scales(), std::vector<float>{k255});
    EXPECT_EQ(a.get_zero_point(), 0);
    EXPECT_EQ(bytes_of(a), (std::vector<uint8_t>{127, 255}));
    // The TensorProto path truncates toward zero.
    EXPECT_EQ(bytes_of(from_onnx_floats({0.5f, 1.0f}, QUInt8PerTensor)), (std::vector<uint8_t>{127, 254}));
    // A range of -1 to 1 has width 2, so the scale is 2/255, and zero falls at 1 / scale, about
    // 127.49999, stored as 127.
    const NNAPITensor b = from_floats({-1.0f, 1.0f}, QUInt8PerTensor);
    EXPECT_EQ(b.get_scales(), std::vector<float>{k127_5});
    EXPECT_EQ(b.get_zero_point(), 127);
    EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{0, 255}));
    // The exact sum 127 + 1 / scale lies just below 254.5, so the last code depends on the
    // precision of the arithmetic: the double source gives 254 where the float source above gives
    // 255.
    const double d[2] = {-1.0, 1.0};
    const NNAPITensor c(TensorRole::Initializer, "t", NNAPIShape::vector({2}), FP64, QUInt8PerTensor, d, nullptr, 16);
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{0, 254}));  // the fused multiply-add in double
    // One positive value still gets a range, from 0 up to itself: 2 / 255 is the scale and the
    // value takes the top code.
    const NNAPITensor single = from_floats({2.0f}, QUInt8PerTensor);
    EXPECT_EQ(single.get_scales(), std::vector<float>{k127_5});
    EXPECT_EQ(bytes_of(single), std::vector<uint8_t>{255});
}

TEST(PerTensor, AllZeroDataKeepsAUsableScale) {
    // A scale of 0 (or -0) would make NNAPI refuse the operand; zeros stay exact.
    for (const std::vector<float>& v : {std::vector<float>{0.0f, 0.0f, 0.0f}, std::vector<float>{0.0f}}) {
        const NNAPITensor t = from_floats(v, QUInt8PerTensor);
        ASSERT_EQ(t.get_scales().size(), 1u);
        EXPECT_GT(t.get_scales()[0], 0.0f);
        // Checks the decoded value and not a fixed code, so the zero point may be anything as long
        // as each stored code equals it.
        for (uint8_t q : bytes_of(t)) EXPECT_EQ((int(q) - t.get_zero_point()) * t.get_scales()[0], 0.0f);
    }
}

TEST(PerTensor, GivenParametersAreClampedAndUsed) {
    // zp is what the caller asks for and stored_zp what the tensor must report after clamping to
    // 0..255.
    struct Row {
        float scale;
        int32_t zp;
        int32_t stored_zp;
        std::vector<uint8_t> bytes;
    };
    // The zero point is clamped before it is used, not just when reported. With 300 clamped to
    // 255, -1 becomes 254; an unclamped 300 would give 299 and saturate at 255. With -4 clamped to
    // 0, 2 stays 2 instead of falling to 0. A given scale of 0 sends the positive value to 255 and
    // the other two to 0.
    for (const Row& r : {Row{1.0f, 300, 255, {255, 255, 254}}, Row{1.0f, -4, 0, {2, 0, 0}},
                         Row{0.0f, 0, 0, {255, 0, 0}}}) {
        QuantParams q;
        q.scale = &r.scale;
        q.zero_point = &r.zp;
        const NNAPITensor t = from_floats({2.0f, 0.0f, -1.0f}, QUInt8PerTensor, &q);
        EXPECT_EQ(t.get_zero_point(), r.stored_zp);
        EXPECT_EQ(bytes_of(t), r.bytes) << r.zp;
    }
    // Scale 1 and zero point 0 make decoding and encoding an identity, so codes that already have
    // the target type must come out unchanged.
    const uint8_t codes[3] = {3, 200, 17};
    const float one = 1.0f;
    const int32_t zero = 0;
    QuantParams q;
    q.scale = &one;
    q.zero_point = &zero;
    const NNAPITensor again(TensorRole::Initializer, "t", NNAPIShape::vector({3}), QUInt8PerTensor,
                            QUInt8PerTensor, codes, &q, 3);
    EXPECT_EQ(bytes_of(again), (std::vector<uint8_t>{3, 200, 17}));
}

TEST(PerChannel, ScalesPerChannelAndAxisClamping) {
    const int32_t axis0 = 0;
    QuantParams q;
    q.channel_axis = &axis0;
    // The source vector is a temporary that dies at the end of this declaration, so the bytes read
    // below must be the tensor's own. Channel 0 holds all three values; its peak magnitude 1 gives
    // the scale 1/127.5, and 0.5 becomes 63.75, rounded to 64.
    const NNAPITensor t(TensorRole::Initializer, "w", NNAPIShape::vector({1, 3}), FP32, QInt8PerChannel,
                        std::vector<float>{-1.0f, 0.5f, 1.0f}.data(), &q, 12);
    EXPECT_EQ(t.get_scales(), std::vector<float>{k127_5});
    EXPECT_EQ(t.get_channel_dim(), 0);
    const std::vector<uint8_t> b = bytes_of(t);
    EXPECT_EQ(int8_t(b[0]), -127);
    EXPECT_EQ(int8_t(b[1]), 64);
    EXPECT_EQ(int8_t(b[2]), 127);
    std::vector<float> values(2 * 2 * 2 * 3, 1.0f);
    // An axis outside the rank is clamped to the nearest end, not counted from the back: -3
    // becomes 0, where wrapping would give 1, and 7 becomes 3. Axis 3 yields three scales because
    // the shape keeps its channels last, although nchw() takes them second.
    for (const auto& [requested, used] : {std::pair<int32_t, int32_t>{-3, 0}, {7, 3}}) {
        q.channel_axis = &requested;
        const NNAPITensor r(TensorRole::Initializer, "w", NNAPIShape::nchw(2, 3, 2, 2), FP32, QInt8PerChannel,
                            values.data(), &q, values.size() * 4);
        EXPECT_EQ(r.get_channel_dim(), used);
        EXPECT_EQ(r.get_scales().size(), used == 0 ? 2u : 3u);
    }
    // A code 255 in a channel whose largest code is 255: scale 2, 127.5 rounds to 128, clamps to 127.
    const uint8_t codes[2] = {255, 10};
    // The pointer still refers to a loop variable that no longer exists, so it has to be set again
    // before q is reused.
    q.channel_axis = &axis0;
    const NNAPITensor u(TensorRole::Initializer, "w", NNAPIShape::vector({1, 2}), QUInt8PerTensor, QInt8PerChannel,
                        codes, &q, 2);
    EXPECT_EQ(u.get_scales(), std::vector<float>{2.0f});
    EXPECT_EQ(int8_t(bytes_of(u)[0]), 127);
}

TEST(PerChannel, AllZeroChannelGetsAPositiveScale) {
    const int32_t axis0 = 0;
    QuantParams q;
    q.channel_axis = &axis0;
    // The scale follows the largest magnitude, not the largest value: channel 1 peaks at -1.0,
    // which gives 1/127.5 and the code -127.
    const std::vector<float> w = {0.0f, 0.0f, 0.5f, -1.0f};  // channel 0 all zero
    const NNAPITensor t(TensorRole::Initializer, "w", NNAPIShape::vector({2, 2}), FP32, QInt8PerChannel, w.data(), &q, 16);
    ASSERT_EQ(t.get_scales().size(), 2u);
    EXPECT_GT(t.get_scales()[0], 0.0f);
    EXPECT_EQ(t.get_scales()[1], 1.0f * k127_5);
    EXPECT_EQ(int8_t(bytes_of(t)[0]), 0);
    EXPECT_EQ(int8_t(bytes_of(t)[3]), -127);
}

TEST(Casts, Table) {
    // The tensor is returned as a temporary, so each check below must read its data within the
    // same full expression.
    auto one = [](QIV_DTYPE src, const void* v, QIV_DTYPE dst) {
        return NNAPITensor(TensorRole::Initializer, "c", NNAPIShape::vector({1}), src, dst, v, nullptr, 8);
    };
    // A BOOL target keeps the low byte of the truncated integer and does not normalise to 0 or 1:
    // 300 - 256 = 44, -1 becomes 255, and 0.5 becomes 0. For the same reason 256 below becomes 0
    // although it is not zero.
    const float f300 = 300.0f, fm1 = -1.0f, fhalf = 0.5f;
    EXPECT_EQ(one(FP32, &f300, BOOL).get_data()[0], 44);
    EXPECT_EQ(one(FP32, &fm1, BOOL).get_data()[0], 255);
    EXPECT_EQ(one(FP32, &fhalf, BOOL).get_data()[0], 0);
    const int32_t i256 = 256;
    EXPECT_EQ(one(Int32, &i256, BOOL).get_data()[0], 0);
    const int8_t two = 2;
    EXPECT_EQ(one(BOOL, &two, BOOL).get_data()[0], 2);
    int32_t out;
    // Int64 to Int32 keeps the low 32 bits and does not saturate: 2^32 + 5 becomes 5, and 2^31
    // becomes the smallest int32.
    const int64_t big = (int64_t(1) << 32) + 5, b31 = int64_t(1) << 31;
    std::memcpy(&out, one(Int64, &big, Int32).get_data(), 4);
    EXPECT_EQ(out, 5);
    std::memcpy(&out, one(Int64, &b31, Int32).get_data(), 4);
    EXPECT_EQ(out, std::numeric_limits<int32_t>::min());
    // Half-precision sources behave differently from the wrapping integers above: infinity
    // saturates at the largest int32 and NaN becomes 0.
    const uint16_t inf = 0x7C00, nan = 0x7E00;
    std::memcpy(&out, one(FP16, &inf, Int32).get_data(), 4);
    EXPECT_EQ(out, std::numeric_limits<int32_t>::max());
    std::memcpy(&out, one(FP16, &nan, Int32).get_data(), 4);
    EXPECT_EQ(out, 0);
    // An unsupported target is reported through null data, so callers have to test the pointer
    // after construction.
    for (int target : {6, 7, 8, 9, 99, int(QInt32)}) {
        EXPECT_EQ(one(FP32, &f300, QIV_DTYPE(target)).get_data(), nullptr) << target;
    }
    // A shape with no elements is valid, and its non-null pointer with length 0 keeps it apart
    // from a refused conversion.
    const NNAPITensor zero_count(TensorRole::Initializer, "z", NNAPIShape::vector({0, 3}), FP32, FP16, &f300, nullptr, 4);
    EXPECT_NE(zero_count.get_data(), nullptr);
    EXPECT_EQ(zero_count.data_length(), 0u);
}

TEST(Casts, HalfConversionRoundsOnceToNearestEven) {
    struct Row {
        double in;
        uint16_t half;
    };
    // The rows sit on the rounding borders. 65504 is the largest finite half, and 65520, halfway
    // to 65536, already goes to infinity. 2^-24 is the smallest subnormal; 2^-25 is a tie that
    // goes to zero, and anything above it goes up. 1 + 2^-11 ties down to the even 0x3C00, while 1
    // + 3 * 2^-11 ties up to the even 0x3C02.
    for (const Row& r : {Row{1.0, 0x3C00}, Row{65504.0, 0x7BFF}, Row{65519.99, 0x7BFF}, Row{65520.0, 0x7C00},
                         Row{-2.0, 0xC000}, Row{5.960464477539063e-08, 0x0001}, Row{2.98023223876953125e-08, 0x0000},
                         Row{2.98023223876953126e-08 * 1.0000001, 0x0001}, Row{1.0009765625, 0x3C01},
                         Row{1.00048828125, 0x3C00}, Row{1.00146484375, 0x3C02}, Row{6.103515625e-05, 0x0400}}) {
        EXPECT_EQ(orvia::double_to_half(r.in), r.half) << r.in;
    }
    // Every half value survives widening and narrowing.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        // Only encodings with a nonzero fraction are skipped, so both infinities and both zeros
        // are still checked.
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;  // NaN payloads
        EXPECT_EQ(orvia::double_to_half(orvia::half_to_float(uint16_t(h))), h) << h;
    }
    // A double just above a tie rounds up in one step (two roundings through
    // float would land on the tie and round to even).
    const double above_tie = 1.00048828125 + 1e-12;
    // Floats near 1 are about 1.2e-7 apart, so the excess of 1e-12 would vanish in a float and the
    // result would be 0x3C00.
    EXPECT_EQ(orvia::double_to_half(above_tie), 0x3C01);
}

TEST(Sources, ShortOrMismatchedSourcesAreRefused) {
    const float two[2] = {1.0f, 2.0f};
    // Three floats need 12 bytes and only 8 are offered; the length check has to come before any
    // read.
    const NNAPITensor short_buffer(TensorRole::Initializer, "s", NNAPIShape::vector({3}), FP32, FP16, two, nullptr, 8);
    EXPECT_EQ(short_buffer.get_data(), nullptr);
    onnx::TensorProto p;
    p.set_data_type(onnx::TensorProto_DataType_FLOAT);
    p.add_dims(4);  // four claimed, two stored
    p.add_float_data(1.0f);
    p.add_float_data(2.0f);
    const NNAPITensor from_proto(TensorRole::Initializer, "p", NNAPIShape::vector({4}), FP32, &p, nullptr);
    EXPECT_EQ(from_proto.get_data(), nullptr);
    const NNAPITensor null_source(TensorRole::Initializer, "n", NNAPIShape::vector({1}), FP32, FP16,
                                  static_cast<const void*>(nullptr), nullptr);
    EXPECT_EQ(null_source.get_data(), nullptr);
    // Clearing the dims keeps the two stored floats, so the new product of 2 matches them and the
    // tensor is accepted with 8 bytes.
    p.clear_dims();
    p.add_dims(-2);
    p.add_dims(-1);  // a product that wraps to 2 in 32 bits reads two values
    const NNAPITensor wrapped(TensorRole::Initializer, "p", NNAPIShape::vector({2}), FP32, &p, nullptr);
    ASSERT_NE(wrapped.get_data(), nullptr);
    EXPECT_EQ(wrapped.data_length(), 8u);
}

}  // namespace
