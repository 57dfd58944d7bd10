// libsrlite's CPU image helpers: colour conversion from I420, byte and float
// conversion, a separable 2x Lanczos resize of luma and a 2x resize of
// chroma, and the split of RGBA into luma plus colour differences and their
// recombination. All work on caller-owned buffers.
#pragma once

#include <cstdint>

// Context of the resize and RGBA functions. Coefficients are vectors of four
// equal lanes.
struct _StLanczos {
  int32_t row_ring[8];
  int32_t luma_taps[8][4];
  int32_t chroma4_taps[4][4];
  int32_t chroma5_taps[5][4];
  int32_t coef_y[4][4];   // 269484, 528482, 102760 and 16 in Q20
  int32_t coef_dr[4][4];
  int32_t coef_dg[4][4];
  int32_t coef_db[4][4];
  int32_t* row_buffer;    // 256 * width bytes
  int32_t width;
  uint8_t* work[6];       // (width + 32)^2 elements of 4, 48, 4, 16, 4, 16 bytes
};

void yuvcpy(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width,
            int height, int y_stride, int u_stride, int v_stride, int unused, int dst_height,
            int dst_stride);
void CvtColorI420ToRGBInterleaved(const uint8_t* src, uint8_t* dst, int width, int height);
void CvtUInt8ToFloat32(const uint8_t* src, float* dst, int count);
void CvtFloat32ToUInt8(const float* src, uint8_t* dst, int width, int height, int dst_stride);
int InitLanczos(_StLanczos* ctx, int width);
void UInitLanczos(_StLanczos* ctx);
void Lanczos2x_SingleChannel(_StLanczos* ctx, const uint8_t* src, uint8_t* dst, int height,
                             int width);
void Lanczos2x_uv(_StLanczos* ctx, const uint8_t* src, uint8_t* dst, int height, int width);
void RGBA2RGBA_Y_RGBR_NEON(_StLanczos* ctx, const uint8_t* rgba, float* luma, int32_t* diff,
                           uint8_t* alpha, int height, int width);
void RGBA2RGBA_F_NEON(uint8_t* rgba, const float* luma, const int32_t* diff, const uint8_t* alpha,
                      int height, int width);
void RGBA2RGBA_YPS_F_NEON(uint8_t* rgba, const float* luma, const int32_t* diff,
                          const uint8_t* alpha, int height, int width);
