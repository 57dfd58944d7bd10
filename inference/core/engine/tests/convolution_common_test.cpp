// Compressed convolution weights, int8 convolution parameters and padding:
// the worked cases, and random weights encoded here bit by bit (as a string of
// bits, independently of the decoder's word arithmetic) and decoded back.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hnq_core/convolution_common.h"

namespace hnq {
namespace {

using orvia::platform::log_clear;
using orvia::platform::log_contains;

// MSB-first bit string writer.
struct Bits {
  std::vector<bool> bits;
  // Writes the low width bits of value, highest first: put(5, 3) appends 1, 0, 1.
  void put(unsigned value, int width) {
    for (int b = width - 1; b >= 0; --b) bits.push_back((value >> b) & 1u);
  }
  std::vector<uint8_t> bytes() const {
    // Rounds up to whole bytes and leaves the unused low bits of the last one zero, so the bits
    // 101 become 0xA0.
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) out[i / 8] |= uint8_t(0x80u >> (i % 8));
    return out;
  }
};

// One byte for the number of dimensions, then each extent as 16 bits with the low byte first. An
// extent of 0x110 is written as 0x10, 0x01.
void putShape(std::vector<uint8_t>& b, const std::vector<int>& dims) {
  b.push_back(uint8_t(dims.size()));
  for (int d : dims) {
    b.push_back(uint8_t(d & 0xff));
    b.push_back(uint8_t(d >> 8));
  }
}

// Smallest index width that can tell k codebook entries apart, but never below one bit: 1 gives 1,
// 3 gives 2 and 256 gives 8. The encoder and the decoder must agree on this for the index stream
// to line up.
int widthFor(int k) {
  int bits = 0;
  while ((1 << bits) < k) ++bits;
  return std::max(1, bits);
}

// Lays out encoding 1: shape, codebook size, codebook, packed indices. The codebook is stored in
// the order given, but the indices refer to its sorted order, because the decoder sorts before it
// looks values up.
std::vector<uint8_t> codebookBuffer(const std::vector<int>& dims, const std::vector<int8_t>& book,
                                    const std::vector<unsigned>& indices) {
  std::vector<uint8_t> b;
  putShape(b, dims);
  // A single byte cannot hold 256, so a full codebook is marked by 0.
  b.push_back(uint8_t(book.size() == 256 ? 0 : book.size()));
  for (int8_t v : book) b.push_back(uint8_t(v));
  Bits bits;
  for (unsigned i : indices) bits.put(i, widthFor(int(book.size())));
  auto packed = bits.bytes();
  b.insert(b.end(), packed.begin(), packed.end());
  return b;
}

// Lays out encoding 2: shape, number of stored weights, step width, steps, codebook, indices. Each
// step is the distance from the previous stored position, and only stored weights have an index.
std::vector<uint8_t> sparseBuffer(const std::vector<int>& dims, const std::vector<unsigned>& steps, int stepBits,
                                  const std::vector<int8_t>& book, const std::vector<unsigned>& indices) {
  std::vector<uint8_t> b;
  putShape(b, dims);
  const int32_t m = int32_t(steps.size());
  // The count is 32 bits with the low byte first, so 3 is written as 3, 0, 0, 0.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(m) >> (8 * i)));
  b.push_back(uint8_t(stepBits));
  Bits s;
  for (unsigned v : steps) s.put(v, stepBits);
  // The steps are padded to a whole byte on their own, so the codebook after them starts on a byte
  // boundary.
  auto sb = s.bytes();
  b.insert(b.end(), sb.begin(), sb.end());
  b.push_back(uint8_t(book.size() == 256 ? 0 : book.size()));
  for (int8_t v : book) b.push_back(uint8_t(v));
  Bits bits;
  for (unsigned i : indices) bits.put(i, widthFor(int(book.size())));
  auto packed = bits.bytes();
  b.insert(b.end(), packed.begin(), packed.end());
  return b;
}

// The tests fill this by position, so moving a field would silently change the meaning of their
// cases. The defaults stand for the values a case leaves out.
struct QuantDesc {
  std::vector<uint8_t> buffer;
  std::vector<float> alpha;
  int type = 1;
  float quantScale = 0, inputScale = 0, outputScale = 0;
  int zeroPoint = 0, pairedAlpha = 0;
  bool int8Ready = false;
  bool noBuffer = false;
};

// FlatBuffers does not allow a vector to be created while a table is being built, so both vectors
// are made before the builder is opened.
flatbuffers::Offset<QuantWeights> buildQuant(flatbuffers::FlatBufferBuilder& fbb, const QuantDesc& q) {
  auto buffer = q.noBuffer ? flatbuffers::Offset<flatbuffers::Vector<int8_t>>()
                           : fbb.CreateVector(reinterpret_cast<const int8_t*>(q.buffer.data()), q.buffer.size());
  auto alpha = q.alpha.empty() ? flatbuffers::Offset<flatbuffers::Vector<float>>() : fbb.CreateVector(q.alpha);
  QuantWeightsBuilder b(fbb);
  // A field that is not added reads back as null, which differs from a vector of length 0. The
  // truncation test relies on this: its shortest buffer is present but empty.
  if (!q.noBuffer) b.add_buffer(buffer);
  if (!q.alpha.empty()) b.add_alpha(alpha);
  b.add_type(q.type);
  b.add_quantScale(q.quantScale);
  b.add_inputScale(q.inputScale);
  b.add_outputScale(q.outputScale);
  b.add_zeroPoint(q.zeroPoint);
  b.add_pairedAlpha(q.pairedAlpha);
  b.add_int8Ready(q.int8Ready);
  return b.Finish();
}

// Owns a finished QuantWeights table.
struct QuantTable {
  // The table is read in place from these bytes, so a pointer from get() is valid only while this
  // object lives.
  flatbuffers::DetachedBuffer bytes;
  const QuantWeights* get() const { return flatbuffers::GetRoot<QuantWeights>(bytes.data()); }
};

QuantTable makeQuant(const QuantDesc& q) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(buildQuant(fbb, q));
  return {fbb.Release()};
}

