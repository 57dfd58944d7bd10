/*
 * Moves tensor contents between the NCHW, NHWC and NC4HW4 layouts without changing element values.
 * The tensor-level entry copies bytes directly when the layouts agree or there are fewer than two
 * dimensions; otherwise it reduces the source shape to batch, area and channel and passes raw
 * pointers on. The pointer-level step transposes between the two unpacked layouts itself and hands
 * work on the packed one to kernels from the table. Callers can split a conversion by giving each
 * call its own part index and the same part count.
 */
#include "hnq_cpu/tensor_converter.h"

#include <android/log.h>

#include <algorithm>
#include <cstring>

#include "hnq_core/utils.h"

namespace hnq {

namespace {

const char* formatName(int f) {
  static const char* const kNames[] = {"NCHW", "NHWC", "NC4HW4", "NHWC4", "UNKNOWN"};
  return f >= 0 && f <= 4 ? kNames[f] : "";
}

// Element c of pixel p moves from p * channel + c to c * area + p within its batch. With 3
// channels and an area of 4, channel 2 of pixel 1 goes from index 5 to index 9. The buffers must
// not overlap, since elements are written before others are read.
template <typename T>
void transposeToPlanar(const T* src, T* dst, int batch, int channel, int area) {
  for (int b = 0; b < batch; ++b) {
    const T* s = src + size_t(b) * area * channel;
    T* d = dst + size_t(b) * area * channel;
    for (int c = 0; c < channel; ++c)
      for (int p = 0; p < area; ++p) d[size_t(c) * area + p] = s[size_t(p) * channel + c];
  }
}

template <typename T>
void transposeToInterleaved(const T* src, T* dst, int batch, int channel, int area) {
  for (int b = 0; b < batch; ++b) {
    const T* s = src + size_t(b) * area * channel;
    T* d = dst + size_t(b) * area * channel;
    for (int p = 0; p < area; ++p)
      for (int c = 0; c < channel; ++c) d[size_t(p) * channel + c] = s[size_t(c) * area + p];
  }
}

}  // namespace

// The unsigned types only carry bits of the right width, so floats and signed values pass through
// unchanged. A width other than 4, 2 or 1 leaves the destination untouched.
void nhwcToNchw(const void* source, void* destination, int batch, int channel, int area, int e) {
  switch (e) {
    case 4: transposeToPlanar(static_cast<const uint32_t*>(source), static_cast<uint32_t*>(destination), batch, channel, area); break;
    case 2: transposeToPlanar(static_cast<const uint16_t*>(source), static_cast<uint16_t*>(destination), batch, channel, area); break;
    case 1: transposeToPlanar(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), batch, channel, area); break;
    default: break;
  }
}

void nchwToNhwc(const void* source, void* destination, int batch, int channel, int area, int e) {
  switch (e) {
    case 4: transposeToInterleaved(static_cast<const uint32_t*>(source), static_cast<uint32_t*>(destination), batch, channel, area); break;
    case 2: transposeToInterleaved(static_cast<const uint16_t*>(source), static_cast<uint16_t*>(destination), batch, channel, area); break;
    case 1: transposeToInterleaved(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), batch, channel, area); break;
    default: break;
  }
}

// Everything that is neither batch nor channel is multiplied into area: NCHW {2, 3, 5, 7} and NHWC
// {2, 5, 7, 3} both give batch 2, channel 3, area 35. With two dimensions area stays 1.
TensorSplit CPUTensorConver::splitDims(const Tensor* tensor, DataFormat format) {
  TensorSplit s{1, 1, 1};
  const int n = tensor->dimensionCount;
  s.batch = n > 0 ? tensor->dims[0].extent : 1;
  if (format == DataFormat_NCHW || format == DataFormat_NC4HW4) {
    s.channel = n > 1 ? tensor->dims[1].extent : 1;
    for (int i = 2; i < n; ++i) s.area *= tensor->dims[i].extent;
  } else {
    s.channel = n > 0 ? tensor->dims[n - 1].extent : 1;
    for (int i = 1; i < n - 1; ++i) s.area *= tensor->dims[i].extent;
  }
  return s;
}

