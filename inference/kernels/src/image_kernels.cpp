// Portable per-line pixel kernels of the image-process path. Colour
// arithmetic is integer fixed point (BT.601 luma and colour differences, the
// sRGB D65 to XYZ matrix) except the HSV saturation and hue scale.
#include "hnq_kernels/image_kernels.h"
#include "hnq_kernels/core_kernels_neon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hnq {

// Only the bytes of one pixel in the first plane are counted, so the YUV layouts return 1 for
// their Y plane; yuvImageBytes gives the size with chroma. A format without a case yields 0, which
// a caller has to check before using the result as a pixel size.
int imageFormatBytes(int format) {
  switch (format) {
    case IMAGE_RGBA:
    case IMAGE_BGRA:
      return 4;
    case IMAGE_RGB:
    case IMAGE_BGR:
    case IMAGE_YCrCb:
    case IMAGE_YUV:
    case IMAGE_HSV:
    case IMAGE_XYZ:
    case IMAGE_HSV_FULL:
      return 3;
    case IMAGE_BGR555:
    case IMAGE_BGR565:
      return 2;
    case IMAGE_GRAY:
    case IMAGE_YUV_NV21:
    case IMAGE_YUV_NV12:
    case IMAGE_YUV_I420:
      return 1;
    default:
      return 0;
  }
}

// Chroma sizes round up, so an odd last column or row still has its own chroma sample. For 5 by 3
// pixels, cw is 3 and ch is 2, giving 15 + 2 * 3 * 2 = 27 bytes. The sum is the same for
// interleaved and separate chroma planes.
size_t yuvImageBytes(int iw, int ih) {
  const size_t cw = size_t(iw + 1) / 2, ch = size_t(ih + 1) / 2;
  return size_t(iw) * size_t(ih) + 2 * cw * ch;
}