// Copies the codes into a vector so that one comparison checks both their number and their values.
std::vector<int8_t> codesOf(const DecodedWeights& d) {
  return std::vector<int8_t>(d.int8Weights.get(), d.int8Weights.get() + d.int8Weights.count());
}

// The cursor moves past the count byte and two bytes per dimension: 1 + 2 * 2 = 5, which leaves it
// on 0xAA. A count of 5 does not fit the four slots, so the result is 0 and only the count byte is
// consumed.
TEST(QuantShape, HeaderAndRefusal) {
  const uint8_t ok[] = {2, 3, 0, 0x10, 0x01, 0xAA};
  const uint8_t* c = ok;
  uint16_t dims[4] = {};
  EXPECT_EQ(readQuantShape(c, dims), 2);
  EXPECT_EQ(dims[0], 3);
  EXPECT_EQ(dims[1], 0x110);
  EXPECT_EQ(c, ok + 5);
  const uint8_t bad[] = {5, 1, 0, 1, 0};
  c = bad;
  EXPECT_EQ(readQuantShape(c, dims), 0);
  EXPECT_EQ(c, bad + 1);
}

TEST(QuantShape, UnpackEveryWidthAgainstBitString) {
  std::mt19937 rng(5);
  for (int bits = 1; bits <= 8; ++bits) {
    // With 37 values, each width below 8 ends inside a byte, so the partial last byte is covered
    // too. Widths 3, 5, 6 and 7 also produce values that cross a byte boundary.
    std::vector<unsigned> values(37);
    Bits s;
    for (auto& v : values) {
      v = rng() & ((1u << bits) - 1);
      s.put(v, bits);
    }
    auto packed = s.bytes();
    std::vector<uint8_t> out(values.size());
    unpackBitIndices(packed.data(), out.data(), int64_t(values.size()), bits);
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], values[i]) << "bits " << bits << " i " << i;
  }
}

TEST(QuantDecode, CodebookWorkedCases) {
  // k = 3, {5, -2, 0}: index 0 -> -2, 1 -> 0, 2 -> 5.
  auto t = makeQuant({codebookBuffer({3}, {5, -2, 0}, {0, 2, 1}), {}, 1});
  // Passing true last asks for the codes themselves, so floatWeights stays empty even though the
  // table has no int8Ready flag.
  auto d = ConvolutionCommon::decodeQuantizedWeights(t.get(), false, true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(codesOf(*d), (std::vector<int8_t>{-2, 5, 0}));
  EXPECT_TRUE(d->floatWeights.empty());
  EXPECT_EQ(d->source, t.get());

  // Clearing the log first ensures that the messages matched below come from the failing decode.
  log_clear();
  // Index 3 fits the two-bit width but lies past the three codebook entries, so the range has to
  // be checked after unpacking.
  auto bad = makeQuant({codebookBuffer({2}, {5, -2, 0}, {0, 3}), {}, 1});
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(bad.get(), false, true), nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "iNeedBits is 2\nRead quan weights error with idx:3\n"));
  EXPECT_TRUE(log_contains("HNQJNI", "Alloc memory error for extract qorb int8\n"));

  // k = 1: one-bit indices, index 1 fails.
  auto one = makeQuant({codebookBuffer({2}, {7}, {0, 0}), {}, 1});
  d = ConvolutionCommon::decodeQuantizedWeights(one.get(), false, true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(codesOf(*d), (std::vector<int8_t>{7, 7}));
  auto oneBad = makeQuant({codebookBuffer({2}, {7}, {0, 1}), {}, 1});
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(oneBad.get(), false, true), nullptr);

  // Encoding 1 needs at least one dimension.
  auto noDims = makeQuant({codebookBuffer({}, {7}, {0}), {}, 1});
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(noDims.get(), false, true), nullptr);
}

