#include "ambisonic_encoder.h"

#include <algorithm>
#include <cmath>

#include "vivid_renderer/spherical_harmonics.h"
#include "vector_clones.h"

namespace avs3renderer {
namespace {


// out[c][i] += gains[c] * in[i] for i < n and every channel c < count, four
// channels to one pass over the input. Channels never overlap each other or
// the input.
ORVIA_CLONES_AVX2 void addScaled(const float* __restrict in, int n, float* const* out, const float* gains,
                                   int count) {
  int c = 0;
  for (; c + 4 <= count; c += 4) {
    float* __restrict o0 = out[c];
    float* __restrict o1 = out[c + 1];
    float* __restrict o2 = out[c + 2];
    float* __restrict o3 = out[c + 3];
    const float g0 = gains[c], g1 = gains[c + 1], g2 = gains[c + 2], g3 = gains[c + 3];
    for (int i = 0; i < n; ++i) {
      const float x = in[i];
      o0[i] += g0 * x;
      o1[i] += g1 * x;
      o2[i] += g2 * x;
      o3[i] += g3 * x;
    }
  }
  for (; c < count; ++c) {
    float* __restrict o = out[c];
    const float g = gains[c];
    for (int i = 0; i < n; ++i) o[i] += g * in[i];
  }
}

size_t padded8(int n) { return (static_cast<size_t>(std::max(n, 0)) + 7) / 8 * 8; }

typedef float V8 __attribute__((vector_size(32)));
typedef int V8i __attribute__((vector_size(32)));

// Inlined into each vector clone (so each loads with its own instructions).
__attribute__((always_inline)) inline void load8(V8& v, const float* p) { __builtin_memcpy(&v, p, sizeof(V8)); }

// Samples i .. i + 8 * kVectors - 1 of sumScaled, in registers.
template <int kVectors>
__attribute__((always_inline)) inline void sumScaledChunk(const float* const* in, const float* gains, int count, const float* base,
                           const float* extra, float* out, int i) {
  V8 acc[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    acc[v] = V8{};
    if (base) load8(acc[v], base + i + 8 * v);
  }
  for (int s = 0; s < count; ++s) {
    const float g = gains[s];
    const float* x = in[s] + i;
    for (int v = 0; v < kVectors; ++v) {
      V8 xv;
      load8(xv, x + 8 * v);
      acc[v] += g * xv;
    }
  }
  if (extra) {
    for (int v = 0; v < kVectors; ++v) {
      V8 e;
      load8(e, extra + i + 8 * v);
      acc[v] += e;
    }
  }
  for (int v = 0; v < kVectors; ++v) __builtin_memcpy(out + i + 8 * v, &acc[v], sizeof(V8));
}

// out[i] = (base[i] or 0) + sum over s of gains[s] * in[s][i] (in that order)
// + (extra[i] when given), for begin <= i < end, many samples at a time in
// registers. out may be base.
ORVIA_CLONES_AVX2 void sumScaled(const float* const* in, const float* gains, int count, const float* base,
                                   const float* extra, float* out, int begin, int end) {
  int i = begin;
  for (; i + 64 <= end; i += 64) sumScaledChunk<8>(in, gains, count, base, extra, out, i);
  for (; i + 8 <= end; i += 8) sumScaledChunk<1>(in, gains, count, base, extra, out, i);
  for (; i < end; ++i) {
    float a = base ? base[i] : 0.0f;
    for (int s = 0; s < count; ++s) a += gains[s] * in[s][i];
    if (extra) a += extra[i];
    out[i] = a;
  }
}

// sumScaled for every channel c (in[c * stride ...], gains[c * stride ...],
// counts[c]; channel c of base/extra/out at c * frames), 64 samples of all
// channels at a time.
ORVIA_CLONES_AVX2 void sumScaledChannels(const float* const* in, const float* gains, const int* counts, int stride,
                                           int channels, float* mix, int frames, bool holds, const float* extra,
                                           int begin, int end) {
  const size_t f = static_cast<size_t>(frames);
  int i = begin;
  for (; i + 64 <= end; i += 64) {
    for (int c = 0; c < channels; ++c) {
      const size_t list = static_cast<size_t>(c) * static_cast<size_t>(stride);
      float* out = mix + static_cast<size_t>(c) * f;
      sumScaledChunk<8>(in + list, gains + list, counts[c], holds ? out : nullptr,
                        extra ? extra + static_cast<size_t>(c) * f : nullptr, out, i);
    }
  }
  for (int c = 0; c < channels; ++c) {
    const size_t list = static_cast<size_t>(c) * static_cast<size_t>(stride);
    float* out = mix + static_cast<size_t>(c) * f;
    const float* ex = extra ? extra + static_cast<size_t>(c) * f : nullptr;
    int j = i;
    for (; j + 8 <= end; j += 8) sumScaledChunk<1>(in + list, gains + list, counts[c], holds ? out : nullptr, ex, out, j);
    for (; j < end; ++j) {
      float a = holds ? out[j] : 0.0f;
      for (int s = 0; s < counts[c]; ++s) a += gains[list + static_cast<size_t>(s)] * in[list + static_cast<size_t>(s)][j];
      if (ex) a += ex[j];
      out[j] = a;
    }
  }
}

#ifdef VIVID_WIDE_VECTORS
// The stretches of sumScaledChannels from `begin` on that fill whole
// 128-sample chunks, in 16-lane registers; returns where it stopped. Same
// additions in the same order as the narrower code.
__attribute__((target("avx512f"))) int sumScaledChannelsWide(const float* const* in, const float* gains,
                                                            const int* counts, int stride, int channels, float* mix,
                                                            int frames, bool holds, const float* extra, int begin,
                                                            int end) {
  typedef float V16 __attribute__((vector_size(64)));
  constexpr int kVectors = 8, kChunk = 16 * kVectors;
  const size_t f = static_cast<size_t>(frames);
  int i = begin;
  for (; i + kChunk <= end; i += kChunk) {
    for (int c = 0; c < channels; ++c) {
      const size_t list = static_cast<size_t>(c) * static_cast<size_t>(stride);
      float* out = mix + static_cast<size_t>(c) * f + i;
      const float* ex = extra ? extra + static_cast<size_t>(c) * f + i : nullptr;
      V16 acc[kVectors];
      for (int v = 0; v < kVectors; ++v) {
        acc[v] = V16{};
        if (holds) __builtin_memcpy(&acc[v], out + 16 * v, sizeof(V16));
      }
      for (int s = 0; s < counts[c]; ++s) {
        const float g = gains[list + static_cast<size_t>(s)];
        const float* x = in[list + static_cast<size_t>(s)] + i;
        for (int v = 0; v < kVectors; ++v) {
          V16 xv;
          __builtin_memcpy(&xv, x + 16 * v, sizeof(V16));
          acc[v] += g * xv;
        }
      }
      if (ex) {
        for (int v = 0; v < kVectors; ++v) {
          V16 e;
          __builtin_memcpy(&e, ex + 16 * v, sizeof(V16));
          acc[v] += e;
        }
      }
      for (int v = 0; v < kVectors; ++v) __builtin_memcpy(out + 16 * v, &acc[v], sizeof(V16));
    }
  }
  return i;
}
#endif

// Advances each channel's value by its step for as many samples as its
// length, all channels side by side (each value sees the same additions as
// one sample after the other); values[c] leaves with the result. Row i of
// `rows` (channels floats each), for i < rowCount, gets the values before
// step i. Every array holds a multiple of 8 channels.
ORVIA_CLONES_AVX2 void advanceRamps(float* values, const float* steps, const int* lengths, int channels, int longest,
                                      float* rows, int rowCount) {
  const int groups = (channels + 7) / 8;
  for (int g = 0; g < groups; ++g) {
    V8 v, step;
    load8(v, values + 8 * g);
    load8(step, steps + 8 * g);
    V8i length;
    __builtin_memcpy(&length, lengths + 8 * g, sizeof(V8i));
    for (int i = 0; i < longest; ++i) {
      if (i < rowCount) __builtin_memcpy(rows + static_cast<size_t>(i) * static_cast<size_t>(channels) + 8 * g, &v,
                                         sizeof(V8));
      const V8i live = length > i;
      const V8 next = v + step;
      v = live ? next : v;
    }
    __builtin_memcpy(values + 8 * g, &v, sizeof(V8));
  }
}

}  // namespace

AmbisonicEncoder::AmbisonicEncoder(int order_, int frames_)
    : order(order_), num_channels((order_ + 1) * (order_ + 1)), frames(frames_),
      ramp_values(static_cast<size_t>(std::max(frames_, 0))),
      coefficients(static_cast<size_t>(num_channels), 0.0f),
      ramps(static_cast<size_t>(num_channels), RampProcessor(kRampFixedSlope)),
      ramp_ends(static_cast<size_t>(num_channels), 0),
      targets(static_cast<size_t>(num_channels), 0.0f),
      channel_starts(static_cast<size_t>(num_channels), nullptr),
      advancing(2 * padded8(num_channels), 0.0f),
      advancing_lengths(padded8(num_channels), 0) {}

void AmbisonicEncoder::UpdateEncoderOrder(int order_) {
  order = order_;
  num_channels = (order_ + 1) * (order_ + 1);
  coefficients.resize(static_cast<size_t>(num_channels), 0.0f);
  ramps.assign(static_cast<size_t>(num_channels), RampProcessor(kRampFixedSlope));
  ramp_ends.resize(static_cast<size_t>(num_channels), 0);
  targets.resize(static_cast<size_t>(num_channels), 0.0f);
  channel_starts.resize(static_cast<size_t>(num_channels), nullptr);
  advancing.resize(2 * padded8(num_channels), 0.0f);
  advancing_lengths.resize(padded8(num_channels), 0);
}

int AmbisonicEncoder::retarget(int num_output_channels, const Eigen::Vector3f& direction, float gain) {
  const float r = direction.norm();
  const Eigen::Vector3f unit = direction.squaredNorm() > 0.0f ? Eigen::Vector3f(direction / r)
                                                             : direction;
  // The renderer's front, left and up are the ambisonic X, Y and Z.
  RealSphericalHarmonics(order, unit.z(), unit.x(), unit.y(), coefficients.data());
  // Nothing is attenuated inside distance 1; beyond it the level falls as 1/r.
  const float attenuation = r > 0.0f ? std::min(1.0f, 1.0f / r) : 1.0f;
  const int channels = std::min(num_output_channels, num_channels);
  for (int c = 0; c < channels; ++c) {
    RampProcessor& ramp = ramps[static_cast<size_t>(c)];
    ramp.scale = attenuation * gain;
    ramp.SetTargetValue(coefficients[static_cast<size_t>(c)]);
  }
  return channels;
}

template <typename ChannelOut>
void AmbisonicEncoder::encode(const float* input, ChannelOut channel, int num_output_channels,
                              int block, const Eigen::Vector3f& direction, float gain) {
  ramp_values.resize(static_cast<size_t>(block), 0.0f);
  const int channels = retarget(num_output_channels, direction, gain);
  // Ramps first, channel by channel; from the end of the longest ramp on,
  // every channel takes its target, all channels in one pass.
  int longest = 0;
  for (int c = 0; c < channels; ++c) {
    RampProcessor& ramp = ramps[static_cast<size_t>(c)];
    const int k = ramp.GetRampValue(ramp_values, block);
    float* __restrict out = channel(c);
    const float* __restrict in = input;
    const float* __restrict ramped = ramp_values.data();
    for (int i = 0; i < k; ++i) out[i] += ramped[i] * in[i];
    ramp_ends[static_cast<size_t>(c)] = k;
    longest = std::max(longest, k);
  }
  for (int c = 0; c < channels; ++c) {
    float* __restrict out = channel(c);
    const float target = ramps[static_cast<size_t>(c)].target;
    for (int i = ramp_ends[static_cast<size_t>(c)]; i < longest; ++i) out[i] += target * input[i];
    targets[static_cast<size_t>(c)] = target;
    channel_starts[static_cast<size_t>(c)] = out + longest;
  }
  ORVIA_CLONE_AVX2(addScaled)(input + longest, block - longest, channel_starts.data(), targets.data(), channels);
}

int AmbisonicEncoder::Settle(int num_output_channels, int block, const Eigen::Vector3f& direction, float gain,
                             float* starts, float* steps, int* lengths, float* targets, float* rows, int max_rows,
                             int* rows_written) {
  const int channels = retarget(num_output_channels, direction, gain);
  int longest = 0;
  for (int c = 0; c < channels; ++c) {
    RampProcessor& ramp = ramps[static_cast<size_t>(c)];
    const int k = ramp.remaining < 1 ? 0 : std::min(block, ramp.remaining);
    starts[c] = ramp.current;
    steps[c] = ramp.step;
    lengths[c] = k;
    targets[c] = ramp.target;
    ramp.remaining -= k;
    longest = std::max(longest, k);
  }
  // Each ramp advances by its step once per sample it covers, as generating
  // its values would.
  const size_t padded = padded8(channels);
  float* current = advancing.data();
  float* step = current + padded;
  int* length = advancing_lengths.data();
  for (size_t c = 0; c < padded; ++c) {
    const bool used = c < static_cast<size_t>(channels);
    current[c] = used ? starts[c] : 0.0f;
    step[c] = used ? steps[c] : 0.0f;
    length[c] = used ? lengths[c] : 0;
  }
  const int tableRows = rows != nullptr && longest <= max_rows ? longest : 0;
  ORVIA_CLONE_AVX2(advanceRamps)(current, step, length, static_cast<int>(padded), longest, rows, tableRows);
  for (int c = 0; c < channels; ++c) ramps[static_cast<size_t>(c)].current = current[c];
  if (rows_written) *rows_written = tableRows;
  return channels;
}

void AmbisonicEncoder::Process(const float* input, float* output, int num_output_channels,
                               int block, const Eigen::Vector3f& direction, float gain) {
  encode(input, [&](int c) { return output + static_cast<size_t>(c) * block; },
         num_output_channels, block, direction, gain);
}

void AmbisonicEncoder::Process(const float* input, float* const* outputs, int num_output_channels,
                               int block, const Eigen::Vector3f& direction, float gain) {
  encode(input, [&](int c) { return outputs[c]; }, num_output_channels, block, direction, gain);
}

DeferredMix::DeferredMix(int channels, int frames_, int capacity_)
    : num_channels(channels), frames(frames_), capacity(capacity_),
      samples(static_cast<size_t>(capacity_) * static_cast<size_t>(frames_), 0.0f),
      starts(static_cast<size_t>(capacity_) * static_cast<size_t>(channels), 0.0f),
      steps(starts.size(), 0.0f), targets(starts.size(), 0.0f), lengths(starts.size(), 0),
      encoded(static_cast<size_t>(capacity_), 0),
      table_rows(static_cast<size_t>(std::max(0, std::min(frames_, kRampTableRows)))),
      tables(static_cast<size_t>(capacity_) * table_rows * padded8(channels), 0.0f),
      rows_in_table(static_cast<size_t>(capacity_), 0),
      gains(static_cast<size_t>(capacity_) * static_cast<size_t>(channels), 0.0f),
      inputs(gains.size(), nullptr), sources(gains.size(), 0), counts(static_cast<size_t>(channels), 0),
      ramp_ends(static_cast<size_t>(channels), 0) {}

bool DeferredMix::Add(AmbisonicEncoder& encoder, const float* block, const Eigen::Vector3f& direction,
                      float gain) {
  if (count >= capacity) return false;
  const size_t e = static_cast<size_t>(count);
  const size_t g = e * static_cast<size_t>(num_channels);
  std::copy(block, block + frames, samples.begin() + static_cast<std::ptrdiff_t>(e * static_cast<size_t>(frames)));
  encoded[e] = encoder.Settle(num_channels, frames, direction, gain, &starts[g], &steps[g], &lengths[g], &targets[g],
                              tables.data() + e * table_rows * padded8(num_channels), static_cast<int>(table_rows),
                              &rows_in_table[e]);
  ++count;
  return true;
}

void DeferredMix::Encode(float* mix, bool holds, const float* extra) const {
  const size_t f = static_cast<size_t>(frames), cap = static_cast<size_t>(capacity);
  // Per channel, the sources reaching it (in the order added) and how far
  // the longest ramp among them runs; `common` is where every channel's
  // ramps are over.
  int common = 0;
  for (int c = 0; c < num_channels; ++c) {
    const size_t list = static_cast<size_t>(c) * cap;
    int n = 0, ramped = 0;
    for (int e = 0; e < count; ++e) {
      if (c >= encoded[static_cast<size_t>(e)]) continue;
      const size_t g = static_cast<size_t>(e) * static_cast<size_t>(num_channels) + static_cast<size_t>(c);
      inputs[list + static_cast<size_t>(n)] = samples.data() + static_cast<size_t>(e) * f;
      gains[list + static_cast<size_t>(n)] = targets[g];
      sources[list + static_cast<size_t>(n)] = static_cast<int>(g);
      ramped = std::max(ramped, lengths[g]);
      ++n;
    }
    counts[static_cast<size_t>(c)] = n;
    ramp_ends[static_cast<size_t>(c)] = std::min(frames, (ramped + 7) & ~7);
    common = std::max(common, ramp_ends[static_cast<size_t>(c)]);
  }
  // Where ramps run, channel by channel and source after source over the
  // samples; the ramp values are the table's or, past it, the previous one
  // plus the step, as the ramp makes them.
  for (int c = 0; c < num_channels; ++c) {
    const size_t list = static_cast<size_t>(c) * cap;
    float* out = mix + static_cast<size_t>(c) * f;
    const float* ex = extra ? extra + static_cast<size_t>(c) * f : nullptr;
    const int ramped = ramp_ends[static_cast<size_t>(c)];
    if (!holds) std::fill(out, out + ramped, 0.0f);
    for (int s = 0; s < counts[static_cast<size_t>(c)]; ++s) {
      const size_t g = static_cast<size_t>(sources[list + static_cast<size_t>(s)]);
      const size_t e = g / static_cast<size_t>(num_channels);
      const float* __restrict x = inputs[list + static_cast<size_t>(s)];
      const int k = lengths[g];
      const float target = targets[g];
      if (k <= rows_in_table[e]) {
        const size_t stride = padded8(encoded[e]);
        const float* v = tables.data() + e * table_rows * padded8(num_channels) + static_cast<size_t>(c);
        for (int i = 0; i < k; ++i) out[i] += v[static_cast<size_t>(i) * stride] * x[i];
      } else {
        const float step = steps[g];
        float v = starts[g];
        for (int i = 0; i < k; ++i) {
          out[i] += v * x[i];
          v += step;
        }
      }
      for (int i = k; i < ramped; ++i) out[i] += target * x[i];
    }
    if (ex) {
      for (int i = 0; i < ramped; ++i) out[i] += ex[i];
    }
    ORVIA_CLONE_AVX2(sumScaled)(&inputs[list], &gains[list], counts[static_cast<size_t>(c)], holds ? out : nullptr,
                                ex, out, ramped, common);
  }
  // After that, all sources at once per sample, a stretch of samples across
  // all channels at a time (the stretch of every source stays in cache).
  int from = common;
#ifdef VIVID_WIDE_VECTORS
  static const bool kWide =
      __builtin_cpu_supports("avx512f") && orvia::cpuLevelAllows(orvia::CpuLevel::kAvx512);
  if (kWide) {
    from = sumScaledChannelsWide(inputs.data(), gains.data(), counts.data(), capacity, num_channels, mix, frames,
                                 holds, extra, common, frames);
  }
#endif
  ORVIA_CLONE_AVX2(sumScaledChannels)(inputs.data(), gains.data(), counts.data(), capacity, num_channels, mix,
                                      frames, holds, extra, from, frames);
}

}  // namespace avs3renderer
