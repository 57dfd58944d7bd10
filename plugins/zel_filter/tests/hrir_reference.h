// Interaural level and time difference of a rendering, and of the SOFA
// measurement itself (libmysofa, resampled to the rate asked for), for the
// same noise.
#pragma once

#include <cstddef>
#include <vector>

struct Interaural {
    double ildDb = 0;  // left over right energy
    int lag = 0;       // samples the right ear lags the left (negative: leads)
};

Interaural measure(const std::vector<float>& left, const std::vector<float>& right, int maxLag = 48);
// The measured head's answer for a direction (degrees, azimuth positive to
// the left) to `noise`.
Interaural sofaReference(const char* path, int rate, double azimuthDeg, double elevationDeg,
                         const std::vector<float>& noise);
std::vector<float> noise(size_t n, unsigned seed);