int CPUTensorConver::elementBytes(const Tensor* tensor, const CoreKernelTable* table) {
  if (table == nullptr) table = getCoreKernelTable();
  const TensorDescription* d = getTensorDescription(tensor);
  // The quantised type wins over the declared one, so such a tensor counts one byte per element
  // even if declared as float.
  if (d->quant && d->quantDataType == 6) return 1;
  // The width of a 32-bit float tensor comes from the table, because its kernels decide how floats
  // are held in memory.
  return tensor->type.code == 2 && tensor->type.bits == 32 ? table->floatBytes : tensor->type.bytes();
}

int CPUTensorConver::convert(const Tensor* source, const Tensor* destination,
                             const CoreKernelTable* table, int partIndex, int partCount) {
  if (table == nullptr) table = getCoreKernelTable();
  const TensorDescription* sd = getTensorDescription(source);
  const TensorDescription* dd = getTensorDescription(destination);
  const int e = elementBytes(source, table);
  const DataFormat sf = sd->format, df = dd->format;
  // Two UNKNOWN tensors also match here and are copied; the UNKNOWN check further down only sees
  // differing formats.
  if (sf == df || source->dimensionCount < 2) {
    // The bytes each tensor holds (packed channels included); a source that
    // holds more than the destination (another shape, element size or
    // packing) is refused instead of written past the destination's end.
    const auto heldBytes = [](const Tensor* t, DataFormat f, int elementBytes) {
      int64_t count = 1;
      for (int i = 0; i < t->dimensionCount; ++i) {
        int64_t extent = t->dims[i].extent;
        // Channels are stored in groups of four, so 6 channels occupy the room of 8.
        if (i == 1 && f == DataFormat_NC4HW4) extent = (extent + 3) / 4 * 4;
        // The -1 leads to refusal on either side: as the source size it is negative, as the room
        // it is below any valid size.
        if (extent < 0) return int64_t(-1);
        count = std::min<int64_t>(count * extent, int64_t(1) << 40);
      }
      return count * elementBytes;
    };
    const int de = elementBytes(destination, table);
    const int64_t bytes = heldBytes(source, sf, e), room = heldBytes(destination, df, de);
    if (bytes < 0 || bytes > room) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Copy of %lld bytes into a tensor of %lld refused\n",
                          (long long)bytes, (long long)room);
      return 5;
    }
    std::memcpy(destination->host, source->host, size_t(bytes));
    return 0;
  }
  if (sf == DataFormat_UNKNOWN || df == DataFormat_UNKNOWN) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "unknown data format!\nsrc: %s, dst: %s\n",
                        formatName(sf), formatName(df));
    return 5;
  }
  // Shape and element width both come from the source, so the destination must have room for the
  // same elements in its own layout.
  const TensorSplit s = splitDims(source, sf);
  const int code = convertData(source->host, destination->host, sf, df, s.batch, s.area, s.channel,
                               e, table, partIndex, partCount);
  if (code != 0) __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error in CPUTensorConver\n");
  return code;
}

