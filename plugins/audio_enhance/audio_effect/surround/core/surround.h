// The surround and bass effect: interleaved 16-bit PCM of 1, 2, 6 or 8
// channels to 16-bit stereo through impulse-response convolution, in blocks of
// 240 frames behind two sample rings. Type 1 "3DSurround", type 13 "MegaBass".
#pragma once

#include "zel_export.h"

ZEL_EXPORT void* zel_CreateSurround(int channels, int sampleRate, int type, int mode, int limiter);
// Takes `frames` frames (2 samples a frame for 1 and 2 channels, else one per
// channel), writes `frames` stereo frames, returns 2 x frames (0 when the
// handle's type or layout fits no processor, or frames < 1).
ZEL_EXPORT int zel_ProcessSurround(void* handle, short* in, short* out, int frames);
ZEL_EXPORT void zel_ReleaseSurround(void* handle);

ZEL_EXPORT int ProcessSurround_Tumbra_Darvo_2(void* handle, short* in, short* out, int frames);
ZEL_EXPORT int ProcessSurround_Tumbra_Darvo_5_1(void* handle, short* in, short* out, int frames);
ZEL_EXPORT int ProcessSurround_Tumbra_Darvo_7_1(void* handle, short* in, short* out, int frames);
ZEL_EXPORT int ProcessSurround_Tumbra_Surround_2_To_Plimsa(void* handle, short* in, short* out, int frames);
ZEL_EXPORT int ProcessSurround_Tumbra_Surround_5_1_To_Plimsa(void* handle, short* in, short* out, int frames);
ZEL_EXPORT int ProcessSurround_Tumbra_Surround_7_1_To_Plimsa(void* handle, short* in, short* out, int frames);
