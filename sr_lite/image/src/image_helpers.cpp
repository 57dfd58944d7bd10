// The exported helpers: whole pictures through the row kernels.
#include "srlite_image/image_helpers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image_constants.h"
#include "srlite_image/image_kernels.h"

using srlite_image::image_kernels;

// Output rows r and r + 1 both take chroma row r / 2. After packing, up to three rows below the
// picture are filled with copies of the last packed row, so dst must have room for them when
// dst_height is larger than height.
void yuvcpy(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width,
            int height, int y_stride, int u_stride, int v_stride, int /*unused*/, int dst_height,
            int dst_stride) {
  const auto& k = image_kernels();
  // Rows in pairs sharing one chroma row; an odd last row stays unwritten.
  const int rows = height / 2 * 2;
  for (int r = 0; r < rows; ++r)
    k.yuv_pack_row(y + static_cast<size_t>(r) * y_stride, u + static_cast<size_t>(r / 2) * u_stride,
                   v + static_cast<size_t>(r / 2) * v_stride, dst + static_cast<size_t>(r) * dst_stride,
                   width);
  // With no packed row, rows - 1 would be -1 and the copies below would read from ahead of dst.
  if (rows == 0) return;
  // For height 1080 and dst_height 1088 this gives 3, so rows 1080 to 1082 repeat row 1079. A
  // dst_height at or below height gives zero or less and the loop does not run.
  const int pad = std::min(dst_height - height, 3);
  const uint8_t* last = dst + static_cast<size_t>(rows - 1) * dst_stride;
  for (int i = 0; i < pad; ++i)
    std::memcpy(dst + static_cast<size_t>(height + i) * dst_stride, last, static_cast<size_t>(3) * width);
}

// The source is one buffer without row gaps, the three planes back to back. A 4 x 2 picture has
// luma at bytes 0 to 7, u at 8 and 9 and v at 10 and 11. The output has no row gaps either, and an
// odd last row is not written.
void CvtColorI420ToRGBInterleaved(const uint8_t* src, uint8_t* dst, int width, int height) {
  const auto& k = image_kernels();
  const uint8_t* u = src + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  for (int r = 0; r + 1 < height; r += 2)
    for (int i = 0; i < 2; ++i)
      k.i420_rgb_row(src + static_cast<size_t>(r + i) * width, u + static_cast<size_t>(r / 2) * (width / 2),
                     v + static_cast<size_t>(r / 2) * (width / 2),
                     dst + static_cast<size_t>(r + i) * 3 * width, width);
}

void CvtUInt8ToFloat32(const uint8_t* src, float* dst, int count) {
  image_kernels().u8_to_f32(src, dst, count);
}

// Source rows lie width floats apart. The kernel runs once per row, so its groups of 8 start
// afresh in each one: at width 10, the last two values of every row take the low-bits path.
void CvtFloat32ToUInt8(const float* src, uint8_t* dst, int width, int height, int dst_stride) {
  for (int r = 0; r < height; ++r)
    image_kernels().f32_to_u8(src + static_cast<size_t>(r) * width, dst + static_cast<size_t>(r) * dst_stride,
                              width);
}