int CPUTensorConver::convertData(const uint8_t* source, uint8_t* destination, DataFormat sf,
                                 DataFormat df, int batch, int area, int channel, int e,
                                 const CoreKernelTable* table, int t, int T) {
  if (table == nullptr) table = getCoreKernelTable();
  // Keeps the divisions by T below valid.
  if (T < 1) T = 1;
  if (sf == df) {
    // This copy and the two transposes are not divided: part 0 does everything and the other parts
    // return at once.
    if (t == 0) std::memcpy(destination, source, size_t(e) * channel * batch * area);
    return 0;
  }
  if (sf == DataFormat_NHWC && df == DataFormat_NCHW) {
    if (t == 0) nhwcToNchw(source, destination, batch, channel, area, e);
    return 0;
  }
  if (sf == DataFormat_NCHW && df == DataFormat_NHWC) {
    if (t == 0) nchwToNhwc(source, destination, batch, channel, area, e);
    return 0;
  }
  const bool unpacking = sf == DataFormat_NC4HW4;
  const bool packing = df == DataFormat_NC4HW4;
  if (!unpacking && !packing) return 0;
  // The packed side's opposite decides interleaved or planar kernels; NHWC4
  // facing NC4HW4 counts as planar.
  const DataFormat other = unpacking ? df : sf;
  PackKernel planar = nullptr, interleaved = nullptr;
  // Tested first, so two-byte elements use the float kernels when the table's floats are two bytes
  // wide. A width that matches no branch leaves both pointers null and ends in code 2.
  if (e == table->floatBytes) {
    planar = unpacking ? table->unpackFromNC4HW4 : table->packToNC4HW4;
    interleaved = unpacking ? table->unpackNC4HW4ToNHWC : table->packNHWCToNC4HW4;
  } else if (e == 2) {
    planar = unpacking ? table->unpackFromNC4HW4Int16 : table->packToNC4HW4Int16;
    interleaved = unpacking ? table->unpackNC4HW4ToNHWCInt16 : table->packNHWCToNC4HW4Int16;
  } else if (e == 1) {
    planar = unpacking ? table->unpackFromNC4HW4Int8 : table->packToNC4HW4Int8;
    interleaved = unpacking ? table->unpackNC4HW4ToNHWCInt8 : table->packNHWCToNC4HW4Int8;
  }
  const size_t E = size_t(e);
  // With one pixel per batch, planar and interleaved data have the same order, so the interleaved
  // kernels serve both and the batches can be divided like pixels.
  if (other == DataFormat_NHWC || area == 1) {
    if (interleaved == nullptr) return 2;
    const int pixels = batch * area;
    // Rounded up so the parts cover everything: 5 pixels over 4 parts give chunks of 2, hence 0-1,
    // 2-3, 4 and nothing for the last part.
    const int chunk = (pixels + T - 1) / T;
    const int v = t * chunk;
    const int u = pixels < v + chunk ? pixels : v + chunk;
    if (u <= v) return 0;
    const int32_t off[2] = {pixels, pixels};
    if (unpacking) {
      interleaved(destination + size_t(v) * E * channel, source + size_t(v) * E * 4, size_t(u - v),
                  size_t(channel), off);
    } else {
      interleaved(destination + size_t(v) * E * 4, source + size_t(v) * E * channel, size_t(u - v),
                  size_t(channel), off);
    }
    return 0;
  }
  if (planar == nullptr) return 2;
  if (batch > 1) {
    const int chunk = (batch + T - 1) / T;
    const int s = t * chunk;
    const int end = batch < s + chunk ? batch : s + chunk;
    for (int b = s; b < end; ++b) {
      if (unpacking) {
        // In the packed layout a group of four channels spans all batches before the next group
        // starts, so its planes lie batch * area apart, while planar ones lie area apart. The
        // source step comes first, hence the swapped order when packing.
        const int32_t off[2] = {batch * area, area};
        planar(destination + size_t(b) * channel * area * E, source + size_t(b) * area * E * 4,
               size_t(area), size_t(channel), off);
      } else {
        const int32_t off[2] = {area, batch * area};
        planar(destination + size_t(b) * area * E * 4, source + size_t(b) * channel * area * E,
               size_t(area), size_t(channel), off);
      }
    }
    return 0;
  }
  // A single batch is divided by pixels instead. The steps stay at the full area although fewer
  // pixels are handled: with area 10 and 4 parts, part 1 takes pixels 3 to 5 of each plane, and
  // the planes are still 10 apart.
  const int chunk = (area + T - 1) / T;
  const int o = t * chunk;
  const int m = area < o + chunk ? area : o + chunk;
  if (m <= o) return 0;
  const int32_t off[2] = {area, area};
  if (unpacking) {
    planar(destination + size_t(o) * E, source + size_t(o) * E * 4, size_t(m - o), size_t(channel), off);
  } else {
    planar(destination + size_t(o) * E * 4, source + size_t(o) * E, size_t(m - o), size_t(channel), off);
  }
  return 0;
}

}  // namespace hnq
