// Inverse luma mapping: every sample of the picture is mapped exactly once,
// when the slice of the CTU that contains it has luma mapping enabled,
// whatever the order in which the CTUs run; one CTU maps only its lagged
// region; a missing record is logged and refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "log.h"
#include "lpf_kernels.h"

namespace {

struct LmcsCase {
  const char* name;
  int bitDepth;
  int ctuSize;
  int width, height;  // luma samples
  bool shuffled;      // CTUs in random order
};

std::ostream& operator<<(std::ostream& os, const LmcsCase& c) { return os << c.name; }

template <class T>
struct LmcsPic {
  VVCD_LPF_SeqParams seq{};
  VVCD_LPF_LmcsRecord lmcs{};
  std::vector<T> plane;
  VVCD_LPF_PicLuma pic{};
  std::vector<VVCD_LPF_SliceLmcs> slices;
  std::vector<VVCD_LPF_CtuRecord> ctus;
  int cols = 0, rows = 0;

  LmcsPic(const LmcsCase& c, kcheck::Rng& rng) {
    seq.bitDepth = static_cast<uint8_t>(c.bitDepth);
    seq.picWidth = c.width;
    seq.picHeight = c.height;
    seq.ctuSize = static_cast<uint8_t>(c.ctuSize);
    cols = (c.width + c.ctuSize - 1) / c.ctuSize;
    rows = (c.height + c.ctuSize - 1) / c.ctuSize;
    seq.picWidthInCtus = cols;
    const int maxVal = (1 << c.bitDepth) - 1;
    // A random table: mapping twice or not at all shows.
    for (int v = 0; v < 256; ++v) lmcs.invLut8[v] = static_cast<uint8_t>(rng.range(0, 255));
    for (int v = 0; v < 1024; ++v) lmcs.invLut16[v] = static_cast<uint16_t>(rng.range(0, 1023));
    plane.resize(static_cast<size_t>(c.width) * c.height);
    for (auto& s : plane) s = static_cast<T>(rng.range(0, maxVal));
    pic.luma = plane.data();
    pic.stride = c.width;
    // A few slices, each CTU in one of them.
    slices.resize(4);
    for (auto& s : slices) s.lmcsEnabled = static_cast<uint8_t>(rng.chance(60));
    ctus.resize(static_cast<size_t>(cols) * rows);
    for (int i = 0; i < cols * rows; ++i) {
      ctus[i].x4 = static_cast<uint32_t>((i % cols) * c.ctuSize / 4);
      ctus[i].y4 = static_cast<uint32_t>((i / cols) * c.ctuSize / 4);
      ctus[i].pic = &pic;
      ctus[i].slice = &slices[rng.range(0, 3)];
    }
  }
  const T* lut() const;
  bool enabledAt(int x, int y, int ctuSize) const {
    return ctus[(y / ctuSize) * cols + x / ctuSize].slice->lmcsEnabled;
  }
};
template <> const uint8_t* LmcsPic<uint8_t>::lut() const { return lmcs.invLut8; }
template <> const uint16_t* LmcsPic<uint16_t>::lut() const { return lmcs.invLut16; }

class LmcsPicture : public ::testing::TestWithParam<LmcsCase> {};

template <class T>
void runPicture(const LmcsCase& c) {
  kcheck::Rng rng(kcheck::seed_from_env() ^ (c.width * 7 + c.height + c.bitDepth));
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, c.bitDepth);
  for (int rep = 0; rep < 6; ++rep) {
    LmcsPic<T> s(c, rng);
    const std::vector<T> before = s.plane;
    std::vector<int> order(s.ctus.size());
    std::iota(order.begin(), order.end(), 0);
    if (c.shuffled)
      for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.range(0, int(i) - 1)]);
    for (int i : order)
      ASSERT_EQ(k.lumaInvMap(&s.seq, &s.lmcs, &s.ctus[i], i % s.cols, i / s.cols), 0);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const T v = before[y * c.width + x];
        const T want = s.enabledAt(x, y, c.ctuSize) ? s.lut()[v] : v;
        ASSERT_EQ(s.plane[y * c.width + x], want) << "at " << x << "," << y;
      }
  }
}