TEST(QuantDecode, CodebookOf256RandomAgainstEncoder) {
  std::mt19937 rng(11);
  std::vector<int8_t> book(256);
  // The codebook holds each int8 value once, so after sorting, index i stands for i - 128.
  // Shuffling it first shows that the decoder sorts for itself.
  for (int i = 0; i < 256; ++i) book[i] = int8_t(i - 128);
  std::shuffle(book.begin(), book.end(), rng);
  std::vector<int8_t> sorted = book;
  std::sort(sorted.begin(), sorted.end());
  // One index per element of the 4 x 3 x 3 x 3 shape, 108 in all.
  std::vector<unsigned> idx(4 * 3 * 3 * 3);
  for (auto& i : idx) i = rng() % 256;
  auto t = makeQuant({codebookBuffer({4, 3, 3, 3}, book, idx), {}, 1});
  auto d = ConvolutionCommon::decodeQuantizedWeights(t.get(), false, true);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->int8Weights.count(), int(idx.size()));
  for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(d->int8Weights.get()[i], sorted[idx[i]]);
  // Duplicates are kept in encoding 1: {3, 3, -1} sorted {-1, 3, 3}.
  auto dup = makeQuant({codebookBuffer({3}, {3, 3, -1}, {0, 1, 2}), {}, 1});
  d = ConvolutionCommon::decodeQuantizedWeights(dup.get(), false, true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(codesOf(*d), (std::vector<int8_t>{-1, 3, 3}));
}

TEST(QuantDecode, SparseWorkedCase) {
  // dims {2, 4}; channel 0 fill round(1 / 0.5) - 128 = -126, channel 1 (scale 0) -128;
  // steps {1, 3} put the stored weights at 1 and 4. Codebook {9, -3, 9}: distinct {-3, 9}.
  auto t = makeQuant({sparseBuffer({2, 4}, {1, 3}, 2, {9, -3, 9}, {1, 0}), {-1.0f, 0.5f, 0.0f, 0.0f}, 2});
  auto d = ConvolutionCommon::decodeQuantizedWeights(t.get(), false, true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(codesOf(*d), (std::vector<int8_t>{-126, 9, -126, -126, -3, -128, -128, -128}));
  ASSERT_EQ(d->alpha.count(), 4);
  EXPECT_EQ(d->alpha.get()[1], 0.5f);

  // Without two alphas per channel the unstored codes stay 0.
  auto plain = makeQuant({sparseBuffer({2, 2}, {0, 3}, 2, {4}, {0, 0}), {1.0f}, 2});
  d = ConvolutionCommon::decodeQuantizedWeights(plain.get(), false, true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(codesOf(*d), (std::vector<int8_t>{4, 0, 0, 4}));

  log_clear();
  // Index beyond the distinct values (k counted 3 -> 2 bits, but only 2 distinct).
  auto badIndex = makeQuant({sparseBuffer({2, 4}, {1, 3}, 2, {9, -3, 9}, {2, 0}), {}, 2});
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(badIndex.get(), false, true), nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "Read quan weights error with idx:2\n"));
  // Position beyond n.
  auto badPosition = makeQuant({sparseBuffer({2, 2}, {3, 1}, 2, {1}, {0, 0}), {}, 2});
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(badPosition.get(), false, true), nullptr);
}

