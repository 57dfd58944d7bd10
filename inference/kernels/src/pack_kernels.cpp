// The C4 pack family for 1-, 2- and 4-byte elements: one template per
// direction, instantiated per width.
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {

// Lane k of pixel x in block g lands at dst[(g * dstPlane + x) * 4 + k]. off[0] is the distance
// between source channels in elements, and off[1] the distance between destination blocks in
// pixels of four elements. With more than one block, dstPlane must be at least area or the blocks
// overwrite each other.
template <typename T>
void packPlanar(void* dstV, const void* srcV, size_t area, size_t depth, const int32_t* off) {
  T* dst = static_cast<T*>(dstV);
  const T* src = static_cast<const T*>(srcV);
  const size_t groups = depth / 4, rest = depth % 4;
  const size_t srcPlane = size_t(off[0]), dstPlane = size_t(off[1]);
  for (size_t g = 0; g < groups; ++g) {
    T* d = dst + g * dstPlane * 4;
    const T* s = src + 4 * g * srcPlane;
    for (size_t x = 0; x < area; ++x) {
      d[4 * x + 0] = s[x];
      d[4 * x + 1] = s[srcPlane + x];
      d[4 * x + 2] = s[2 * srcPlane + x];
      d[4 * x + 3] = s[3 * srcPlane + x];
    }
  }
  // Leftover channels still fill a whole block, and the lanes past them are written as zero. With
  // depth 6, groups is 1 and rest is 2, so the second block holds channels 4 and 5 followed by two
  // zeros.
  if (rest != 0) {
    T* d = dst + groups * dstPlane * 4;
    const T* s = src + 4 * groups * srcPlane;
    for (size_t x = 0; x < area; ++x) {
      for (size_t k = 0; k < 4; ++k) d[4 * x + k] = k < rest ? s[k * srcPlane + x] : T(0);
    }
  }
}

// Walks channel by channel, so a partial last block needs no special case and its padding lanes
// are never read. Here off[0] counts pixels of four elements between source blocks and off[1]
// counts elements between destination channels, the reverse of packPlanar's units.
template <typename T>
void unpackPlanar(void* dstV, const void* srcV, size_t area, size_t depth, const int32_t* off) {
  T* dst = static_cast<T*>(dstV);
  const T* src = static_cast<const T*>(srcV);
  const size_t srcPlane = size_t(off[0]), dstPlane = size_t(off[1]);
  for (size_t c = 0; c < depth; ++c) {
    // Channel 5 starts in block 1 at lane 1, which is src + srcPlane * 4 + 1; each later pixel is
    // four elements on.
    const T* s = src + (c / 4) * srcPlane * 4 + c % 4;
    T* d = dst + c * dstPlane;
    for (size_t x = 0; x < area; ++x) d[x] = s[4 * x];
  }
}

// Source pixels lie back to back, channels elements apart, so off[0] is not read; only the block
// distance off[1] matters.
template <typename T>
void packInterleaved(void* dstV, const void* srcV, size_t area, size_t channels,
                     const int32_t* off) {
  T* dst = static_cast<T*>(dstV);
  const T* src = static_cast<const T*>(srcV);
  const size_t groups = channels / 4, rest = channels % 4;
  const size_t dstPlane = size_t(off[1]);
  for (size_t i = 0; i < area; ++i) {
    const T* s = src + i * channels;
    for (size_t g = 0; g < groups; ++g) std::memcpy(dst + (i + dstPlane * g) * 4, s + 4 * g, 4 * sizeof(T));
    if (rest != 0) {
      T* d = dst + (i + dstPlane * groups) * 4;
      for (size_t k = 0; k < 4; ++k) d[k] = k < rest ? s[4 * groups + k] : T(0);
    }
  }
}

// The inverse of packInterleaved: destination pixels are dense, so only off[0], the source block
// distance in pixels, is used.
template <typename T>
void unpackInterleaved(void* dstV, const void* srcV, size_t area, size_t channels,
                       const int32_t* off) {
  T* dst = static_cast<T*>(dstV);
  const T* src = static_cast<const T*>(srcV);
  const size_t srcPlane = size_t(off[0]);
  for (size_t i = 0; i < area; ++i) {
    T* d = dst + i * channels;
    for (size_t c = 0; c < channels; ++c) d[c] = src[(i + srcPlane * (c / 4)) * 4 + c % 4];
  }
}

}  // namespace

// The widths share one calling form, with counts and offsets in elements or pixels rather than
// bytes, so the same off values suit every width.
#define HNQ_PACK_WIDTH(Suffix, T)                                                              \
  void packToNC4HW4##Suffix(void* d, const void* s, size_t a, size_t n, const int32_t* o) {    \
    packPlanar<T>(d, s, a, n, o);                                                              \
  }                                                                                            \
  void unpackFromNC4HW4##Suffix(void* d, const void* s, size_t a, size_t n, const int32_t* o) { \
    unpackPlanar<T>(d, s, a, n, o);                                                            \
  }                                                                                            \
  void packNHWCToNC4HW4##Suffix(void* d, const void* s, size_t a, size_t n, const int32_t* o) { \
    packInterleaved<T>(d, s, a, n, o);                                                         \
  }                                                                                            \
  void unpackNC4HW4ToNHWC##Suffix(void* d, const void* s, size_t a, size_t n, const int32_t* o) { \
    unpackInterleaved<T>(d, s, a, n, o);                                                       \
  }

// Unsigned types serve purely as carriers of 8, 16 or 32 bits: values are copied without
// arithmetic, so signed or float data keeps its bits. The empty suffix gives the 4-byte functions
// their plain names.
HNQ_PACK_WIDTH(Int8, uint8_t)
HNQ_PACK_WIDTH(Int16, uint16_t)
HNQ_PACK_WIDTH(, uint32_t)
#undef HNQ_PACK_WIDTH

void unpackFromNC4HW4Strided(void* dst, const void* src, size_t area, size_t depth, int32_t offset) {
  // One offset serves as both the source block distance in pixels and the destination channel
  // distance in elements.
  const int32_t off[2] = {offset, offset};
  unpackFromNC4HW4(dst, src, area, depth, off);
}

}  // namespace hnq