namespace {

inline uint8_t saturate(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Held inside [lo, hi] in float before any conversion to int (a position
// from data can be huge or NaN; NaN goes to lo).
inline float clampf(float v, float lo, float hi) {
  // The negated comparison is what catches NaN: v < lo would be false for it and NaN would reach
  // the int conversion, which is undefined.
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// Half away from zero, of a value already inside int range.
inline int roundAway(float v) { return int(std::round(v)); }

// Nearest with ties to even, then clamped to [0, max].
inline int roundEvenClamped(float v, int max) {
  // The float clamp leaves one unit of slack at each end, so it only bounds the int conversion and
  // the integer clamp below settles the edges. With max 9, 2.5 gives 2, 3.5 gives 4, and 9.5
  // rounds to 10 and is then held at 9. Ties go to even under the default floating-point rounding
  // mode.
  const float r = std::nearbyint(clampf(v, -1.0f, float(max) + 1.0f));
  return std::min(std::max(int(r), 0), max);
}

// The weights sum to 64, so white gives 255 * 64 >> 6 = 255 and callers can narrow to a byte
// without saturating. The shift truncates.
inline int grayOf(int r, int g, int b) { return (19 * r + 38 * g + 7 * b) >> 6; }

// Luma is scaled by 64 to match the 6-bit chroma factors. Chroma is centred on 128, where all
// three outputs equal y. For y 100, v 228, u 128: red is 13700 >> 6 = 214, green 2700 >> 6 = 42,
// blue 100. Sums can leave the byte range on both sides, hence the saturation.
inline void nv21Pixel(int y, int v, int u, uint8_t* rgb) {
  const int vv = v - 128, uu = u - 128, y64 = y * 64;
  rgb[0] = saturate((y64 + 73 * vv) >> 6);
  rgb[1] = saturate((y64 - 37 * vv - 25 * uu) >> 6);
  rgb[2] = saturate((y64 + 130 * uu) >> 6);
}

// Output size and channel order are template arguments, so their tests are settled at compile time
// rather than per pixel.
template <int kOut, bool kBgr>
void nv21Convert(const uint8_t* src, uint8_t* dst, size_t count) {
  // The chroma must follow directly after the count luma bytes, so src is one line laid out as Y
  // then V,U pairs, not a pointer into a whole image. An odd count still reads a full last pair: 5
  // pixels use 6 chroma bytes.
  const uint8_t* vu = src + count;
  for (size_t k = 0; k < count; ++k) {
    uint8_t rgb[3];
    // Dividing and multiplying by 2 lands on the start of a pair, so pixels 2 and 3 both read
    // vu[2] and vu[3].
    nv21Pixel(src[k], vu[(k / 2) * 2], vu[(k / 2) * 2 + 1], rgb);
    uint8_t* d = dst + k * kOut;
    d[0] = kBgr ? rgb[2] : rgb[0];
    d[1] = rgb[1];
    d[2] = kBgr ? rgb[0] : rgb[2];
    if (kOut == 4) d[3] = 255;
  }
}

// Byte offset of the pixel at the half-away rounded, clamped position.
inline size_t nearestAway(float x, float y, int iw, int ih, int stride, int bpp) {
  // Clamping comes before rounding, so the index cannot pass the last column. Width and height
  // must be at least 1 for the range to hold a pixel.
  const int cx = roundAway(clampf(x, 0.0f, float(iw - 1)));
  const int cy = roundAway(clampf(y, 0.0f, float(ih - 1)));
  return size_t(cy) * size_t(stride) + size_t(cx) * size_t(bpp);
}

void sampleNearestBytes(const uint8_t* src, uint8_t* dst, LinePoints p, size_t count, int iw, int ih, int stride,
                        int bpp) {
  for (size_t k = 0; k < count; ++k) {
    // Each position is computed from k instead of by repeated addition, so float rounding errors
    // do not build up along the line.
    const float x = p.x + float(k) * p.dx, y = p.y + float(k) * p.dy;
    std::memcpy(dst + k * size_t(bpp), src + nearestAway(x, y, iw, ih, stride, bpp), size_t(bpp));
  }
}

// Row copy of count pixels from the rounded, clamped first point; a run
// reaching past the row repeats the row's last pixel.
void sampleNearestPixel(const SamplerArgs& a, int bpp) {
  // The step in points.dx and points.dy is not used: the run always advances one source pixel per
  // output pixel, which is what allows a single memcpy.
  const int cx = roundAway(clampf(a.points.x, 0.0f, float(a.iw - 1)));
  const int cy = roundAway(clampf(a.points.y, 0.0f, float(a.ih - 1)));
  const uint8_t* row = a.src + size_t(cy) * size_t(a.stride);
  uint8_t* d = a.dst + a.offset * size_t(bpp);
  // With iw 10, cx 8 and count 5, two pixels are copied and the loop repeats pixel 9 three times.
  // Since cx is at most iw - 1, at least one pixel is available in the row.
  const size_t inside = std::min(a.count, size_t(a.iw - cx));
  std::memcpy(d, row + size_t(cx) * size_t(bpp), inside * size_t(bpp));
  for (size_t k = inside; k < a.count; ++k)
    std::memcpy(d + k * size_t(bpp), row + size_t(a.iw - 1) * size_t(bpp), size_t(bpp));
}

// The 1- and 4-byte nearest kernels: ties to even, clamped.
template <int kBpp>
void sampleNearestRoundEven(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                            int yMax, int stride) {
  // points holds x, y, dx, dy in that order. xMax and yMax are the last valid indices, not the
  // sizes.
  for (size_t k = 0; k < count; ++k) {
    const int x = roundEvenClamped(points[0] + float(k) * points[2], xMax);
    const int y = roundEvenClamped(points[1] + float(k) * points[3], yMax);
    std::memcpy(dst + k * kBpp, src + size_t(y) * size_t(stride) + size_t(x) * kBpp, kBpp);
  }
}

// Adapter from SamplerArgs, used for the Y plane of the YUV samplers. It calls the portable
// template directly and so does not depend on what samplerKernels returns.
template <int kBpp>
void sampleNearestRoundEven(const SamplerArgs& a) {
  const float points[4] = {a.points.x, a.points.y, a.points.dx, a.points.dy};
  sampleNearestRoundEven<kBpp>(a.src, a.dst + a.offset * kBpp, points, a.count, a.iw - 1, a.ih - 1, a.stride);
}

// The 1- and 4-byte bilinear kernels: lerps along x, then y. One byte
// truncates; four bytes round to nearest even.
template <int kBpp>
void sampleBilinearLerp(const uint8_t* src, uint8_t* d, const float* points, size_t count, int xMaxI, int yMaxI,
                        int stride) {
  const float xMax = float(xMaxI), yMax = float(yMaxI);
  for (size_t k = 0; k < count; ++k) {
    float x = points[0] + float(k) * points[2], y = points[1] + float(k) * points[3];
    if (kBpp == 1) {
      // Clamping the position itself makes the fraction zero beyond an edge, so the edge pixel
      // comes out unchanged.
      x = clampf(x, 0.0f, xMax);
      y = clampf(y, 0.0f, yMax);
    } else {
      // Fractions of the unclamped position; corners clamped each on its own.
      x = clampf(x, -2.0f, xMax + 2.0f);
      // The slack of 2 bounds huge and NaN positions before the int conversions while leaving
      // positions near the edge with their own fraction.
      y = clampf(y, -2.0f, yMax + 2.0f);
    }
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    const float fx = x - fx0, fy = y - fy0;
    // Both taps stay inside the image. At x = -0.25 the fraction is 0.75, but floor and ceil both
    // clamp to column 0, so the blend still returns the edge pixel. At a whole position ceil
    // equals floor, so no neighbour is read past the last column.
    const int x0 = int(clampf(fx0, 0.0f, xMax)), x1 = int(clampf(std::ceil(x), 0.0f, xMax));
    const int y0 = int(clampf(fy0, 0.0f, yMax)), y1 = int(clampf(std::ceil(y), 0.0f, yMax));
    const uint8_t* r0 = src + size_t(y0) * size_t(stride);
    const uint8_t* r1 = src + size_t(y1) * size_t(stride);
    for (int c = 0; c < kBpp; ++c) {
      const float p00 = r0[x0 * kBpp + c], p10 = r0[x1 * kBpp + c];
      const float p01 = r1[x0 * kBpp + c], p11 = r1[x1 * kBpp + c];
      const float top = p00 + (p10 - p00) * fx, bottom = p01 + (p11 - p01) * fx;
      const float v = top + (bottom - top) * fy;
      // The two sizes round differently and must stay so to keep their results: a blend of 11.5
      // gives 11 for one byte and 12 for four.
      d[k * kBpp + c] = kBpp == 1 ? saturate(int(clampf(v, -1.0f, 256.0f))) : saturate(int(std::nearbyint(v)));
    }
  }
}

void swapBytePairs(uint8_t* p, size_t pairs) {
  for (size_t i = 0; i < pairs; ++i) std::swap(p[2 * i], p[2 * i + 1]);
}

// A V,U pair covers two pixels, so chroma takes one byte per luma column and the pixel offset
// serves as a byte offset. Clearing its low bit keeps writes on a pair boundary: offset 7 starts
// at byte 6.
uint8_t* chromaTarget(const SamplerArgs& a) { return a.dst + a.chromaOffset + (a.offset & ~size_t(1)); }

}  // namespace

// dst needs four bytes per source byte and must not start at src: writing the first pixel would
// overwrite grey values not yet read.
void convertGrayToRGBA(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    dst[4 * i] = dst[4 * i + 1] = dst[4 * i + 2] = src[i];
    dst[4 * i + 3] = 255;
  }
}

void convertGrayToRGB(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
}

// The output grows from three to four bytes a pixel, so converting in place would overwrite source
// pixels before they are read.
void convertRGBToRGBA(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    dst[4 * i] = src[3 * i];
    dst[4 * i + 1] = src[3 * i + 1];
    dst[4 * i + 2] = src[3 * i + 2];
    dst[4 * i + 3] = 255;
  }
}

void swapRedBlueC4(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // All four bytes are read before the first write, so src and dst may be the same buffer. The
    // swap is its own inverse and serves both directions between RGBA and BGRA.
    const uint8_t a = src[4 * i], b = src[4 * i + 1], c = src[4 * i + 2], d = src[4 * i + 3];
    dst[4 * i] = c;
    dst[4 * i + 1] = b;
    dst[4 * i + 2] = a;
    dst[4 * i + 3] = d;
  }
}