TEST(QuantDecode, HalfFloatsWidenExactly) {
  // 1.0, -2.5, the smallest subnormal, 65504, -0, +inf.
  const std::vector<uint16_t> halves = {0x3C00, 0xC100, 0x0001, 0x7BFF, 0x8000, 0x7C00};
  std::vector<uint8_t> bytes;
  for (uint16_t h : halves) {
    bytes.push_back(uint8_t(h & 0xff));
    bytes.push_back(uint8_t(h >> 8));
  }
  bytes.push_back(0x55);  // an odd trailing byte is not a value
  auto t = makeQuant({bytes, {}, 3});
  auto d = ConvolutionCommon::decodeQuantizedWeights(t.get(), false, true);
  ASSERT_NE(d, nullptr);
  // The buffer has 13 bytes, and six whole pairs fit in it.
  ASSERT_EQ(d->floatWeights.count(), 6);
  const float* w = d->floatWeights.get();
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_EQ(w[1], -2.5f);
  EXPECT_EQ(w[2], std::ldexp(1.0f, -24));
  EXPECT_EQ(w[3], 65504.0f);
  // -0 compares equal to 0, so the sign has to be tested separately.
  EXPECT_TRUE(w[4] == 0.0f && std::signbit(w[4]));
  EXPECT_TRUE(std::isinf(w[5]));
  // Encoding 3 carries no codes, so float weights come back even when codes were asked for.
  EXPECT_TRUE(d->int8Weights.empty());
}

struct RestoreCase {
  const char* name;
  QuantDesc desc;
  bool forceFloat;
  std::vector<double> expected;  // empty: no float weights expected
};

class QuantRestore : public ::testing::TestWithParam<RestoreCase> {};

// Here the last argument is false, so codes are turned into float weights unless the table is
// int8Ready and float is not forced. Once the floats exist, the codes and alpha must be empty.
TEST_P(QuantRestore, Table) {
  const RestoreCase& c = GetParam();
  auto t = makeQuant(c.desc);
  auto d = ConvolutionCommon::decodeQuantizedWeights(t.get(), c.forceFloat, false);
  ASSERT_NE(d, nullptr);
  if (c.expected.empty()) {
    EXPECT_TRUE(d->floatWeights.empty());
    EXPECT_FALSE(d->int8Weights.empty());
    return;
  }
  ASSERT_EQ(d->floatWeights.count(), int(c.expected.size()));
  EXPECT_TRUE(d->int8Weights.empty());
  EXPECT_TRUE(d->alpha.empty());
  // The tolerance grows with the expected value and keeps a floor of 1e-6 for zeros; at 26 it is
  // 2.7e-5.
  for (size_t i = 0; i < c.expected.size(); ++i)
    EXPECT_NEAR(d->floatWeights.get()[i], c.expected[i], 1e-6 * (1 + std::fabs(c.expected[i]))) << i;
}

// Encoding 4 stores the codes as plain bytes without a header, so this list is the entire buffer.
// -128 becomes 0x80.
std::vector<uint8_t> raw(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(uint8_t(int8_t(x)));
  return out;
}

