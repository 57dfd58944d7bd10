// Per-line pixel kernels of the image-process path: samplers that read source
// pixels along an affine line, blitters that change the pixel format, and
// normalisers that turn bytes into floats. Portable forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hnq {

// Pixel formats of an image (8 bits per channel unless noted).
enum ImageFormatCode : int {
  IMAGE_RGBA = 0,
  IMAGE_RGB = 1,
  IMAGE_BGR = 2,
  IMAGE_GRAY = 3,
  IMAGE_BGRA = 4,
  IMAGE_YCrCb = 5,
  IMAGE_YUV = 6,
  IMAGE_HSV = 7,
  IMAGE_XYZ = 8,
  IMAGE_BGR555 = 9,
  IMAGE_BGR565 = 10,
  IMAGE_YUV_NV21 = 11,
  IMAGE_YUV_NV12 = 12,
  IMAGE_YUV_I420 = 13,
  IMAGE_HSV_FULL = 14,
};

// Bytes of one pixel of a format (1 for the luma of the YUV formats, 0 for
// an unknown code).
int imageFormatBytes(int format);
inline bool isYuvFormat(int format) { return format >= IMAGE_YUV_NV21 && format <= IMAGE_YUV_I420; }

// Line points: {x, y, dx, dy}, the source position of the first pixel and
// the step per pixel.
struct LinePoints {
  float x, y, dx, dy;
};

// Blitters (source, destination, pixel count).
using PixelBlitter = void (*)(const uint8_t* src, uint8_t* dst, size_t count);
void convertGrayToRGBA(const uint8_t* src, uint8_t* dst, size_t count);
void convertGrayToRGB(const uint8_t* src, uint8_t* dst, size_t count);
void convertRGBToRGBA(const uint8_t* src, uint8_t* dst, size_t count);
void swapRedBlueC4(const uint8_t* src, uint8_t* dst, size_t count);
void convertRGBAToBGR(const uint8_t* src, uint8_t* dst, size_t count);
void convertRGBAToRGB(const uint8_t* src, uint8_t* dst, size_t count);
void swapRedBlueC3(const uint8_t* src, uint8_t* dst, size_t count);
void convertRGBAToGray(const uint8_t* src, uint8_t* dst, size_t count);
void convertBGRAToGray(const uint8_t* src, uint8_t* dst, size_t count);
void convertRGBToGray(const uint8_t* src, uint8_t* dst, size_t count);
void convertBGRToGray(const uint8_t* src, uint8_t* dst, size_t count);
// Source: count Y bytes, then the V,U pairs (one per two pixels).
void convertNV21ToRGBA(const uint8_t* src, uint8_t* dst, size_t count);
void convertNV21ToRGB(const uint8_t* src, uint8_t* dst, size_t count);
void convertNV21ToBGRA(const uint8_t* src, uint8_t* dst, size_t count);
void convertNV21ToBGR(const uint8_t* src, uint8_t* dst, size_t count);
// Colour-space conversions of an RGB (or, with bgr set, BGR) triplet.
void convertRGBToYUV(const uint8_t* src, uint8_t* dst, size_t count, bool bgr, bool yuv);
void convertRGBToXYZ(const uint8_t* src, uint8_t* dst, size_t count, bool bgr);
void convertRGBToHSV(const uint8_t* src, uint8_t* dst, size_t count, bool bgr, bool full);
void convertRGBToBGR555(const uint8_t* src, uint8_t* dst, size_t count, bool bgr);
void convertRGBToBGR565(const uint8_t* src, uint8_t* dst, size_t count, bool bgr);

// Normalisers: (x - mean[c]) * normal[c] per channel.
using PixelNormalizer = void (*)(const uint8_t* src, float* dst, const float* mean, const float* normal,
                                 size_t count);
void normalizePixelsC1(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count);
void normalizePixelsC3(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count);
// Four bytes to four floats.
void normalizePixelsC4Planar(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count);
// One byte to (v, 0, 0, 0), through the chosen form of normalizeGrayToC4
// (directKernels(), core_kernel_table.h).
void normalizeGrayToC4Lanes(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count);
// The portable kernel behind it.
void normalizeGrayToC4(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count);
// Three bytes to (v0, v1, v2, 0).
void normalizePixelsC4(const uint8_t* src, float* dst, const float* mean, const float* normal, size_t count);

// Samplers. Pixel k of the line is at (P.x + k P.dx, P.y + k P.dy); count
// pixels go to destination + offset pixels. iw, ih: source size; stride:
// bytes per source row. YUV samplers write the luma run at dst + offset and
// the V,U pairs at dst + chromaOffset + (offset rounded down to even).
struct SamplerArgs {
  const uint8_t* src;
  uint8_t* dst;
  LinePoints points;
  size_t offset;
  size_t count;
  size_t chromaOffset;
  int iw, ih, stride;
};
using PixelSampler = void (*)(const SamplerArgs& a);
// Row copies starting at the rounded, clamped first point.
void sampleNearestPixelC1(const SamplerArgs& a);
void sampleNearestPixelC3(const SamplerArgs& a);
void sampleNearestPixelC4(const SamplerArgs& a);
void sampleNearestC1Wrapper(const SamplerArgs& a);
void sampleNearestC3(const SamplerArgs& a);
void sampleNearestC4Wrapper(const SamplerArgs& a);
void sampleBilinearC1Wrapper(const SamplerArgs& a);
void sampleBilinearC3(const SamplerArgs& a);
void sampleBilinearC4Wrapper(const SamplerArgs& a);
void copyNV21Row(const SamplerArgs& a);
void copyNV12RowToNV21(const SamplerArgs& a);
void copyI420RowToNV21(const SamplerArgs& a);
void sampleNearestNV21(const SamplerArgs& a);
void sampleNearestNV12(const SamplerArgs& a);
void sampleNearestI420(const SamplerArgs& a);

// The line kernels behind the 1- and 4-byte nearest and bilinear wrappers:
// (source, destination, points {x, y, dx, dy}, count, xMax = width - 1,
// yMax = height - 1, source row bytes); count outputs written consecutively.
// Nearest rounds ties to even; bilinear C1 truncates, C4 rounds ties to even.
using SamplerKernel = void (*)(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                               int yMax, int stride);
void sampleNearestC1(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                     int stride);
void sampleNearestC4(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                     int stride);
void sampleBilinearC1(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                      int stride);
void sampleBilinearC4(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                      int stride);
struct SamplerKernels {
  SamplerKernel nearestC1, nearestC4, bilinearC1, bilinearC4;
};
// The forms the wrappers use, chosen once like the core table's words.
const SamplerKernels& samplerKernels();

// Bytes a YUV image of luma size iw x ih occupies (Y plane and chroma).
size_t yuvImageBytes(int iw, int ih);

}  // namespace hnq