// Not usable in place: the first write would replace the byte that the third one reads. Alpha is
// dropped.
void convertRGBAToBGR(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    dst[3 * i] = src[4 * i + 2];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i];
  }
}

// Going upwards, each write lands at or before the byte just read, so this also works with dst
// equal to src.
void convertRGBAToRGB(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    dst[3 * i] = src[4 * i];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i + 2];
  }
}

void swapRedBlueC3(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Reading the whole pixel first lets this run in place, as in swapRedBlueC4.
    const uint8_t a = src[3 * i], b = src[3 * i + 1], c = src[3 * i + 2];
    dst[3 * i] = c;
    dst[3 * i + 1] = b;
    dst[3 * i + 2] = a;
  }
}

void convertRGBAToGray(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = uint8_t(grayOf(src[4 * i], src[4 * i + 1], src[4 * i + 2]));
}

// Same weights as the RGBA form, with red taken from byte 2 and blue from byte 0; alpha is
// ignored.
void convertBGRAToGray(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = uint8_t(grayOf(src[4 * i + 2], src[4 * i + 1], src[4 * i]));
}

void convertRGBToGray(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = uint8_t(grayOf(src[3 * i], src[3 * i + 1], src[3 * i + 2]));
}

void convertBGRToGray(const uint8_t* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = uint8_t(grayOf(src[3 * i + 2], src[3 * i + 1], src[3 * i]));
}

