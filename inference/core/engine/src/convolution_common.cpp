/*
 * Decodes the stored weights of a convolution to int8 codes or floats, prepares per-channel scales
 * and biases for int8 execution, and works out paddings. The decoders read a byte buffer through a
 * length-checked cursor and report failure by leaving the code storage empty, which
 * decodeQuantizedWeights turns into a null result. Both resolveFloatWeights and
 * getConvInt8Parameters build on that function and return pointers into the holder, so the holder
 * must live as long as the weights are used. The padding functions depend only on tensor extents
 * and the layer's common parameters.
 */
#include "hnq_core/convolution_common.h"

#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "orvia_common/half_float.h"

namespace hnq {
namespace {

constexpr int kLogInfo = ANDROID_LOG_INFO;    // level 4
constexpr int kLogError = ANDROID_LOG_ERROR;  // level 6

// Reads a little-endian integer of N bytes.
template <typename T>
T readLittle(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  return static_cast<T>(v);
}

// Finds the smallest width that can index k entries, but at least 1: k = 5 gives 3 bits, k = 256
// gives 8, and k = 1 still takes 1.
int bitsForCodebook(int k) {
  int bits = 0;
  while ((1 << bits) < k) ++bits;
  return std::max(1, bits);
}

// Rounds up to whole bytes: 10 values of 3 bits are 30 bits and take 4 bytes.
int64_t packedBytes(int64_t count, int bits) { return (count * bits + 7) / 8; }

// Truncates toward zero; values outside int32 saturate, NaN gives 0.
int32_t truncToInt32(float v) {
  if (std::isnan(v)) return 0;
  // The range is tested before the cast because converting an out-of-range float to an integer is
  // undefined in C++. As a float this constant is 2147483648, so the test catches exactly the
  // first value that does not fit.
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// A bounded reader over the weight buffer: every read checks the remaining length.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool has(int64_t bytes) const { return bytes >= 0 && end - p >= bytes; }
};

// Reads the shape header; false when the buffer is too short or the header refused.
bool readShape(Cursor& c, uint16_t* dims, int& d, int64_t& n) {
  if (!c.has(1)) return false;
  const int declared = c.p[0];
  // A declared count of 5 or more skips the length check, since readQuantShape then reads only the
  // count byte and refuses the header.
  if (declared < 5 && !c.has(1 + 2 * int64_t(declared))) return false;
  d = readQuantShape(c.p, dims);
  if (d < 1) return false;
  n = 1;
  for (int i = 0; i < d; ++i) n *= dims[i];
  return n <= std::numeric_limits<int32_t>::max();
}

// The buffer holds the shape header, one byte for the codebook size, the codebook itself, and then
// one packed index per weight. The cursor is passed by value, so the caller's position does not
// move.
bool decodeCodebook(Cursor c, AlignedStorage<int8_t>& codes) {
  uint16_t dims[4] = {0, 0, 0, 0};
  int d = 0;
  int64_t n = 0;
  if (!readShape(c, dims, d, n) || !c.has(1)) return false;
  // One byte cannot express 256, so 0 stands for it.
  const int k = c.p[0] == 0 ? 256 : c.p[0];
  c.p += 1;
  if (!c.has(k)) return false;
  std::vector<int8_t> book(reinterpret_cast<const int8_t*>(c.p), reinterpret_cast<const int8_t*>(c.p) + k);
  // Indices refer to the codes in ascending order, not in stored order: with 5, -3, 0 in the
  // buffer, index 0 means -3.
  std::sort(book.begin(), book.end());
  c.p += k;
  const int bits = bitsForCodebook(k);
  if (!c.has(packedBytes(n, bits))) return false;
  std::vector<uint8_t> indices(static_cast<size_t>(n));
  unpackBitIndices(c.p, indices.data(), n, bits);
  codes.reset(int32_t(n));
  if (codes.empty()) return false;
  for (int64_t i = 0; i < n; ++i) {
    // When k is not a power of two the packed width can express indices past the codebook: k = 5
    // uses 3 bits, so 5 to 7 must be refused. The storage is emptied to mark the failure.
    if (indices[i] >= k) {
      __android_log_print(kLogInfo, kEngineLogTag, "iNeedBits is %u\nRead quan weights error with idx:%d\n",
                          unsigned(bits), int(indices[i]));
      codes.reset(0);
      return false;
    }
    codes.get()[i] = book[indices[i]];
  }
  return true;
}

// Only m weights are stored, each as a step from the previous position and a codebook index; the
// rest get a fill code. The order in the buffer is shape, m, step width, packed steps, codebook
// size, codebook, packed indices.
bool decodeSparse(Cursor c, const QuantWeights* table, AlignedStorage<int8_t>& codes) {
  uint16_t dims[4] = {0, 0, 0, 0};
  int d = 0;
  int64_t n = 0;
  if (!readShape(c, dims, d, n) || !c.has(5)) return false;
  const int32_t m = readLittle<int32_t>(c.p);
  const int stepBits = c.p[4];
  c.p += 5;
  // Widths above 8 are refused because unpackBitIndices writes one byte per value.
  if (m < 0 || stepBits < 1 || stepBits > 8 || !c.has(packedBytes(m, stepBits))) return false;
  std::vector<uint8_t> steps(static_cast<size_t>(m));
  unpackBitIndices(c.p, steps.data(), m, stepBits);
  c.p += packedBytes(m, stepBits);
  if (!c.has(1)) return false;
  const int k = c.p[0] == 0 ? 256 : c.p[0];
  c.p += 1;
  if (!c.has(k)) return false;
  std::vector<int8_t> book(reinterpret_cast<const int8_t*>(c.p), reinterpret_cast<const int8_t*>(c.p) + k);
  std::sort(book.begin(), book.end());
  book.erase(std::unique(book.begin(), book.end()), book.end());
  c.p += k;
  // The width follows the stored size k, not the size after duplicates were removed. With k = 5
  // and one duplicate, 4 codes remain but each index still takes 3 bits, so changing this would
  // misread the stream.
  const int bits = bitsForCodebook(k);
  if (!c.has(packedBytes(m, bits))) return false;
  std::vector<uint8_t> indices(static_cast<size_t>(m));
  unpackBitIndices(c.p, indices.data(), m, bits);

  codes.reset(int32_t(n));
  if (codes.empty()) return false;
  int8_t* out = codes.get();
  std::memset(out, 0, size_t(n));
  const auto* alpha = table->alpha();
  const int channels = dims[0];
  // The fill needs a minimum and a scale for each channel; with an alpha of another length the
  // unstored weights keep code 0.
  if (alpha != nullptr && channels > 0 && int64_t(alpha->size()) == 2 * int64_t(channels)) {
    // Unstored weights hold the code of the real value 0 of their channel.
    const int64_t per = n / channels;
    for (int ch = 0; ch < channels; ++ch) {
      int8_t fill = -128;
      const float minimum = alpha->Get(2 * ch), scale = alpha->Get(2 * ch + 1);
      if (scale > 1e-6f) {
        // Inverts the decoding (code + 128) * scale + minimum for a result of 0. A minimum of -1
        // and a scale of 0.01 give 100 - 128 = -28, and -28 decodes to 100 * 0.01 - 1 = 0.
        const double v = std::round(double(-minimum / scale)) - 128.0;
        fill = int8_t(std::clamp(v, -128.0, 127.0));
      }
      std::memset(out + ch * per, fill, size_t(per));
    }
  }
  int64_t position = 0;
  for (int32_t j = 0; j < m; ++j) {
    // Steps add up from 0, so steps 2, 3, 1 write to positions 2, 5 and 6. The bound is tested
    // before the write, since a damaged stream may run past n.
    position += steps[j];
    if (indices[j] >= book.size() || position >= n) {
      __android_log_print(kLogError, kEngineLogTag, "Read quan weights error with idx:%d\n", int(indices[j]));
      codes.reset(0);
      return false;
    }
    out[position] = book[indices[j]];
  }
  return true;
}

}  // namespace

// Moves the caller's cursor past the header, or past the count byte alone when the shape is
// refused. It checks no length itself, so the caller must have made sure that the bytes exist.
int readQuantShape(const uint8_t*& cursor, uint16_t* dims) {
  const int d = cursor[0];
  cursor += 1;
  if (d >= 5) {
    std::printf("Read shape error!\n");
    return 0;
  }
  for (int i = 0; i < d; ++i) dims[i] = readLittle<uint16_t>(cursor + 2 * i);
  cursor += 2 * d;
  return d;
}

// Values are packed from the highest bit down with no padding between them, and bits must lie
// between 1 and 8.
void unpackBitIndices(const uint8_t* packed, uint8_t* out, int64_t count, int bits) {
  uint64_t bitPosition = 0;
  const unsigned mask = (1u << bits) - 1u;
  for (int64_t i = 0; i < count; ++i, bitPosition += bits) {
    const uint64_t byte = bitPosition >> 3;
    const unsigned offset = unsigned(bitPosition & 7);
    // Two bytes always hold a value of at most 8 bits; the second one is read
    // only when the value crosses into it.
    unsigned window = unsigned(packed[byte]) << 8;
    if (offset + bits > 8) window |= packed[byte + 1];
    // Brings the value to the low end of the 16-bit window. For bits = 3 and i = 2 the value
    // starts at bit 6, crosses into the second byte, and is shifted right by 16 - 6 - 3 = 7.
    out[i] = uint8_t((window >> (16 - offset - bits)) & mask);
  }
}

// Type 1 is a dense codebook, 2 a sparse one, 3 half floats and 4 plain int8 codes; another type
// yields no codes and so a null result. Type 3 returns floats whatever the flags say. For the
// others keepInt8 wins over forceFloat, and forceFloat wins over the table's int8Ready.
std::shared_ptr<DecodedWeights> ConvolutionCommon::decodeQuantizedWeights(const QuantWeights* table,
                                                                          bool forceFloat, bool keepInt8) {
  if (table == nullptr) return nullptr;
  auto result = std::make_shared<DecodedWeights>();
  const auto* buffer = table->buffer();
  Cursor cursor{nullptr, nullptr};
  if (buffer != nullptr) {
    cursor.p = reinterpret_cast<const uint8_t*>(buffer->data());
    cursor.end = cursor.p + buffer->size();
  }
  const int encoding = table->type();
  switch (encoding) {
    case 1:
      if (buffer != nullptr) decodeCodebook(cursor, result->int8Weights);
      break;
    case 2:
      if (buffer != nullptr) decodeSparse(cursor, table, result->int8Weights);
      break;
    case 3: {
      const int32_t count = buffer == nullptr ? 0 : int32_t(buffer->size() / 2);
      result->floatWeights.reset(count);
      if (result->floatWeights.empty()) {
        __android_log_print(kLogInfo, kEngineLogTag, "Alloc memory error for extract fp16 back to float\n");
        return nullptr;
      }
      for (int32_t i = 0; i < count; ++i)
        result->floatWeights.get()[i] = orvia::half_to_float(readLittle<uint16_t>(cursor.p + 2 * i));
      result->source = table;
      return result;
    }
    case 4:
      if (buffer != nullptr) {
        result->int8Weights.reset(int32_t(buffer->size()));
        if (!result->int8Weights.empty()) std::memcpy(result->int8Weights.get(), buffer->data(), buffer->size());
      }
      break;
    default:
      break;
  }
  if (result->int8Weights.empty()) {
    __android_log_print(kLogInfo, kEngineLogTag, "Alloc memory error for extract qorb int8\n");
    return nullptr;
  }
  result->source = table;
  const auto* alpha = table->alpha();
  const int32_t a = alpha == nullptr ? 0 : int32_t(alpha->size());
  if (a > 0) {
    result->alpha.reset(a);
    if (result->alpha.empty()) {
      __android_log_print(kLogInfo, kEngineLogTag, "Alloc memory error for extract qorb int8\n");
      return nullptr;
    }
    for (int32_t i = 0; i < a; ++i) result->alpha.get()[i] = alpha->Get(i);
  }
  // Codes are returned together with alpha, because the caller still needs the scales to interpret
  // them.
  if (keepInt8 || (table->int8Ready() && !forceFloat)) return result;

  const int32_t n = result->int8Weights.count();
  result->floatWeights.reset(n);
  if (result->floatWeights.empty()) {
    __android_log_print(kLogInfo, kEngineLogTag, "Alloc memory error for extract qorb int8/ Back to float\n");
    return nullptr;
  }
  float* w = result->floatWeights.get();
  // Weights no channel scale covers (an empty alpha, or a remainder) are zero.
  std::memset(w, 0, size_t(n) * sizeof(float));
  // Plain int8 codes with no zero point and a scale near 0 count as having no global scale. The
  // gain becomes 1, as multiplying by the stored scale would wipe out the weights, and alpha is
  // read as pairs.
  const bool unit = encoding == 4 && table->zeroPoint() == 0 && std::fabs(table->quantScale()) < 1e-6f;
  const float gain = unit ? 1.0f : table->quantScale();
  const bool pairs = unit || table->pairedAlpha() != 0;
  const int32_t channels = pairs ? a / 2 : a;
  if (channels >= 1) {
    const int32_t per = n / channels;
    const int8_t* q = result->int8Weights.get();
    const float* al = result->alpha.get();
    // Here alpha holds a minimum and a scale for each channel; in the other branch it holds one
    // scale per channel and no offset.
    if (a == 2 * channels) {
      // A zero point of 0 means the default of -128, so the lowest code maps to the channel
      // minimum. Code -28 with minimum -1 and scale 0.01 gives (-28 + 128) * 0.01 - 1 = 0.
      const float zero = table->zeroPoint() != 0 ? float(table->zeroPoint()) : -128.0f;
      for (int32_t c = 0; c < channels; ++c)
        for (int32_t j = 0; j < per; ++j)
          w[c * per + j] = std::fma(float(q[c * per + j]) - zero, al[2 * c + 1], al[2 * c]) * gain;
    } else {
      for (int32_t c = 0; c < channels; ++c) {
        const float s = al[c] * gain;
        for (int32_t j = 0; j < per; ++j) w[c * per + j] = s * float(q[c * per + j]);
      }
    }
  }
  // Once floats exist the codes and scales are dropped, so callers can tell the form of the result
  // by which storage is filled.
  result->int8Weights.reset(0);
  result->alpha.reset(0);
  return result;
}

// Quantized weights come first, and the plain float weights serve when decoding fails or leaves
// int8 codes only. In the first case the pointer leads into the holder, in the second into conv's
// own data.
void ConvolutionCommon::resolveFloatWeights(std::shared_ptr<DecodedWeights>& holder, const ConvParams* conv,
                                            const float*& weights, int& count) {
  weights = nullptr;
  count = 0;
  if (conv == nullptr) return;
  if (conv->quantWeights() != nullptr) {
    holder = decodeQuantizedWeights(conv->quantWeights(), false, false);
    if (holder != nullptr && !holder->floatWeights.empty()) {
      weights = holder->floatWeights.get();
      count = holder->floatWeights.count();
      return;
    }
  }
  if (conv->weight() != nullptr) {
    weights = conv->weight()->data();
    count = int(conv->weight()->size());
  }
}

// The caller supplies scales and bias with room for one entry per output channel. The weight
// pointer and count are set before the scales are found, so they may be filled even when the
// result is false.
bool ConvolutionCommon::getConvInt8Parameters(const ConvParams* conv, std::shared_ptr<DecodedWeights>& holder,
                                              const int8_t*& weights, int& weightCount, float*& scales,
                                              int32_t*& bias, int inputZero, int outputZero, float inputScale,
                                              float outputScale) {
  if (conv == nullptr) return false;
  const int oc = conv->common() == nullptr ? 0 : conv->common()->outputCount();
  const int8_t* w = nullptr;
  int count = 0;
  const Int8QuantParams* int8 = conv->int8Params();
  if (int8 != nullptr && int8->weight() != nullptr) {
    w = int8->weight()->data();
    count = int(int8->weight()->size());
  }
  const QuantWeights* quant = conv->quantWeights();
  if (quant != nullptr && quant->buffer() != nullptr) {
    holder = decodeQuantizedWeights(quant, false, true);
    // A quantized buffer replaces the weights of the int8 parameters completely; if its decoding
    // fails there is no return to them.
    w = nullptr;
    count = 0;
    if (holder != nullptr) {
      w = holder->int8Weights.get();
      count = holder->int8Weights.count();
    }
  }
  if (w == nullptr) {
    __android_log_print(kLogError, kEngineLogTag, "ConvolutionCommon::getConvInt8Parameters: No weight data!");
    return false;
  }
  // A model whose output count is missing, or whose vectors hold fewer than
  // one entry per output channel, cannot give per-channel parameters.
  if (oc <= 0 || count < oc) {
    __android_log_print(kLogError, kEngineLogTag,
                        "ConvolutionCommon::getConvInt8Parameters: output count %d does not fit %d weights", oc,
                        count);
    return false;
  }
  weights = w;
  weightCount = count;
  // Ready-made parameters are copied as they are, and the zero points and scales passed in play no
  // part on this path.
  if (int8 != nullptr && int8->bias() != nullptr && int8->scale() != nullptr && int(int8->bias()->size()) >= oc &&
      int(int8->scale()->size()) >= oc) {
    std::memcpy(bias, int8->bias()->data(), size_t(oc) * sizeof(int32_t));
    std::memcpy(scales, int8->scale()->data(), size_t(oc) * sizeof(float));
    return true;
  }
  const auto* biasFloat = conv->bias();
  const auto* alpha = quant == nullptr ? nullptr : quant->alpha();
  if (biasFloat != nullptr && alpha != nullptr && int(biasFloat->size()) >= oc && int(alpha->size()) >= oc) {
    const int per = count / oc;
    // A scale of 0 from the caller means that the value stored with the weights is used.
    if (inputScale == 0.0f) inputScale = quant->inputScale();
    if (outputScale == 0.0f) outputScale = quant->outputScale();
    const float inverseOutput = 1.0f / outputScale;
    for (int o = 0; o < oc; ++o) {
      int64_t sum = 0;
      for (int j = 0; j < per; ++j) sum += w[o * per + j];
      const int64_t offset = int64_t(inputZero) * sum;
      float a = alpha->Get(o);
      // Keeps the divisions below away from zero; a tiny negative alpha also becomes positive
      // here.
      if (std::fabs(a) < 1e-6f) a = 1e-6f;
      a = a * inputScale;
      scales[o] = a * inverseOutput;
      // The bias absorbs both zero points, so the kernel needs only the sum and one
      // multiplication. With alpha 0.5, input scale 0.5, output scale 1, bias 2, input zero 3,
      // weight sum 10 and output zero 1, the scale is 0.25 and the bias 8 - 30 + 4 = -18.
      const int64_t b = int64_t(truncToInt32(biasFloat->Get(o) / a)) - offset +
                        int64_t(truncToInt32(float(outputZero) / scales[o]));
      bias[o] = int32_t(std::clamp<int64_t>(b, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max()));
    }
    return true;
  }
  __android_log_print(kLogError, kEngineLogTag, "ConvolutionCommon::getConvInt8Parameters: No bias & scale data!");
  return false;
}

namespace {

// Order 1 keeps height and width in extents 2 and 3, after the channels; other orders are read
// with them in extents 1 and 2.
void widthHeight(const Tensor* t, int& width, int& height) {
  if (t->dimensionOrder() == 1) {
    height = t->extent(2);
    width = t->extent(3);
  } else {
    height = t->extent(1);
    width = t->extent(2);
  }
}

}  // namespace

std::pair<int, int> ConvolutionCommon::computePadding(const Tensor* input, const Tensor* output,
                                                      const ConvCommon* common) {
  if (common->padMode() == 2) {
    int inW, inH, outW, outH;
    widthHeight(input, inW, inH);
    widthHeight(output, outW, outH);
    // The span that the kernel covers, minus the input, is the total padding, and half of it goes
    // in front. Input 224, output 112, stride 2 and kernel 3 without dilation need 222 + 2 + 1 -
    // 224 = 1, so the front gets 0.
    const int64_t padX =
        ((int64_t(outW) - 1) * common->strideX() + (int64_t(common->kernelX()) - 1) * common->dilateX() + 1 - inW) / 2;
    const int64_t padY =
        ((int64_t(outH) - 1) * common->strideY() + (int64_t(common->kernelY()) - 1) * common->dilateY() + 1 - inH) / 2;
    return {int(padX), int(padY)};
  }
  int padX = common->padX(), padY = common->padY();
  if (common->pads() != nullptr && common->pads()->size() >= 2) {
    // The list stores the vertical padding first, and when it is long enough it overrides padX and
    // padY.
    padY = common->pads()->Get(0);
    padX = common->pads()->Get(1);
  }
  return {padX, padY};
}

std::tuple<int, int, int, int> ConvolutionCommon::computeFullPadding(const Tensor* input, const Tensor* output,
                                                                     const ConvCommon* common) {
  const auto [padX, padY] = computePadding(input, output, common);
  int inW, inH, outW, outH;
  widthHeight(input, inW, inH);
  widthHeight(output, outW, outH);
  // The end side takes what the front padding left over, never less than 0. In the case of input
  // 224 and output 112 the front is 0 and the end is 222 + 2 - 0 - 224 + 1 = 1.
  const int64_t extraX = std::max<int64_t>(
      0, (int64_t(outW) - 1) * common->strideX() + (int64_t(common->kernelX()) - 1) * common->dilateX() - padX - inW + 1);
  const int64_t extraY = std::max<int64_t>(
      0, (int64_t(outH) - 1) * common->strideY() + (int64_t(common->kernelY()) - 1) * common->dilateY() - padY - inH + 1);
  return {padX, padY, int(extraX), int(extraY)};
}

std::pair<int, int> ConvolutionCommon::computeTransposedPadding(const Tensor* input, const Tensor* output,
                                                                const ConvCommon* common) {
  if (common->padMode() == 2) {
    int inW, inH, outW, outH;
    widthHeight(input, inW, inH);
    widthHeight(output, outW, outH);
    // Input and output swap roles against computePadding: input 112, stride 2, kernel 4 and output
    // 224 give (222 + 4 - 224) / 2 = 1.
    const int64_t padX = ((int64_t(inW) - 1) * common->strideX() + common->kernelX() - outW) / 2;
    const int64_t padY = ((int64_t(inH) - 1) * common->strideY() + common->kernelY() - outH) / 2;
    return {int(padX), int(padY)};
  }
  return computePadding(input, output, common);
}

}  // namespace hnq
