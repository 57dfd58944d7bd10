// The per-frame record a caller of the SR engine fills (one per frame call).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SRTextureParams {
  int32_t width;                   // in: input picture width in pixels
  int32_t height;                  // in: input picture height in pixels
  uint32_t input_texture;          // in: GL texture name of the input picture
  int32_t is_external;             // in: 1 samples the input as an external image
  const float* texture_transform;  // in: 16 floats, column-major; null flips vertically
  uint32_t output_texture;         // in/out: 0 lets the engine hand out its own texture
  int32_t output_width;            // out: 2 x aligned width
  int32_t output_height;           // out: 2 x aligned height
  void* output_handle;             // out: the proxy holding the handed-out texture
  uint8_t add_watermark;           // in: non-zero asks for the watermark
} SRTextureParams;

#ifdef __cplusplus
}
#endif