void convertNV21ToRGBA(const uint8_t* src, uint8_t* dst, size_t count) { nv21Convert<4, false>(src, dst, count); }
void convertNV21ToRGB(const uint8_t* src, uint8_t* dst, size_t count) { nv21Convert<3, false>(src, dst, count); }
void convertNV21ToBGRA(const uint8_t* src, uint8_t* dst, size_t count) { nv21Convert<4, true>(src, dst, count); }
void convertNV21ToBGR(const uint8_t* src, uint8_t* dst, size_t count) { nv21Convert<3, true>(src, dst, count); }

// The flag bgr says only where red and blue sit in the source. The flag yuv picks both the chroma
// factors and their order: blue difference first when set, red difference first otherwise.
void convertRGBToYUV(const uint8_t* src, uint8_t* dst, size_t count, bool bgr, bool yuv) {
  for (size_t i = 0; i < count; ++i) {
    const int r = src[3 * i + (bgr ? 2 : 0)], g = src[3 * i + 1], b = src[3 * i + (bgr ? 0 : 2)];
    // Factors are in 1/16384 units and 8192 rounds to nearest. The luma factors sum to 16384, so
    // the result stays within 0 to 255.
    dst[3 * i] = uint8_t((4899 * r + 9617 * g + 1868 * b + 8192) >> 14);
    int c1, c2;
    if (yuv) {
      // Each chroma row of factors sums to zero, so a grey pixel gives 0 here and 128 after the
      // offset.
      c1 = (-2412 * r - 4734 * g + 7146 * b + 8192) >> 14;
      c2 = (10076 * r - 8438 * g - 1638 * b + 8192) >> 14;
    } else {
      c1 = (8192 * r - 6860 * g - 1332 * b + 8192) >> 14;
      c2 = (-2765 * r - 5427 * g + 8192 * b + 8192) >> 14;
    }
    // The low 8 bits of the offset value, no saturation.
    dst[3 * i + 1] = uint8_t((c1 + 128) & 0xff);
    // Pure red with yuv set gives c2 = 157, and 157 + 128 = 285 is stored as 29.
    dst[3 * i + 2] = uint8_t((c2 + 128) & 0xff);
  }
}