// Pairs restore as minimum + (code - zero point) * scale. In PairsZero10, code 12 gives 1 + 2 *
// 0.5 = 2, and code -3 in the second channel gives -2 - 13 * 0.25 = -5.25. Codes are divided
// evenly between the channels, so four codes with two scales make two per channel.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantRestore,
    ::testing::Values(
        // Pairs, zero point absent (-128): code -128 gives min 0.0; code 2 gives 130 * 0.1; G = quantScale 2.
        RestoreCase{"PairsZeroAbsent", {raw({-128, 2}), {0.0f, 0.1f}, 4, 2.0f, 0, 0, 0, 1}, false, {0.0, 26.0}},
        RestoreCase{"PairsZero10", {raw({10, 12, -3, 0}), {1.0f, 0.5f, -2.0f, 0.25f}, 4, 1.0f, 0, 0, 10, 1},
                    false, {1.0, 2.0, -5.25, -4.5}},
        // Encoding 4, quantScale 0, zero point 0: unit, G = 1, pair form.
        RestoreCase{"UnitRaw", {raw({-128, 0, 127, 1}), {0.5f, 0.01f, -1.0f, 0.02f}, 4}, false,
                    {0.5, 0.5 + 1.28, -1.0 + 255 * 0.02, -1.0 + 129 * 0.02}},
        // Single scales: w = (alpha[c] * G) * q.
        RestoreCase{"SingleScales", {raw({1, -2, 3, 4}), {0.5f, 2.0f}, 4, 3.0f}, false, {1.5, -3.0, 18.0, 24.0}},
        // Codebook with single scales.
        RestoreCase{"Codebook", {codebookBuffer({2, 1}, {-4, 6}, {1, 0}), {0.5f, 0.25f}, 1, 1.0f}, false,
                    {3.0, -1.0}},
        // Empty alpha: float weights allocated and zero.
        RestoreCase{"EmptyAlpha", {raw({5, 6}), {}, 4, 1.0f}, false, {0.0, 0.0}},
        // int8Ready keeps the codes unless float is forced.
        RestoreCase{"Int8Ready", {raw({5, 6}), {1.0f}, 4, 1.0f, 0, 0, 0, 0, true}, false, {}},
        RestoreCase{"Int8ReadyForced", {raw({5, 6}), {1.0f}, 4, 1.0f, 0, 0, 0, 0, true}, true, {5.0, 6.0}}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

// The intact buffers must decode first; otherwise the failures below could have another cause than
// the missing bytes.
TEST(QuantDecode, EveryTruncationFailsCleanly) {
  const auto book = codebookBuffer({2, 3}, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 0});
  // The steps {1, 3, 2} reach positions 1, 4 and 6, all within the eight elements.
  const auto sparse = sparseBuffer({2, 4}, {1, 3, 2}, 3, {9, -3, 9, 4}, {1, 0, 2});
  for (const auto& [full, type] : {std::pair{book, 1}, std::pair{sparse, 2}}) {
    // The temporary table lives until the end of the full expression, which is enough because the
    // result is only compared with null.
    ASSERT_NE(ConvolutionCommon::decodeQuantizedWeights(makeQuant({full, {}, type}).get(), false, true), nullptr);
    // The full length is left out because it decodes. Cutting a single byte already removes part
    // of the index stream, the last section in both encodings.
    for (size_t len = 0; len < full.size(); ++len) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + len);
      auto t = makeQuant({cut, {}, type});
      EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(t.get(), false, true), nullptr) << type << " " << len;
    }
  }
  // Unknown encoding and a missing buffer fail.
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(makeQuant({raw({1}), {}, 7}).get(), false, true), nullptr);
  // The encoding is a valid one here, so only the absent buffer can cause the refusal.
  QuantDesc none;
  none.noBuffer = true;
  none.type = 4;
  EXPECT_EQ(ConvolutionCommon::decodeQuantizedWeights(makeQuant(none).get(), false, true), nullptr);
}

// A ConvParams with optional parts.
struct ConvDesc {
  // Matches the two channels used by most cases; the refusal test overrides it with 0 and 4.
  int outputCount = 2;
  std::vector<float> weight, bias;
  bool withQuant = false;
  QuantDesc quant;
  std::vector<int8_t> int8Weight;
  std::vector<int32_t> int8Bias;
  std::vector<float> int8Scale;
};

struct ConvTable {
  flatbuffers::DetachedBuffer bytes;
  const ConvParams* get() const { return flatbuffers::GetRoot<ConvParams>(bytes.data()); }
};

// Builds nested parts first, since each table needs the finished offsets of its children. Parts
// left empty keep a null offset and read back as absent.
ConvTable makeConv(const ConvDesc& s) {
  flatbuffers::FlatBufferBuilder fbb;
  ConvCommonBuilder cb(fbb);
  cb.add_outputCount(s.outputCount);
  auto common = cb.Finish();
  auto weight = s.weight.empty() ? flatbuffers::Offset<flatbuffers::Vector<float>>() : fbb.CreateVector(s.weight);
  auto bias = s.bias.empty() ? flatbuffers::Offset<flatbuffers::Vector<float>>() : fbb.CreateVector(s.bias);
  auto quant = s.withQuant ? buildQuant(fbb, s.quant) : flatbuffers::Offset<QuantWeights>();
  flatbuffers::Offset<Int8QuantParams> int8;
  // A scale without weights or bias does not create an int8 table.
  if (!s.int8Weight.empty() || !s.int8Bias.empty()) {
    auto w = s.int8Weight.empty() ? flatbuffers::Offset<flatbuffers::Vector<int8_t>>() : fbb.CreateVector(s.int8Weight);
    auto b = s.int8Bias.empty() ? flatbuffers::Offset<flatbuffers::Vector<int32_t>>() : fbb.CreateVector(s.int8Bias);
    auto sc = s.int8Scale.empty() ? flatbuffers::Offset<flatbuffers::Vector<float>>() : fbb.CreateVector(s.int8Scale);
    Int8QuantParamsBuilder ib(fbb);
    if (!s.int8Weight.empty()) ib.add_weight(w);
    if (!s.int8Bias.empty()) ib.add_bias(b);
    if (!s.int8Scale.empty()) ib.add_scale(sc);
    int8 = ib.Finish();
  }
  fbb.Finish(CreateConvParams(fbb, common, weight, bias, quant, int8));
  return {fbb.Release()};
}

