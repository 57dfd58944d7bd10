// Small helpers of the host player core.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Monotonic time in milliseconds.
int64_t zt_getsteady_ms(void);
void zt_msleep(int milliseconds);
// FFmpeg's default channel mask for a channel count; 0 when there is none.
int zt_get_default_channel_layout(int channels);
// FFmpeg's name of a sample format; "" for an unknown format.
const char* zt_get_sample_fmt_name(int format);
// Byte length of `samples` samples of interleaved PCM; 0 for an unknown format,
// a negative count or a length beyond the int range.
int getPCMDataLen(int channels, int format, int samples);

#ifdef __cplusplus
}
#endif