void convertRGBToXYZ(const uint8_t* src, uint8_t* dst, size_t count, bool bgr) {
  for (size_t i = 0; i < count; ++i) {
    const int r = src[3 * i + (bgr ? 2 : 0)], g = src[3 * i + 1], b = src[3 * i + (bgr ? 0 : 2)];
    // Factors are in 1/4096 units, with 2048 added to round to nearest.
    dst[3 * i] = saturate((1689 * r + 1465 * g + 739 * b + 2048) >> 12);
    dst[3 * i + 1] = saturate((871 * r + 2929 * g + 296 * b + 2048) >> 12);
    // These factors sum to 4459, more than 4096, so white reaches 278 and relies on the saturation
    // to become 255.
    dst[3 * i + 2] = saturate((79 * r + 488 * g + 3892 * b + 2048) >> 12);
  }
}

void convertRGBToHSV(const uint8_t* src, uint8_t* dst, size_t count, bool bgr, bool full) {
  // Hue spans 0 to 179 by default, so that a full circle fits a byte, or 0 to 255 when full is
  // set.
  const int hr = full ? 256 : 180;
  for (size_t i = 0; i < count; ++i) {
    const int r = src[3 * i + (bgr ? 2 : 0)], g = src[3 * i + 1], b = src[3 * i + (bgr ? 0 : 2)];
    const int v = std::max(r, std::max(g, b));
    const int d = v - std::min(r, std::min(g, b));
    // 1044480 is 255 * 4096, so the quotient is the saturation with 12 fraction bits, rounded by
    // the 2048. For v 200 and d 100 it is (522240 + 2048) >> 12 = 128. Black is handled apart to
    // avoid dividing by zero.
    const int s = v == 0 ? 0 : (int(float(d * 1044480) / float(v)) + 2048) >> 12;
    int h = 0;
    if (d != 0) {
      // k is the hue per unit of channel difference with 12 fraction bits, one sixth of the circle
      // being d units. The test for d above keeps grey pixels, whose hue stays 0, away from this
      // division.
      const int k = int(double(float(hr * 4096) / (6.0f * float(d))) + 0.5);
      // The largest channel selects the sector, red winning ties over green and green over blue.
      // Green starts 2 * d and blue 4 * d into the circle; only the red sector can go negative.
      const int num = v == r ? g - b : (v == g ? b - r + 2 * d : r - g + 4 * d);
      const int t = num * k + 2048;
      // A negative hue wraps by one circle. For r 200, g 100, b 150 with hr 180: k is 1229, num is
      // -50, t is -59402, and -15 + 180 gives 165. A negative t shifts to at most -1, so the
      // wrapped hue never reaches hr.
      h = (t >> 12) + (t < 0 ? hr : 0);
    }
    dst[3 * i] = saturate(h);
    dst[3 * i + 1] = saturate(s);
    dst[3 * i + 2] = uint8_t(v);
  }
}

