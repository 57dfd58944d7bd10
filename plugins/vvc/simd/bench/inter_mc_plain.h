// The plain C loop of one interpolation pass (benchmark baseline).
#pragma once

#include <cstdint>

struct PlainPass {
    const void* src;
    int srcStride;
    int16_t* tmp;
    int tmpStride;
    void* dst;
    int dstStride;
    int width, height;
    const int16_t* coeff;
    int taps;  // 8, 6 (c[1..6]) or 4
    bool vertical, fromSamples;
    int final, bitDepth;
};

void plain_interpolation(const PlainPass& p);