// Returns 0, or -300 when an allocation fails, with nothing left allocated. A context that still
// holds buffers must go through UInitLanczos first, because the memset drops its pointers.
int InitLanczos(_StLanczos* ctx, int width) {
  // The pointers have to be null before the first allocation, since the failure path hands a
  // partly filled context to UInitLanczos.
  std::memset(ctx, 0, sizeof *ctx);
  // Each tap fills four equal lanes, so vector code can load it directly while scalar tails read
  // lane 0.
  for (int t = 0; t < 8; ++t) std::fill_n(ctx->luma_taps[t], 4, srlite_image::kLumaTapsEven[t]);
  for (int t = 0; t < 4; ++t) std::fill_n(ctx->chroma4_taps[t], 4, srlite_image::kChromaTapsEven[t]);
  for (int t = 0; t < 5; ++t) std::fill_n(ctx->chroma5_taps[t], 4, srlite_image::kChromaTapsOdd[t]);
  // Index 0 to 2 are the R, G and B weights and index 3 the constant, already in Q20.
  for (int t = 0; t < 4; ++t) {
    std::fill_n(ctx->coef_y[t], 4, srlite_image::kCoefY[t]);
    std::fill_n(ctx->coef_dr[t], 4, srlite_image::kCoefDR[t]);
    std::fill_n(ctx->coef_dg[t], 4, srlite_image::kCoefDG[t]);
    std::fill_n(ctx->coef_db[t], 4, srlite_image::kCoefDB[t]);
  }
  ctx->width = width;
  // The luma resize keeps 8 rows of 2 * width values here, 16 * width in all, which fits as long
  // as the picture is no wider than the context.
  ctx->row_buffer = new (std::nothrow) int32_t[static_cast<size_t>(64) * width];
  // For width 100 this is 132 * 132 = 17424 elements, so work[1] takes 48 * 17424 = 836352 bytes.
  const size_t square = static_cast<size_t>(width + 32) * (width + 32);
  const size_t element[6] = {4, 48, 4, 16, 4, 16};
  bool ok = ctx->row_buffer != nullptr;
  for (int i = 0; i < 6 && ok; ++i) {
    ctx->work[i] = new (std::nothrow) uint8_t[element[i] * square];
    ok = ctx->work[i] != nullptr;
  }
  if (!ok) {
    UInitLanczos(ctx);
    return -300;
  }
  return 0;
}

// Deleting null does nothing and each pointer is nulled after release, so a second call has no
// effect. The taps and coefficients stay as they were.
void UInitLanczos(_StLanczos* ctx) {
  delete[] ctx->row_buffer;
  ctx->row_buffer = nullptr;
  for (uint8_t*& w : ctx->work) {
    delete[] w;
    w = nullptr;
  }
}

namespace {

// The separable 2x resize with a ring of `ring` horizontal-pass rows: output
// row 2m uses input rows m + even_off .. + 7, row 2m + 1 rows m + odd_off ..
// + 7 (taps beyond the ring's span are zero), rows outside the picture taken
// from the nearest edge.
void resize2x(_StLanczos* ctx, const uint8_t* src, int src_w, int src_h, uint8_t* dst, int ring,
              const int32_t* even, int even_off, const int32_t* odd, int odd_off) {
  const auto& k = image_kernels();
  const int out_w = 2 * src_w;
  const size_t row_len = static_cast<size_t>(out_w);
  // The % operator keeps the sign of r, hence the second step: with a ring of 8, row -4 gives -4,
  // then 4, and rows -4 to 3 occupy eight different slots.
  auto slot_of = [&](int r) { return ((r % ring) + ring) % ring; };
  auto row = [&](int r) { return ctx->row_buffer + row_len * slot_of(r); };
  auto load = [&](int r) {
    // Only the source row is clamped. The slot still follows the unclamped r, so an edge row can
    // sit in the ring several times, once per position it stands in for.
    const int c = r < 0 ? 0 : r >= src_h ? src_h - 1 : r;
    k.hpass(src + static_cast<size_t>(c) * src_w, row(r), src_w, even, even_off, odd, odd_off);
    ctx->row_ring[slot_of(r)] = r;
  };
  for (int i = 0; i < 8; ++i) ctx->row_ring[i] = -1;
  const int lo = std::min(even_off, odd_off);
  for (int r = lo; r < lo + ring; ++r) load(r);
  auto emit = [&](int m, int phase) {
    const int off = phase ? odd_off : even_off;
    const int32_t* taps = phase ? odd : even;
    // vpass reads through all eight pointers, even where the tap is zero.
    const int32_t* rows[8];
    // Zero taps may point at any row.
    for (int t = 0; t < 8; ++t) rows[t] = taps[t] != 0 ? row(m + off + t) : row(m);
    k.vpass(rows, taps, dst + row_len * (2 * m + phase), out_w);
  };
  // Each input row brings one new row into the ring, in place of the oldest
  // one as soon as no output row needs that any more.
  const bool odd_later = odd_off > even_off;
  // For luma, row 2m needs m - 4 to m + 3 and row 2m + 1 needs m - 3 to m + 4, so row m + 4
  // replaces m - 4 between the two. For chroma both phases start at m - 2, and row m + 3 may come
  // in only after both are written.
  for (int m = 0; m < src_h; ++m) {
    emit(m, 0);
    if (odd_later) load(m + lo + ring);
    emit(m, 1);
    if (!odd_later) load(m + lo + ring);
  }
}

}  // namespace