void convertRGBToBGR555(const uint8_t* src, uint8_t* dst, size_t count, bool bgr) {
  for (size_t i = 0; i < count; ++i) {
    const int r = src[3 * i + (bgr ? 2 : 0)], g = src[3 * i + 1], b = src[3 * i + (bgr ? 0 : 2)];
    // Each channel keeps its top 5 bits, with red in the high field and bit 15 left zero.
    const uint16_t v = uint16_t(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
    // memcpy avoids assuming that dst is aligned for 16-bit writes; the two bytes land in the
    // processor's own byte order.
    std::memcpy(dst + 2 * i, &v, 2);
  }
}

void convertRGBToBGR565(const uint8_t* src, uint8_t* dst, size_t count, bool bgr) {
  for (size_t i = 0; i < count; ++i) {
    const int r = src[3 * i + (bgr ? 2 : 0)], g = src[3 * i + 1], b = src[3 * i + (bgr ? 0 : 2)];
    // Green keeps 6 bits here and moves red up by one. For r 255, g 128, b 0 the fields are 31, 32
    // and 0, which pack to 0xFC00.
    const uint16_t v = uint16_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    std::memcpy(dst + 2 * i, &v, 2);
  }
}

void normalizePixelsC1(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count) {
  // normal is a multiplier applied after the subtraction, so a caller with a standard deviation
  // passes its reciprocal.
  for (size_t i = 0; i < count; ++i) dst[i] = (float(src[i]) - mean[0]) * normal[0];
}

void normalizePixelsC3(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count) {
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) dst[3 * i + c] = (float(src[3 * i + c]) - mean[c]) * normal[c];
}

// Unlike normalizePixelsC4, this reads four bytes per pixel and needs four entries in both mean
// and normal.
void normalizePixelsC4Planar(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count) {
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < 4; ++c) dst[4 * i + c] = (float(src[4 * i + c]) - mean[c]) * normal[c];
}

void normalizeGrayToC4(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    dst[4 * i] = (float(src[i]) - mean[0]) * normal[0];
    // The unused lanes are written as zero so that the C4 vector holds no stale values.
    dst[4 * i + 1] = dst[4 * i + 2] = dst[4 * i + 3] = 0.0f;
  }
}

void normalizeGrayToC4Lanes(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count) {
  // The form is looked up on each call, so a switch through selectKernelForms takes effect on the
  // next line processed.
  directKernels().normalizeGrayToC4(src, dst, mean, normal, count);
}

// The source has three bytes per pixel although the output has four floats; the fourth is padding
// set to zero, and only three entries of mean and normal are read.
void normalizePixelsC4(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) dst[4 * i + c] = (float(src[3 * i + c]) - mean[c]) * normal[c];
    dst[4 * i + 3] = 0.0f;
  }
}

void sampleNearestPixelC1(const SamplerArgs& a) { sampleNearestPixel(a, 1); }
void sampleNearestPixelC3(const SamplerArgs& a) { sampleNearestPixel(a, 3); }
void sampleNearestPixelC4(const SamplerArgs& a) { sampleNearestPixel(a, 4); }
void sampleNearestC1(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                     int stride) {
  sampleNearestRoundEven<1>(src, dst, points, count, xMax, yMax, stride);
}
void sampleNearestC4(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                     int stride) {
  sampleNearestRoundEven<4>(src, dst, points, count, xMax, yMax, stride);
}
void sampleBilinearC1(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                      int stride) {
  sampleBilinearLerp<1>(src, dst, points, count, xMax, yMax, stride);
}
void sampleBilinearC4(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                      int stride) {
  sampleBilinearLerp<4>(src, dst, points, count, xMax, yMax, stride);
}

// The choice is fixed at build time and the static is initialised once, safely across threads.
// selectKernelForms does not change it.
const SamplerKernels& samplerKernels() {
#if defined(__aarch64__)
  static const SamplerKernels kernels{sampleNearestC1_neon, sampleNearestC4_neon, sampleBilinearC1_neon,
                                      sampleBilinearC4_neon};
#else
  // Through SIMDe none of the twins ran clearly faster here than its
  // portable kernel (both gather tap by tap; the bilinear C4 twin was
  // slower): the portable forms stay.
  static const SamplerKernels kernels{sampleNearestC1, sampleNearestC4, sampleBilinearC1, sampleBilinearC4};
#endif
  return kernels;
}

