/*
 * Computes a float convolution in two ways, both skipping taps outside the input, which amounts to
 * zero padding. conv2d_reference follows the definition loop by loop. conv2d_fast repacks the
 * filter to sum eight output channels together, takes four neighbouring pixels at once away from
 * the side edges, and spreads output rows over threads. Each row writes its own part of out, so
 * the threads share only read-only data and a counter.
 */
#include "conv2d_paths.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tflite::internal {

void conv2d_reference(const Conv2DArgs& s) {
  for (int b = 0; b < s.n; ++b) {
    for (int oy = 0; oy < s.out_h; ++oy) {
      for (int ox = 0; ox < s.out_w; ++ox) {
        for (int oc = 0; oc < s.out_c; ++oc) {
          float total = 0.0f;
          for (int ky = 0; ky < s.kh; ++ky) {
            // With stride 2, pad_top 1 and dilation 1, output row 0 and a 3-tap kernel give rows
            // -1, 0 and 1; row -1 is skipped.
            const int iy = oy * s.stride_h - s.pad_top + ky * s.dilation_h;
            if (iy < 0 || iy >= s.h) continue;
            for (int kx = 0; kx < s.kw; ++kx) {
              const int ix = ox * s.stride_w - s.pad_left + kx * s.dilation_w;
              if (ix < 0 || ix >= s.w) continue;
              // The bounds tests must come first: a negative iy or ix would turn into a huge
              // size_t here.
              const float* in_px = s.input + ((static_cast<size_t>(b) * s.h + iy) * s.w + ix) * s.in_c;
              const float* f_px = s.filter + ((static_cast<size_t>(oc) * s.kh + ky) * s.kw + kx) * s.in_c;
              for (int ic = 0; ic < s.in_c; ++ic) total += in_px[ic] * f_px[ic];
            }
          }
          if (s.bias) total += s.bias[oc];
          s.out[((static_cast<size_t>(b) * s.out_h + oy) * s.out_w + ox) * s.out_c + oc] =
              activate(s.activation, total);
        }
      }
    }
  }
}

