// The FFT behind PFFFT's interface, on FFTW3 (single precision).
//
// Real transforms keep their spectra in FFTW's half-complex layout
// (r0, r1, ..., r(N/2), i(N/2-1), ..., i1): exactly N floats, as PFFFT's are, and
// a layout of its own that callers must not read directly. Complex transforms
// keep interleaved re/im pairs in natural order, which is both layouts at once.
#include "pffft.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

struct PFFFT_Setup {
  int n = 0;
  pffft_transform_t kind = PFFFT_REAL;
  // Planned once; executed on any (unaligned) arrays of the same kind.
  fftwf_plan forward_out = nullptr, forward_in = nullptr;
  fftwf_plan backward_out = nullptr, backward_in = nullptr;
};

namespace {

// FFTW's planner is not thread-safe; its execution is.
std::mutex& plannerLock() {
  static std::mutex m;
  return m;
}

constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

void execute(const PFFFT_Setup* s, const float* in, float* out, pffft_direction_t dir) {
  const bool inPlace = in == out;
  float* src = const_cast<float*>(in);  // FFTW does not write the input of out-of-place r2r
  if (s->kind == PFFFT_REAL) {
    fftwf_plan p = dir == PFFFT_FORWARD ? (inPlace ? s->forward_in : s->forward_out)
                                        : (inPlace ? s->backward_in : s->backward_out);
    if (inPlace || dir == PFFFT_FORWARD) {
      fftwf_execute_r2r(p, src, out);
    } else {
      // A backward out-of-place r2r may overwrite its input: keep the caller's.
      std::memcpy(out, in, sizeof(float) * static_cast<size_t>(s->n));
      fftwf_execute_r2r(dir == PFFFT_FORWARD ? s->forward_in : s->backward_in, out, out);
    }
  } else {
    fftwf_plan p = dir == PFFFT_FORWARD ? (inPlace ? s->forward_in : s->forward_out)
                                        : (inPlace ? s->backward_in : s->backward_out);
    fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(src), reinterpret_cast<fftwf_complex*>(out));
  }
}

}  // namespace

extern "C" {

PFFFT_Setup* pffft_new_setup(int N, pffft_transform_t transform) {
  if (N <= 0 || (transform == PFFFT_REAL ? N % 32 : N % 16) != 0) return nullptr;
  auto* s = new PFFFT_Setup;
  s->n = N;
  s->kind = transform;
  const size_t floats = transform == PFFFT_REAL ? static_cast<size_t>(N) : 2u * static_cast<size_t>(N);
  std::vector<float> a(floats), b(floats);
  std::lock_guard<std::mutex> lock(plannerLock());
  if (transform == PFFFT_REAL) {
    s->forward_out = fftwf_plan_r2r_1d(N, a.data(), b.data(), FFTW_R2HC, kFlags);
    s->forward_in = fftwf_plan_r2r_1d(N, a.data(), a.data(), FFTW_R2HC, kFlags);
    s->backward_out = fftwf_plan_r2r_1d(N, a.data(), b.data(), FFTW_HC2R, kFlags);
    s->backward_in = fftwf_plan_r2r_1d(N, a.data(), a.data(), FFTW_HC2R, kFlags);
  } else {
    auto* ca = reinterpret_cast<fftwf_complex*>(a.data());
    auto* cb = reinterpret_cast<fftwf_complex*>(b.data());
    s->forward_out = fftwf_plan_dft_1d(N, ca, cb, FFTW_FORWARD, kFlags);
    s->forward_in = fftwf_plan_dft_1d(N, ca, ca, FFTW_FORWARD, kFlags);
    s->backward_out = fftwf_plan_dft_1d(N, ca, cb, FFTW_BACKWARD, kFlags);
    s->backward_in = fftwf_plan_dft_1d(N, ca, ca, FFTW_BACKWARD, kFlags);
  }
  if (!s->forward_out || !s->forward_in || !s->backward_out || !s->backward_in) {
    for (fftwf_plan p : {s->forward_out, s->forward_in, s->backward_out, s->backward_in}) {
      if (p) fftwf_destroy_plan(p);
    }
    delete s;
    return nullptr;
  }
  return s;
}

void pffft_destroy_setup(PFFFT_Setup* s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> lock(plannerLock());
    for (fftwf_plan p : {s->forward_out, s->forward_in, s->backward_out, s->backward_in}) {
      fftwf_destroy_plan(p);
    }
  }
  delete s;
}

void pffft_transform(PFFFT_Setup* s, const float* input, float* output, float*,
                     pffft_direction_t direction) {
  execute(s, input, output, direction);
}

void pffft_transform_ordered(PFFFT_Setup* s, const float* input, float* output, float*,
                             pffft_direction_t direction) {
  if (s->kind == PFFFT_COMPLEX) {
    execute(s, input, output, direction);
    return;
  }
  if (direction == PFFFT_FORWARD) {
    execute(s, input, output, PFFFT_FORWARD);
    pffft_zreorder(s, output, output, PFFFT_FORWARD);
  } else {
    pffft_zreorder(s, input, output, PFFFT_BACKWARD);
    execute(s, output, output, PFFFT_BACKWARD);
  }
}

void pffft_zreorder(PFFFT_Setup* s, const float* input, float* output,
                    pffft_direction_t direction) {
  const int n = s->n;
  if (s->kind == PFFFT_COMPLEX) {
    if (input != output) std::memcpy(output, input, sizeof(float) * 2u * static_cast<size_t>(n));
    return;
  }
  const int half = n / 2;
  const float* tmp = input;
  if (input == output) {  // reorder in place through a copy kept per thread
    thread_local std::vector<float> copy;
    copy.assign(input, input + n);
    tmp = copy.data();
  }
  if (direction == PFFFT_FORWARD) {
    output[0] = tmp[0];
    output[1] = tmp[half];
    for (int k = 1; k < half; ++k) {
      output[2 * k] = tmp[k];
      output[2 * k + 1] = tmp[n - k];
    }
  } else {
    output[0] = tmp[0];
    output[half] = tmp[1];
    for (int k = 1; k < half; ++k) {
      output[k] = tmp[2 * k];
      output[n - k] = tmp[2 * k + 1];
    }
  }
}

void pffft_zconvolve_accumulate(PFFFT_Setup* s, const float* a, const float* b, float* ab,
                                float scaling) {
  const int n = s->n;
  if (s->kind == PFFFT_COMPLEX) {
    for (int k = 0; k < n; ++k) {
      const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
      ab[2 * k] += (ar * br - ai * bi) * scaling;
      ab[2 * k + 1] += (ar * bi + ai * br) * scaling;
    }
    return;
  }
  const int half = n / 2;
  ab[0] += a[0] * b[0] * scaling;
  ab[half] += a[half] * b[half] * scaling;
  // Real parts at k, imaginary parts at n - k: two contiguous runs each.
  for (int k = 1; k < half; ++k) {
    const float ar = a[k], ai = a[n - k], br = b[k], bi = b[n - k];
    ab[k] += (ar * br - ai * bi) * scaling;
    ab[n - k] += (ar * bi + ai * br) * scaling;
  }
}

void* pffft_aligned_malloc(size_t nb_bytes) {
  void* p = nullptr;
  // 64 bytes: enough for any vector unit the renderer's buffers meet.
  if (posix_memalign(&p, 64, nb_bytes ? nb_bytes : 64) != 0) return nullptr;
  return p;
}

void pffft_aligned_free(void* p) { std::free(p); }

int pffft_simd_size(void) { return 4; }

}  // extern "C"