namespace {
// The wrappers hand whole lines to the kernel form the table set-up chose.
void sampleLine(SamplerKernel kernel, const SamplerArgs& a, int bpp) {
  const float points[4] = {a.points.x, a.points.y, a.points.dx, a.points.dy};
  // The offset counts pixels, so it is scaled by bpp. The kernels take the last valid column and
  // row, hence the - 1.
  kernel(a.src, a.dst + a.offset * size_t(bpp), points, a.count, a.iw - 1, a.ih - 1, a.stride);
}
}  // namespace

void sampleNearestC1Wrapper(const SamplerArgs& a) { sampleLine(samplerKernels().nearestC1, a, 1); }
void sampleNearestC4Wrapper(const SamplerArgs& a) { sampleLine(samplerKernels().nearestC4, a, 4); }
void sampleBilinearC1Wrapper(const SamplerArgs& a) { sampleLine(samplerKernels().bilinearC1, a, 1); }
void sampleBilinearC4Wrapper(const SamplerArgs& a) { sampleLine(samplerKernels().bilinearC4, a, 4); }

void sampleNearestC3(const SamplerArgs& a) {
  sampleNearestBytes(a.src, a.dst + a.offset * 3, a.points, a.count, a.iw, a.ih, a.stride, 3);
}

void sampleBilinearC3(const SamplerArgs& a) {
  uint8_t* d = a.dst + a.offset * 3;
  const float xMax = float(a.iw - 1), yMax = float(a.ih - 1);
  for (size_t k = 0; k < a.count; ++k) {
    const float x = clampf(a.points.x + float(k) * a.points.dx, 0.0f, xMax);
    const float y = clampf(a.points.y + float(k) * a.points.dy, 0.0f, yMax);
    // The clamped position lies within the image, so its floor and ceil are valid indices without
    // a second clamp.
    const int x0 = int(std::floor(x)), x1 = int(std::ceil(x)), y0 = int(std::floor(y)), y1 = int(std::ceil(y));
    const float fx = x - float(x0), fy = y - float(y0);
    const uint8_t* r0 = a.src + size_t(y0) * size_t(a.stride);
    const uint8_t* r1 = a.src + size_t(y1) * size_t(a.stride);
    for (int c = 0; c < 3; ++c) {
      // The four weights sum to 1 up to float rounding; the clamp below absorbs a small excess
      // before the value is truncated.
      const float v = (1 - fx) * (1 - fy) * r0[3 * x0 + c] + fx * (1 - fy) * r0[3 * x1 + c] +
                      (1 - fx) * fy * r1[3 * x0 + c] + fx * fy * r1[3 * x1 + c];
      d[3 * k + c] = saturate(int(clampf(v, -1.0f, 256.0f)));
    }
  }
}

// The YUV images: the Y plane (stride iw), then the chroma of (iw + 1) / 2
// by (ih + 1) / 2 pixels: V,U pairs (NV21), U,V pairs (NV12) or a U plane and
// a V plane (I420).
void copyNV21Row(const SamplerArgs& a) {
  SamplerArgs y = a;
  // The Y plane is tightly packed, so its stride is the width whatever stride the caller passed.
  y.stride = a.iw;
  sampleNearestPixel(y, 1);
  // The start is rounded exactly as in sampleNearestPixel, so that the chroma belongs to the luma
  // pixels just copied.
  const int rx = roundAway(clampf(a.points.x, 0.0f, float(a.iw - 1)));
  const int ry = roundAway(clampf(a.points.y, 0.0f, float(a.ih - 1)));
  const size_t rowLength = 2 * size_t((a.iw + 1) / 2);
  const uint8_t* row = a.src + size_t(a.iw) * size_t(a.ih) + size_t(ry / 2) * rowLength;
  const size_t column = 2 * size_t(rx / 2);
  // An odd count takes the whole last pair, and the copy stops at the end of the chroma row. With
  // iw 10, rx 6 and count 8, min(8, 10 - 6) gives 4 bytes.
  const size_t bytes = std::min((a.count + 1) & ~size_t(1), rowLength - column);
  std::memcpy(chromaTarget(a), row + column, bytes);
}