TEST(ConvWeights, ResolveFloatWeights) {
  std::shared_ptr<DecodedWeights> holder;
  const float* w = nullptr;
  // Starts at a value no result can have, so a count that was not written would show.
  int count = -1;
  ConvDesc plain;
  plain.weight = {1, 2, 3};
  auto p = makeConv(plain);
  ConvolutionCommon::resolveFloatWeights(holder, p.get(), w, count);
  EXPECT_EQ(count, 3);
  // Plain weights are not copied: the pointer leads into the model table, which must outlive its
  // use.
  EXPECT_EQ(w, p.get()->weight()->data());

  ConvDesc quant = plain;
  quant.withQuant = true;
  // The table now has both plain and quantized weights, and the quantized ones must win: 2 * 0.5 =
  // 1 and 4 * 0.5 = 2.
  quant.quant = {raw({2, 4}), {0.5f}, 4, 1.0f};
  auto q = makeConv(quant);
  ConvolutionCommon::resolveFloatWeights(holder, q.get(), w, count);
  ASSERT_EQ(count, 2);
  // Decoded weights belong to the holder, so w is valid only as long as the holder keeps this
  // decoding.
  EXPECT_EQ(w, holder->floatWeights.get());
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_EQ(w[1], 2.0f);

  // int8Ready: the decoding keeps codes, so the plain weights are used.
  quant.quant.int8Ready = true;
  auto r = makeConv(quant);
  ConvolutionCommon::resolveFloatWeights(holder, r.get(), w, count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(w, r.get()->weight()->data());

  // With no weights, the outputs must be reset to null and 0 rather than keep the pointer and
  // count from the previous call.
  ConvDesc nothing;
  auto n = makeConv(nothing);
  ConvolutionCommon::resolveFloatWeights(holder, n.get(), w, count);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(count, 0);
}

// When the int8 table is complete, its bias and scale are copied unchanged into the caller's
// arrays, one entry per output channel.
TEST(ConvWeights, Int8ParametersFromInt8Table) {
  ConvDesc s;
  s.int8Weight = {1, 2, 3, 4};
  s.int8Bias = {7, -7};
  s.int8Scale = {0.5f, 0.25f};
  auto c = makeConv(s);
  std::shared_ptr<DecodedWeights> holder;
  const int8_t* w = nullptr;
  int count = 0;
  float scaleBuf[2] = {0, 0};
  int32_t biasBuf[2] = {0, 0};
  float* scales = scaleBuf;
  int32_t* bias = biasBuf;
  ASSERT_TRUE(ConvolutionCommon::getConvInt8Parameters(c.get(), holder, w, count, scales, bias, 0, 0, 1, 1));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(w[3], 4);
  EXPECT_EQ(biasBuf[1], -7);
  EXPECT_EQ(scaleBuf[1], 0.25f);
}

// Without an int8 table, scale and bias are computed for each channel from alpha, the input and
// output scales and the float bias. The 6 in both formulas is the channel's sum of codes: 1 + 2 +
// 3 and -4 + 0 + 10.
TEST(ConvWeights, Int8ParametersDerivedFromFloatBias) {
  // Two channels of three codes; inputZero 2, outputZero 3; alpha {0.02, 1e-8 -> 1e-6}.
  ConvDesc s;
  s.bias = {1.0f, -0.5f};
  s.withQuant = true;
  // By position: encoding 4, quantScale 0, inputScale 0.5, outputScale 0.25.
  s.quant = {raw({1, 2, 3, -4, 0, 10}), {0.02f, 1e-8f}, 4, 0, 0.5f, 0.25f};
  auto c = makeConv(s);
  std::shared_ptr<DecodedWeights> holder;
  const int8_t* w = nullptr;
  int count = 0;
  float scaleBuf[2];
  int32_t biasBuf[2];
  float* scales = scaleBuf;
  int32_t* bias = biasBuf;
  ASSERT_TRUE(ConvolutionCommon::getConvInt8Parameters(c.get(), holder, w, count, scales, bias, 2, 3, 0, 0));
  EXPECT_EQ(count, 6);
  ASSERT_NE(holder, nullptr);
  // The codes stay owned by the holder, so it has to outlive w.
  EXPECT_FALSE(holder->int8Weights.empty());
  // Channel 0: a = 0.02 * 0.5 = 0.01, scale = 0.04; bias = trunc(1 / 0.01) - 2 * 6 + trunc(3 / 0.04).
  const float a0 = 0.02f * 0.5f, s0 = a0 * (1.0f / 0.25f);
  EXPECT_FLOAT_EQ(scaleBuf[0], 0.04f);
  // The expected value repeats the float operations because truncation can fall on either side of
  // a whole number. The next check ties it to the hand-computed 163 within 1.
  EXPECT_EQ(biasBuf[0], int32_t(1.0f / a0) - 12 + int32_t(3.0f / s0));
  EXPECT_NEAR(biasBuf[0], 100 - 12 + 75, 1);
  // Channel 1: a = 1e-6 * 0.5; bias = trunc(-0.5 / 5e-7) - 2 * 6 + trunc(3 / 2e-6).
  const float a1 = 1e-6f * 0.5f, s1 = a1 * (1.0f / 0.25f);
  EXPECT_EQ(biasBuf[1], int32_t(-0.5f / a1) - 12 + int32_t(3.0f / s1));
  // About 499988. Without the floor of 1e-6 on alpha, both quotients would be a hundred times
  // larger.
  EXPECT_NEAR(double(biasBuf[1]), -1e6 - 12 + 1.5e6, 2);
}

TEST(ConvWeights, Int8ParametersRefusals) {
  std::shared_ptr<DecodedWeights> holder;
  const int8_t* w = nullptr;
  int count = 0;
  // The arrays start at 9 so that the loop at the end can tell whether a refused call wrote to
  // them.
  float scaleBuf[4] = {9, 9, 9, 9};
  int32_t biasBuf[4] = {9, 9, 9, 9};
  float* scales = scaleBuf;
  int32_t* bias = biasBuf;
  log_clear();
  ConvDesc none;
  EXPECT_FALSE(ConvolutionCommon::getConvInt8Parameters(makeConv(none).get(), holder, w, count, scales, bias, 0, 0, 1, 1));
  EXPECT_TRUE(log_contains("HNQJNI", "ConvolutionCommon::getConvInt8Parameters: No weight data!"));
  // Weights alone are not enough: the bias and scale must come from the int8 table or be derivable
  // from a float bias.
  ConvDesc noBias;
  noBias.int8Weight = {1, 2};
  EXPECT_FALSE(ConvolutionCommon::getConvInt8Parameters(makeConv(noBias).get(), holder, w, count, scales, bias, 0, 0, 1, 1));
  EXPECT_TRUE(log_contains("HNQJNI", "ConvolutionCommon::getConvInt8Parameters: No bias & scale data!"));
  // Output count 0 (absent) or vectors shorter than it: refused, buffers untouched.
  ConvDesc zero;
  zero.outputCount = 0;
  zero.int8Weight = {1, 2};
  zero.int8Bias = {1};
  zero.int8Scale = {1};
  EXPECT_FALSE(ConvolutionCommon::getConvInt8Parameters(makeConv(zero).get(), holder, w, count, scales, bias, 0, 0, 1, 1));
  // Four outputs need four entries, but the int8 vectors have two and the float bias one, so
  // neither source can fill the arrays.
  ConvDesc shortVectors;
  shortVectors.outputCount = 4;
  shortVectors.int8Weight = {1, 2, 3, 4};
  shortVectors.int8Bias = {1, 2};
  shortVectors.int8Scale = {1, 2};
  shortVectors.bias = {1};
  EXPECT_FALSE(
      ConvolutionCommon::getConvInt8Parameters(makeConv(shortVectors).get(), holder, w, count, scales, bias, 0, 0, 1, 1));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(scaleBuf[i], 9.0f);
    EXPECT_EQ(biasBuf[i], 9);
  }
}

