// The FFT behind PFFFT's interface, on FFTW3 (single precision).
//
// Real transforms keep their spectra in the ordered layout itself (DC, Nyquist,
// then re/im of bins 1 .. N/2-1): exactly N floats, as PFFFT's are, so the
// reordering is a copy; callers still must not rely on it. Complex transforms
// keep interleaved re/im pairs in natural order, which is both layouts at once.
#include "pffft.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// One clone per vector width (ORVIA_CLONES_AVX2); neither contracts to fused
// multiply-adds, so every clone gives the same floats.
#include "orvia_common/cpu_level.h"

struct PFFFT_Setup {
  int n = 0;
  pffft_transform_t kind = PFFFT_REAL;
  // Complex transforms: planned once per direction and placement; [0] for
  // arrays aligned as FFTW's SIMD code wants, [1] for any other.
  fftwf_plan forward_out[2] = {nullptr, nullptr}, forward_in[2] = {nullptr, nullptr};
  fftwf_plan backward_out[2] = {nullptr, nullptr}, backward_in[2] = {nullptr, nullptr};
  // Real transforms go through FFTW's real-to-complex pair with a complex
  // scratch of N/2 + 1 bins; [0] for arrays aligned as FFTW's SIMD code wants
  // (the renderer's buffers always are), [1] for any other.
  fftwf_plan r2c[2] = {nullptr, nullptr};
  fftwf_plan c2r[2] = {nullptr, nullptr};
};

namespace {

// FFTW keeps one planner per process, shared with the other plug-ins of the
// player that plan under locks of their own: FFTW is told to serialise
// planning itself, once, when the library is loaded.
[[maybe_unused]] const bool kPlannerThreadSafe = (fftwf_make_planner_thread_safe(), true);

// FFTW's planner is not thread-safe; its execution is.
std::mutex& plannerLock() {
  static std::mutex m;
  return m;
}

constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

bool aligned(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }

// The complex scratch of the calling thread, at least `bins` long.
fftwf_complex* scratch(size_t bins) {
  struct Scratch {
    ~Scratch() { fftwf_free(data); }
    fftwf_complex* data = nullptr;
    size_t size = 0;
  };
  thread_local Scratch s;
  if (s.size < bins) {
    fftwf_free(s.data);
    s.data = fftwf_alloc_complex(bins);
    s.size = s.data ? bins : 0;
  }
  return s.data;
}

// Real spectra are kept in the ordered layout itself: DC, Nyquist, then re/im
// of bins 1 .. N/2-1.
void executeReal(const PFFFT_Setup* s, const float* in, float* out, pffft_direction_t dir) {
  const int n = s->n, half = n / 2;
  fftwf_complex* c = scratch(static_cast<size_t>(half) + 1);
  if (dir == PFFFT_FORWARD) {
    fftwf_execute_dft_r2c(s->r2c[aligned(in) ? 0 : 1], const_cast<float*>(in), c);
    out[0] = c[0][0];
    out[1] = c[half][0];
    // Bins 1 .. N/2-1 keep FFTW's interleaved (re, im) pairs.
    std::memcpy(out + 2, c[1], sizeof(float) * 2u * static_cast<size_t>(half - 1));
  } else {
    c[0][0] = in[0], c[0][1] = 0.0f;
    c[half][0] = in[1], c[half][1] = 0.0f;
    std::memcpy(c[1], in + 2, sizeof(float) * 2u * static_cast<size_t>(half - 1));
    fftwf_execute_dft_c2r(s->c2r[aligned(out) ? 0 : 1], c, out);
  }
}

void execute(const PFFFT_Setup* s, const float* in, float* out, pffft_direction_t dir) {
  if (s->kind == PFFFT_REAL) {
    executeReal(s, in, out, dir);
    return;
  }
  const bool inPlace = in == out;
  float* src = const_cast<float*>(in);
  const int a = aligned(in) && aligned(out) ? 0 : 1;
  fftwf_plan p = dir == PFFFT_FORWARD ? (inPlace ? s->forward_in[a] : s->forward_out[a])
                                      : (inPlace ? s->backward_in[a] : s->backward_out[a]);
  fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(src), reinterpret_cast<fftwf_complex*>(out));
}

}  // namespace