void copyNV12RowToNV21(const SamplerArgs& a) {
  copyNV21Row(a);
  const int rx = roundAway(clampf(a.points.x, 0.0f, float(a.iw - 1)));
  const size_t rowLength = 2 * size_t((a.iw + 1) / 2);
  // The number of pairs must match what copyNV21Row copied; swapping more would disturb chroma
  // bytes this call did not write.
  swapBytePairs(chromaTarget(a), std::min((a.count + 1) / 2, (rowLength - 2 * size_t(rx / 2)) / 2));
}

void copyI420RowToNV21(const SamplerArgs& a) {
  SamplerArgs y = a;
  y.stride = a.iw;
  sampleNearestPixel(y, 1);
  const int rx = roundAway(clampf(a.points.x, 0.0f, float(a.iw - 1)));
  const int ry = roundAway(clampf(a.points.y, 0.0f, float(a.ih - 1)));
  const size_t cw = size_t(a.iw + 1) / 2, ch = size_t(a.ih + 1) / 2;
  const uint8_t* u = a.src + size_t(a.iw) * size_t(a.ih) + size_t(ry / 2) * cw;
  // u already points at the wanted row, so adding one whole plane reaches the same row in the V
  // plane.
  const uint8_t* v = u + cw * ch;
  uint8_t* d = chromaTarget(a);
  const size_t pairs = std::min((a.count + 1) / 2, cw - size_t(rx / 2));
  for (size_t i = 0; i < pairs; ++i) {
    d[2 * i] = v[size_t(rx / 2) + i];
    d[2 * i + 1] = u[size_t(rx / 2) + i];
  }
}

void sampleNearestNV21(const SamplerArgs& a) {
  SamplerArgs y = a;
  y.stride = a.iw;
  sampleNearestRoundEven<1>(y);
  const int cw = (a.iw + 1) / 2, ch = (a.ih + 1) / 2;
  // The start is halved but the step is not, since one chroma pair spans two output pixels: 2 * dx
  // in luma is dx in chroma. The small bias keeps odd positions from rounding up: x 5 gives 2.495
  // and pair 2, matching 5 / 2.
  const LinePoints c{0.5f * a.points.x - 0.005f, 0.5f * a.points.y - 0.005f, a.points.dx, a.points.dy};
  // Treating a V,U pair as one two-byte pixel keeps both values from the same position.
  sampleNearestBytes(a.src + size_t(a.iw) * size_t(a.ih), chromaTarget(a), c, (a.count + 1) / 2, cw, ch, 2 * cw, 2);
}

void sampleNearestNV12(const SamplerArgs& a) {
  sampleNearestNV21(a);
  // Every pair can be swapped without a row limit, because the sampler fills all of them, clamping
  // positions past the edge.
  swapBytePairs(chromaTarget(a), (a.count + 1) / 2);
}

void sampleNearestI420(const SamplerArgs& a) {
  SamplerArgs y = a;
  y.stride = a.iw;
  sampleNearestRoundEven<1>(y);
  const int cw = (a.iw + 1) / 2, ch = (a.ih + 1) / 2;
  const uint8_t* u = a.src + size_t(a.iw) * size_t(a.ih);
  const uint8_t* v = u + size_t(cw) * size_t(ch);
  uint8_t* d = chromaTarget(a);
  const float x0 = 0.5f * a.points.x - 0.005f, y0 = 0.5f * a.points.y - 0.005f;
  for (size_t k = 0; k < (a.count + 1) / 2; ++k) {
    const float x = x0 + float(k) * a.points.dx, yy = y0 + float(k) * a.points.dy;
    // Both planes have the same size and packing, so one offset serves V and U. Positions follow
    // the same rule as in sampleNearestNV21.
    const size_t at = nearestAway(x, yy, cw, ch, cw, 1);
    d[2 * k] = v[at];
    d[2 * k + 1] = u[at];
  }
}

}  // namespace hnq