namespace {

constexpr int kOcBlock = 8;  // output channels per vector block
constexpr int kPixels = 4;   // output pixels per block when their windows lie inside

// fn(item) for every item in [0, items), spread over threads that take the
// next item as they finish one.
template <typename Fn>
void parallel_items(size_t items, unsigned threads, Fn fn) {
  // Zero asks for one thread per hardware thread, and max covers hardware_concurrency() returning
  // 0 when it cannot tell.
  unsigned t = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  // No more threads than items: 8 threads for 3 items become 3, and 0 items become 1, whose loop
  // does nothing.
  t = unsigned(std::max<size_t>(1, std::min<size_t>(t, items)));
  if (t <= 1) {
    for (size_t i = 0; i < items; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread.
    for (size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(t - 1);
  for (unsigned k = 1; k < t; ++k) pool.emplace_back(work);
  // The calling thread works too, hence t - 1 in the pool. The joins must come before the return
  // because the workers use next and fn by reference.
  work();
  for (std::thread& th : pool) th.join();
}

}  // namespace

void conv2d_fast(const Conv2DArgs& s, unsigned threads) {
  const int taps = s.kh * s.kw;
  // Rounds up to whole blocks: 12 channels give 16. The extra weights stay zero, so the inner
  // loops can run eight wide even for the last block.
  const int ocp = (s.out_c + kOcBlock - 1) / kOcBlock * kOcBlock;
  // Filter as [tap][in_c][ocp]: a tap's weights for a block of channels are adjacent.
  std::vector<float> wp(static_cast<size_t>(taps) * s.in_c * ocp, 0.0f);
  for (int o = 0; o < s.out_c; ++o)
    for (int t = 0; t < taps; ++t)
      for (int i = 0; i < s.in_c; ++i)
        wp[(static_cast<size_t>(t) * s.in_c + i) * ocp + o] =
            s.filter[(static_cast<size_t>(o) * taps + t) * s.in_c + i];

  auto ix_of = [&](int ox, int kx) { return ox * s.stride_w - s.pad_left + kx * s.dilation_w; };
  // Testing the first and last tap is enough because ix grows with kx, given a dilation of at
  // least 1.
  auto inside = [&](int ox) { return ix_of(ox, 0) >= 0 && ix_of(ox, s.kw - 1) < s.w; };

  parallel_items(static_cast<size_t>(s.n) * s.out_h, threads, [&](size_t row) {
    // With out_h 3, row 4 is image 1, output row 1.
    const int b = int(row / size_t(s.out_h)), oy = int(row % size_t(s.out_h));
    std::vector<int> kys;
    kys.reserve(size_t(s.kh));
    // Keeps just the vertical taps that fall inside the input, so in_row is not asked for a row
    // outside it.
    for (int ky = 0; ky < s.kh; ++ky) {
      const int iy = oy * s.stride_h - s.pad_top + ky * s.dilation_h;
      if (iy >= 0 && iy < s.h) kys.push_back(ky);
    }
    auto in_row = [&](int ky) {
      const int iy = oy * s.stride_h - s.pad_top + ky * s.dilation_h;
      return s.input + (static_cast<size_t>(b) * s.h + iy) * s.w * s.in_c;
    };
    float* out_row = s.out + row * size_t(s.out_w) * s.out_c;
    for (int o0 = 0; o0 < s.out_c; o0 += kOcBlock) {
      const int oend = std::min(s.out_c, o0 + kOcBlock);
      float acc[kPixels][kOcBlock];
      // Adds bias and activation once all taps are summed, and stops at oend, which drops the
      // padded channels of the last block.
      auto finish = [&](int ox, const float* sums) {
        float* dst = out_row + static_cast<size_t>(ox) * s.out_c;
        for (int o = o0; o < oend; ++o) {
          float total = sums[o - o0];
          if (s.bias) total += s.bias[o];
          dst[o] = activate(s.activation, total);
        }
      };
      int ox = 0;
      while (ox < s.out_w) {
        // The pixels in between lie inside if the first and last do. With width 8, kernel 3,
        // stride 1 and padding 1, pixel 0 goes alone, 1 to 4 form a block, and 5 to 7 go alone.
        if (ox + kPixels <= s.out_w && inside(ox) && inside(ox + kPixels - 1)) {
          for (auto& p : acc)
            for (float& v : p) v = 0.0f;
          for (int ky : kys) {
            const float* xr = in_row(ky);
            for (int kx = 0; kx < s.kw; ++kx) {
              const float* wt = wp.data() + (static_cast<size_t>(ky) * s.kw + kx) * s.in_c * ocp + o0;
              const float* xs[kPixels];
              for (int p = 0; p < kPixels; ++p) xs[p] = xr + static_cast<size_t>(ix_of(ox + p, kx)) * s.in_c;
              for (int i = 0; i < s.in_c; ++i) {
                const float* wv = wt + static_cast<size_t>(i) * ocp;
                for (int p = 0; p < kPixels; ++p) {
                  const float xv = xs[p][i];
                  // The constant count and adjacent weights let the compiler use vector
                  // instructions.
                  for (int j = 0; j < kOcBlock; ++j) acc[p][j] += xv * wv[j];
                }
              }
            }
          }
          for (int p = 0; p < kPixels; ++p) finish(ox + p, acc[p]);
          ox += kPixels;
          continue;
        }
        // Pixels near an edge or left over from the blocks go one at a time, with each horizontal
        // tap tested.
        for (float& v : acc[0]) v = 0.0f;
        for (int ky : kys) {
          const float* xr = in_row(ky);
          for (int kx = 0; kx < s.kw; ++kx) {
            const int ix = ix_of(ox, kx);
            if (ix < 0 || ix >= s.w) continue;
            const float* xs = xr + static_cast<size_t>(ix) * s.in_c;
            const float* wt = wp.data() + (static_cast<size_t>(ky) * s.kw + kx) * s.in_c * ocp + o0;
            for (int i = 0; i < s.in_c; ++i) {
              const float xv = xs[i];
              const float* wv = wt + static_cast<size_t>(i) * ocp;
              for (int j = 0; j < kOcBlock; ++j) acc[0][j] += xv * wv[j];
            }
          }
        }
        finish(ox, acc[0]);
        ++ox;
      }
    }
  });
}

}  // namespace tflite::internal