extern "C" {

PFFFT_Setup* pffft_new_setup(int N, pffft_transform_t transform) {
  if (N <= 0 || (transform == PFFFT_REAL ? N % 32 : N % 16) != 0) return nullptr;
  auto* s = new PFFFT_Setup;
  s->n = N;
  s->kind = transform;
  std::lock_guard<std::mutex> lock(plannerLock());
  if (transform == PFFFT_REAL) {
    float* x = fftwf_alloc_real(static_cast<size_t>(N));
    fftwf_complex* c = fftwf_alloc_complex(static_cast<size_t>(N / 2 + 1));
    bool ok = x && c;
    if (ok) {
      s->r2c[0] = fftwf_plan_dft_r2c_1d(N, x, c, FFTW_ESTIMATE);
      s->r2c[1] = fftwf_plan_dft_r2c_1d(N, x, c, FFTW_ESTIMATE | FFTW_UNALIGNED);
      s->c2r[0] = fftwf_plan_dft_c2r_1d(N, c, x, FFTW_ESTIMATE);
      s->c2r[1] = fftwf_plan_dft_c2r_1d(N, c, x, FFTW_ESTIMATE | FFTW_UNALIGNED);
      ok = s->r2c[0] && s->r2c[1] && s->c2r[0] && s->c2r[1];
    }
    fftwf_free(x);
    fftwf_free(c);
    if (!ok) {
      for (fftwf_plan p : {s->r2c[0], s->r2c[1], s->c2r[0], s->c2r[1]}) {
        if (p) fftwf_destroy_plan(p);
      }
      delete s;
      return nullptr;
    }
    return s;
  }
  fftwf_complex* ca = fftwf_alloc_complex(static_cast<size_t>(N));
  fftwf_complex* cb = fftwf_alloc_complex(static_cast<size_t>(N));
  bool ok = ca && cb;
  for (int u = 0; ok && u < 2; ++u) {
    const unsigned flags = u == 0 ? FFTW_ESTIMATE : kFlags;
    s->forward_out[u] = fftwf_plan_dft_1d(N, ca, cb, FFTW_FORWARD, flags);
    s->forward_in[u] = fftwf_plan_dft_1d(N, ca, ca, FFTW_FORWARD, flags);
    s->backward_out[u] = fftwf_plan_dft_1d(N, ca, cb, FFTW_BACKWARD, flags);
    s->backward_in[u] = fftwf_plan_dft_1d(N, ca, ca, FFTW_BACKWARD, flags);
    ok = s->forward_out[u] && s->forward_in[u] && s->backward_out[u] && s->backward_in[u];
  }
  fftwf_free(ca);
  fftwf_free(cb);
  if (!ok) {
    for (int u = 0; u < 2; ++u) {
      for (fftwf_plan p : {s->forward_out[u], s->forward_in[u], s->backward_out[u], s->backward_in[u]}) {
        if (p) fftwf_destroy_plan(p);
      }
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
    for (int u = 0; u < 2; ++u) {
      for (fftwf_plan p : {s->forward_out[u], s->forward_in[u], s->backward_out[u], s->backward_in[u], s->r2c[u],
                           s->c2r[u]}) {
        if (p) fftwf_destroy_plan(p);
      }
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
  // The internal layout of real spectra is the ordered one.
  if (input != output) std::memcpy(output, input, sizeof(float) * static_cast<size_t>(n));
}

ORVIA_CLONES_AVX2 static void zconvolveAccumulateClones(PFFFT_Setup* s, const float* __restrict a,
                                                        const float* __restrict b, float* __restrict ab,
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
  // DC and Nyquist are real; then interleaved complex bins.
  ab[0] += a[0] * b[0] * scaling;
  ab[1] += a[1] * b[1] * scaling;
  for (int k = 2; k < n; k += 2) {
    const float ar = a[k], ai = a[k + 1], br = b[k], bi = b[k + 1];
    ab[k] += (ar * br - ai * bi) * scaling;
    ab[k + 1] += (ar * bi + ai * br) * scaling;
  }
}

void pffft_zconvolve_accumulate(PFFFT_Setup* s, const float* __restrict a, const float* __restrict b,
                                float* __restrict ab, float scaling) {
  ORVIA_CLONE_AVX2(zconvolveAccumulateClones)(s, a, b, ab, scaling);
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