// Filled by position. Kernel, stride and dilation apply to both axes, while padding and sizes are
// given for each axis. padMode 2 is same padding and 0 takes the explicit values.
struct PadCase {
  const char* name;
  int padMode, kernel, stride, dilate, padX, padY;
  std::vector<int> pads;
  int inW, inH, outW, outH;
  bool nhwc;
  // An extra is the padding still needed at the far end, and a negative amount is reported as 0.
  // SameNegative works out as 0 + 0 + 1 - 4 + 1 = -2 and expects 0.
  int expX, expY, extraX, extraY;  // computePadding, computeFullPadding's extras
  int transX, transY;              // computeTransposedPadding
};

class ConvPadding : public ::testing::TestWithParam<PadCase> {};

TEST_P(ConvPadding, Table) {
  const PadCase& c = GetParam();
  flatbuffers::FlatBufferBuilder fbb;
  // An empty list is left out of the table, so padX and padY decide in the explicit mode.
  auto pads = c.pads.empty() ? flatbuffers::Offset<flatbuffers::Vector<int32_t>>() : fbb.CreateVector(c.pads);
  fbb.Finish(CreateConvCommon(fbb, c.padX, c.padY, c.kernel, c.kernel, c.stride, c.stride, c.dilate, c.dilate,
                              int8_t(c.padMode), 1, 1, 1, false, false, pads));
  auto buffer = fbb.Release();
  const ConvCommon* common = flatbuffers::GetRoot<ConvCommon>(buffer.data());
  // Width and height sit at different axes in the two layouts. SameNCHW and SameNHWC share their
  // numbers to show that the result depends on the sizes alone.
  const DimensionType type = c.nhwc ? DIMENSION_NHWC : DIMENSION_NCHW;
  // Padding is worked out from shapes only, so the tensors need no memory behind them.
  std::unique_ptr<Tensor> in(Tensor::createUnallocated(
      c.nhwc ? std::vector<int>{1, c.inH, c.inW, 1} : std::vector<int>{1, 1, c.inH, c.inW}, kFloat32, type));
  std::unique_ptr<Tensor> out(Tensor::createUnallocated(
      c.nhwc ? std::vector<int>{1, c.outH, c.outW, 1} : std::vector<int>{1, 1, c.outH, c.outW}, kFloat32,
      type));
  EXPECT_EQ(ConvolutionCommon::computePadding(in.get(), out.get(), common), std::make_pair(c.expX, c.expY));
  // The first two values must agree with computePadding, which is why both checks use the same
  // expected fields.
  EXPECT_EQ(ConvolutionCommon::computeFullPadding(in.get(), out.get(), common),
            std::make_tuple(c.expX, c.expY, c.extraX, c.extraY));
  // The transposed form uses the same tensors with the roles swapped: (input - 1) * stride +
  // kernel - output, halved.
  EXPECT_EQ(ConvolutionCommon::computeTransposedPadding(in.get(), out.get(), common),
            std::make_pair(c.transX, c.transY));
}