TEST_P(LmcsPicture, MapsEverySampleOnce) {
  if (GetParam().bitDepth == 8) runPicture<uint8_t>(GetParam());
  else runPicture<uint16_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, LmcsPicture,
    ::testing::Values(LmcsCase{"ctu32_8", 8, 32, 104, 72, false},
                      LmcsCase{"ctu32_shuffled_8", 8, 32, 96, 64, true},
                      LmcsCase{"ctu64_10", 10, 64, 200, 136, false},
                      LmcsCase{"ctu128_shuffled_10", 10, 128, 264, 136, true},
                      LmcsCase{"one_ctu_column_8", 8, 32, 24, 80, true},
                      LmcsCase{"one_ctu_10", 10, 64, 64, 64, false}),
    [](const ::testing::TestParamInfo<LmcsCase>& i) { return std::string(i.param.name); });

// The first CTU alone maps rows and columns 0 .. S - 4; a CTU in the middle
// maps only the part of its region whose owner has mapping enabled.
// Run for the decoder's table, the portable one and, where this CPU runs
// them (through SIMDe on x86), the NEON forms.
void firstAndMiddleCtu(const VVCD_LPF_Kernels& k) {
  kcheck::Rng rng(3);
  LmcsCase c{"", 8, 32, 96, 96, false};
  LmcsPic<uint8_t> s(c, rng);
  for (auto& sl : s.slices) sl.lmcsEnabled = 1;
  for (int v = 0; v < 256; ++v) s.lmcs.invLut8[v] = static_cast<uint8_t>(v ^ 0x5A);
  std::fill(s.plane.begin(), s.plane.end(), 0);
  ASSERT_EQ(k.lumaInvMap(&s.seq, &s.lmcs, &s.ctus[0], 0, 0), 0);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x)
      ASSERT_EQ(s.plane[y * 96 + x], (x < 29 && y < 29) ? 0x5A : 0) << x << "," << y;

  // Middle CTU (1, 1): its own slice off, left and above on, above-left off.
  std::fill(s.plane.begin(), s.plane.end(), 0);
  VVCD_LPF_SliceLmcs on{1}, off{0};
  s.ctus[4].slice = &off;
  s.ctus[3].slice = &on;
  s.ctus[1].slice = &on;
  s.ctus[0].slice = &off;
  ASSERT_EQ(k.lumaInvMap(&s.seq, &s.lmcs, &s.ctus[4], 1, 1), 0);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      const bool inRegion = x >= 29 && x < 61 && y >= 29 && y < 61;
      const bool leftStrip = x < 32 && y >= 32;
      const bool aboveStrip = y < 32 && x >= 32;
      const bool mapped = inRegion && (leftStrip || aboveStrip);
      ASSERT_EQ(s.plane[y * 96 + x], mapped ? 0x5A : 0) << x << "," << y;
    }
}

TEST(LmcsRegion, FirstAndMiddleCtu) {
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, 8);
  {
    SCOPED_TRACE("decoder table");
    firstAndMiddleCtu(k);
  }
  VVCD_LPF_InitKernelsPortable(&k, 8);
  {
    SCOPED_TRACE("portable kernel");
    firstAndMiddleCtu(k);
  }
  if (!VVCD_LPF_InitKernelsNeon(&k, 8)) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
  SCOPED_TRACE("NEON form");
  firstAndMiddleCtu(k);
}

std::string g_logged;
void capture(int level, const char* fmt, va_list args) {
  char line[256];
  std::vsnprintf(line, sizeof line, fmt, args);
  g_logged += std::to_string(level) + ":" + line;
}

TEST(LmcsRegion, MissingRecordsRefused) {
  // The portable kernel (the NEON form logs under its own name).
  VVCD_LPF_Kernels k;
  VVCD_LPF_InitKernelsPortable(&k, 8);
  VVCD_LPF_SeqParams seq{};
  seq.bitDepth = 8;
  VVCD_LPF_LmcsRecord lmcs{};
  vvcd_set_log_callback(capture);
  g_logged.clear();
  EXPECT_EQ(k.lumaInvMap(&seq, nullptr, nullptr, 0, 0), -3);
  EXPECT_EQ(g_logged, "16:[kemvvc] function is VVCD_LPF_LumaInvMapCtu, line is 4029, status is -3\n");
  g_logged.clear();
  EXPECT_EQ(k.lumaInvMap(&seq, &lmcs, nullptr, 0, 0), -3);
  EXPECT_EQ(g_logged, "16:[kemvvc] function is VVCD_LPF_LumaInvMapCtu, line is 4030, status is -3\n");
  vvcd_set_log_callback(nullptr);
}

}  // namespace
