#include "debug_utils.h"

void dbg_DeinterleaveFloat(const float* interleaved, int total, float** planes, int channels) {
    if (channels < 1 || total < 1) return;
    const int frames = total / channels;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) planes[c][i] = interleaved[i * channels + c];
}

void dbg_InterleaveFloat(float* interleaved, int total, float* const* planes, int channels) {
    if (channels < 1 || total < 1) return;
    const int frames = total / channels;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) interleaved[i * channels + c] = planes[c][i];
}
