// Makes the Audio Vivid renderer's spherical-harmonic HRIR sets from a SOFA
// measurement of a head (Debian's libmysofa ships MIT's KEMAR).
//
//   vivid-hrir <measurement.sofa> <output.bin>
//
// For each order N = 1..7 the left-ear responses h(d, t) measured at the
// directions d are fitted by K = (N+1)^2 spherical-harmonic responses H_c(t)
// such that sum_c Y_c(d) H_c(t) ~ h(d, t), Y being the renderer's own SN3D
// harmonics: a weighted, Tikhonov-regularised least-squares fit (the weights
// stand for the solid angle each measurement covers; the regularisation keeps
// the high orders tame where the sphere was not measured, below -40 degrees).
// The K responses are resampled to 48000 samples per second, shifted so that
// channel 0 peaks at sample 100 (2 ms), cut to 256 taps with a short fade-out,
// and written as little-endian 32-bit floats, channel after channel, order after
// order: 203 x 256 values. Everything runs in a fixed order in double precision,
// so the output is the same byte for byte on every run.
#include <mysofa.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "vivid_renderer/spherical_harmonics.h"

namespace {

constexpr int kTaps = 256;
constexpr int kPeak = 100;
constexpr int kFade = 32;
constexpr double kRate = 48000.0;
constexpr double kRegularisation = 1e-3;  // relative to the mean diagonal

struct Measurement {
  double x, y, z;  // unit vector: x front, y left, z up
  double weight;
  std::vector<double> left;
};

// Solves A X = B for a symmetric positive definite A (n x n) by Cholesky; B is
// n x m, row-major, overwritten by X.
bool choleskySolve(std::vector<double> a, int n, std::vector<double>& b, int m) {
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    if (d <= 0.0) return false;
    const double l = std::sqrt(d);
    a[j * n + j] = l;
    for (int i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / l;
    }
  }
  for (int c = 0; c < m; ++c) {
    for (int i = 0; i < n; ++i) {  // L y = b
      double s = b[i * m + c];
      for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k * m + c];
      b[i * m + c] = s / a[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {  // L^T x = y
      double s = b[i * m + c];
      for (int k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k * m + c];
      b[i * m + c] = s / a[i * n + i];
    }
  }
  return true;
}

std::vector<float> resample(const std::vector<float>& in, double ratio) {
  std::vector<float> src = in;
  std::vector<float> out(static_cast<size_t>(std::floor(ratio * static_cast<double>(in.size()))), 0.0f);
  SRC_DATA data{};
  data.data_in = src.data();
  data.input_frames = static_cast<long>(src.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio;
  if (ratio != 1.0) src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
  else out = in;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vivid-hrir <measurement.sofa> <output.bin>\n");
    return 2;
  }
  int err = 0;
  MYSOFA_HRTF* hrtf = mysofa_load(argv[1], &err);
  if (!hrtf || err != MYSOFA_OK) {
    std::fprintf(stderr, "vivid-hrir: cannot read %s (libmysofa error %d)\n", argv[1], err);
    return 1;
  }
  mysofa_tocartesian(hrtf);
  const int count = static_cast<int>(hrtf->M), samples = static_cast<int>(hrtf->N);
  const double rate = hrtf->DataSamplingRate.values[0];

  // Measurements and their weights: cos(elevation) over the number of
  // measurements at that elevation, so each ring counts by the area it covers.
  std::vector<Measurement> points(static_cast<size_t>(count));
  std::map<long, int> ring;
  for (int i = 0; i < count; ++i) {
    const float* p = hrtf->SourcePosition.values + 3 * i;
    const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
    Measurement& m = points[static_cast<size_t>(i)];
    m.x = p[0] / r;
    m.y = p[1] / r;
    m.z = p[2] / r;
    ++ring[std::lround(std::asin(m.z) * 1800.0 / M_PI)];
    const float* ir = hrtf->DataIR.values + static_cast<size_t>(i) * hrtf->R * hrtf->N;  // receiver 0: left
    m.left.assign(ir, ir + samples);
  }
  for (Measurement& m : points) {
    m.weight = std::sqrt(std::max(0.0, 1.0 - m.z * m.z)) / ring[std::lround(std::asin(m.z) * 1800.0 / M_PI)];
  }

  std::vector<float> all;
  for (int order = 1; order <= 7; ++order) {
    const int k = (order + 1) * (order + 1);
    std::vector<double> y(static_cast<size_t>(count) * k);
    for (int i = 0; i < count; ++i) {
      float c[64];
      const Measurement& m = points[static_cast<size_t>(i)];
      avs3renderer::RealSphericalHarmonics(order, static_cast<float>(m.x), static_cast<float>(m.y),
                                           static_cast<float>(m.z), c);
      for (int j = 0; j < k; ++j) y[static_cast<size_t>(i) * k + j] = c[j];
    }
    // Normal equations (Y^T W Y + lambda I) H = Y^T W h.
    std::vector<double> a(static_cast<size_t>(k) * k, 0.0), b(static_cast<size_t>(k) * samples, 0.0);
    for (int i = 0; i < count; ++i) {
      const Measurement& m = points[static_cast<size_t>(i)];
      const double* yi = &y[static_cast<size_t>(i) * k];
      for (int r = 0; r < k; ++r) {
        for (int c = 0; c < k; ++c) a[static_cast<size_t>(r) * k + c] += m.weight * yi[r] * yi[c];
        for (int t = 0; t < samples; ++t) b[static_cast<size_t>(r) * samples + t] += m.weight * yi[r] * m.left[static_cast<size_t>(t)];
      }
    }
    double trace = 0.0;
    for (int r = 0; r < k; ++r) trace += a[static_cast<size_t>(r) * k + r];
    for (int r = 0; r < k; ++r) a[static_cast<size_t>(r) * k + r] += kRegularisation * trace / k;
    if (!choleskySolve(a, k, b, samples)) {
      std::fprintf(stderr, "vivid-hrir: the fit of order %d is singular\n", order);
      return 1;
    }
    std::vector<std::vector<float>> channels(static_cast<size_t>(k));
    for (int c = 0; c < k; ++c) {
      std::vector<float> h(static_cast<size_t>(samples));
      for (int t = 0; t < samples; ++t) h[static_cast<size_t>(t)] = static_cast<float>(b[static_cast<size_t>(c) * samples + t]);
      channels[static_cast<size_t>(c)] = resample(h, kRate / rate);
    }
    // One shift for the whole set: channel 0 peaks at sample 100.
    const std::vector<float>& w = channels[0];
    const int peak = static_cast<int>(std::max_element(w.begin(), w.end(), [](float p, float q) {
                       return std::fabs(p) < std::fabs(q);
                     }) - w.begin());
    const int shift = kPeak - peak;
    for (const std::vector<float>& h : channels) {
      for (int t = 0; t < kTaps; ++t) {
        const int s = t - shift;
        float v = s >= 0 && s < static_cast<int>(h.size()) ? h[static_cast<size_t>(s)] : 0.0f;
        if (t >= kTaps - kFade) {
          const double x = double(t - (kTaps - kFade) + 1) / (kFade + 1);
          v = static_cast<float>(v * 0.5 * (1.0 + std::cos(M_PI * x)));
        }
        all.push_back(v);
      }
    }
  }
  mysofa_free(hrtf);

  FILE* f = std::fopen(argv[2], "wb");
  if (!f) {
    std::fprintf(stderr, "vivid-hrir: cannot write %s\n", argv[2]);
    return 1;
  }
  for (float v : all) {  // little-endian whatever the host
    uint32_t u;
    std::memcpy(&u, &v, 4);
    const unsigned char bytes[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                    static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    std::fwrite(bytes, 1, 4, f);
  }
  const bool ok = std::fclose(f) == 0;
  std::printf("vivid-hrir: %zu channels of %d taps from %d measurements at %.0f Hz\n",
              all.size() / kTaps, kTaps, count, rate);
  return ok ? 0 : 1;
}