// The odd taps are the even ones reversed. With offsets -4 and -3 the largest tap, 1830, falls on
// input row or column m in both phases.
void Lanczos2x_SingleChannel(_StLanczos* ctx, const uint8_t* src, uint8_t* dst, int height,
                             int width) {
  resize2x(ctx, src, width, height, dst, 8, srlite_image::kLumaTapsEven, -4,
           srlite_image::kLumaTapsOdd, -3);
}

// Takes the size of the full picture, not of the plane: 64 x 48 reads a 32 x 24 plane and writes
// 64 x 48. Each call handles one plane.
void Lanczos2x_uv(_StLanczos* ctx, const uint8_t* src, uint8_t* dst, int height, int width) {
  resize2x(ctx, src, width / 2, height / 2, dst, 5, srlite_image::kChromaTapsEven, -2,
           srlite_image::kChromaTapsOdd, -2);
}

// Luma keeps the input size, while differences and alpha are doubled both ways. A 4 x 2 picture
// gives 8 luma values, three difference planes of 32 values each and 32 alpha bytes.
void RGBA2RGBA_Y_RGBR_NEON(_StLanczos* /*ctx*/, const uint8_t* rgba, float* luma, int32_t* diff,
                           uint8_t* alpha, int height, int width) {
  const auto& k = image_kernels();
  const size_t w2 = 2 * static_cast<size_t>(width), plane = w2 * 2 * height;
  int32_t* dr = diff;
  int32_t* dg = diff + plane;
  int32_t* db = diff + 2 * plane;
  for (int r = 0; r < height; ++r) {
    const size_t o = w2 * 2 * r;  // first of the two output rows
    k.split_row(rgba + static_cast<size_t>(r) * 4 * width, luma + static_cast<size_t>(r) * width,
                dr + o, dg + o, db + o, alpha + o, width);
    // split_row has already doubled the row horizontally; copying it doubles it vertically.
    std::memcpy(dr + o + w2, dr + o, w2 * sizeof(int32_t));
    std::memcpy(dg + o + w2, dg + o, w2 * sizeof(int32_t));
    std::memcpy(db + o + w2, db + o, w2 * sizeof(int32_t));
    std::memcpy(alpha + o + w2, alpha + o, w2);
  }
}

// Here width and height are the output size and also set the spacing of the difference planes. For
// planes from RGBA2RGBA_Y_RGBR_NEON they must be twice the size given there.
void RGBA2RGBA_F_NEON(uint8_t* rgba, const float* luma, const int32_t* diff, const uint8_t* alpha,
                      int height, int width) {
  const auto& k = image_kernels();
  const size_t plane = static_cast<size_t>(width) * height;
  for (int r = 0; r < height; ++r) {
    const size_t o = static_cast<size_t>(r) * width;
    k.combine_row(rgba + 4 * o, luma + o, 1, 0, diff + o, diff + plane + o, diff + 2 * plane + o,
                  alpha + o, width);
  }
}

// Each run of 2 * width luma values serves two output rows, alternating between them: pixel 3 of
// the second row is pair[7]. An odd last row is not written.
void RGBA2RGBA_YPS_F_NEON(uint8_t* rgba, const float* luma, const int32_t* diff,
                          const uint8_t* alpha, int height, int width) {
  const auto& k = image_kernels();
  const size_t plane = static_cast<size_t>(width) * height;
  for (int i = 0; i < height / 2; ++i) {
    const float* pair = luma + static_cast<size_t>(i) * 2 * width;
    for (int phase = 0; phase < 2; ++phase) {
      const size_t o = static_cast<size_t>(2 * i + phase) * width;
      k.combine_row(rgba + 4 * o, pair, 2, phase, diff + o, diff + plane + o, diff + 2 * plane + o,
                    alpha + o, width);
    }
  }
}