// The Same cases with padX and padY of 9 show that explicit padding is ignored in that mode.
// Dilation does not enter the transposed result: SameDilated gives (3 * 1 + 3 - 2) / 2 = 2, using
// the plain kernel size of 3. In Pads the first entry is the top and the second the left, so {3,
// 4, 0, 0} is expected as x = 4, y = 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvPadding,
    ::testing::Values(
        // Same padding, width 5 -> 3, stride 2, kernel 3: ((3-1)*2 + 2 + 1 - 5) / 2 = 1; height 7 -> 4: (6+3-7)/2 = 1.
        // Extras: 4 + 2 - 1 - 5 + 1 = 1 (x), 6 + 2 - 1 - 7 + 1 = 1 (y). Transposed: (4*2+3-3)/2 = 4, (6*2+3-4)/2 = 5.
        PadCase{"SameNCHW", 2, 3, 2, 1, 9, 9, {}, 5, 7, 3, 4, false, 1, 1, 1, 1, 4, 5},
        PadCase{"SameNHWC", 2, 3, 2, 1, 9, 9, {}, 5, 7, 3, 4, true, 1, 1, 1, 1, 4, 5},
        // A negative result stays negative (truncation toward zero): (0*1 + 0 + 1 - 4) / 2 = -1.
        PadCase{"SameNegative", 2, 1, 1, 1, 0, 0, {}, 4, 4, 1, 1, false, -1, -1, 0, 0, 1, 1},
        // Dilation 2: (1*1 + 2*2 + 1 - 4) / 2 = 1; extras 1 + 4 - 1 - 4 + 1 = 1.
        PadCase{"SameDilated", 2, 3, 1, 2, 0, 0, {}, 4, 4, 2, 2, false, 1, 1, 1, 1, 2, 2},
        // Explicit fields (extras: 4 + 2 - 2 - 5 + 1 = 0, 4 + 2 - 1 - 5 + 1 = 1); pads {top, left} win when two or more entries; one entry is ignored.
        PadCase{"Fields", 0, 3, 1, 1, 2, 1, {}, 5, 5, 5, 5, false, 2, 1, 0, 1, 2, 1},
        PadCase{"Pads", 0, 3, 1, 1, 2, 1, {3, 4, 0, 0}, 5, 5, 5, 5, false, 4, 3, 0, 0, 4, 3},
        PadCase{"OnePad", 0, 3, 1, 1, 2, 1, {3}, 5, 5, 5, 5, false, 2, 1, 0, 1, 2, 1}),
    [](const ::testing::TestParamInfo<PadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
