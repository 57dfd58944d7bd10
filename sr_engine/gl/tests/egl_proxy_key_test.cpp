#include <srqiv/egl_proxy_key.h>

#include <gtest/gtest.h>

namespace {

using srqiv::EGLProxyKeyEqual;
using srqiv::EGLProxyKeyHash;

EGLContext context_at(uintptr_t address) { return reinterpret_cast<EGLContext>(address); }
SRBackend* owner_at(uintptr_t address) { return reinterpret_cast<SRBackend*>(address); }

// Hash values worked out by hand in hexadecimal from the cache's hash rule
// (width XOR height << 1, halved as an unsigned 64-bit value, XOR
// format_stage << 1), for keys the frame road builds and for the corners of
// the rule: the sign extension of a negative width, a stage bit that leaves 32
// bits when shifted, and two different sizes that collide.
struct HashCase {
  int32_t width;
  int32_t height;
  uint32_t format_stage;
  uint64_t hash;
};

TEST(EGLProxyKey, HashOfWorkedExamples) {
  const HashCase cases[] = {
      // Stage 1 of a 1080p frame, format 1: 0x780 ^ 0x870 = 0xFF0, halved
      // 0x7F8, ^ 0x20002.
      {1920, 1080, 0x00010001u, 0x207FAu},
      // Stage 3 of it, twice the size, format 22: 0xF00 ^ 0x10E0 = 0x1FE0,
      // halved 0xFF0, ^ 0x8002C.
      {3840, 2160, 0x00040016u, 0x80FDCu},
      // The low-frequency map of a 720p frame (320 x 180, stage bit 512):
      // 0x140 ^ 0x168 = 0x28, halved 0x14, ^ 0x04000002.
      {320, 180, 0x02000001u, 0x04000016u},
      // 2 ^ (1 << 1) is 0: the same hash as an empty key.
      {2, 1, 0u, 0u},
      {0, 0, 0u, 0u},
      // -1 widens to all ones; ^ 4 then halved.
      {-1, 2, 0u, 0x7FFFFFFFFFFFFFFDu},
      // The top stage bit is shifted in 64 bits, not lost.
      {0, 0, 0x80000000u, 0x100000000u},
  };
  for (const HashCase& c : cases) {
    const EGLProxyKey key{c.width, c.height, context_at(0x1000), 0x2600, owner_at(0x40), c.format_stage, 0x203};
    EXPECT_EQ(uint64_t{EGLProxyKeyHash{}(key)}, c.hash) << c.width << "x" << c.height;
  }

  // Keys that collide are still told apart by equality.
  const EGLProxyKey two_by_one{2, 1, context_at(0x1000), 0x2600, nullptr, 0, 0};
  const EGLProxyKey empty{0, 0, context_at(0x1000), 0x2600, nullptr, 0, 0};
  EXPECT_EQ(EGLProxyKeyHash{}(two_by_one), EGLProxyKeyHash{}(empty));
  EXPECT_FALSE(EGLProxyKeyEqual{}(two_by_one, empty));
}

TEST(EGLProxyKey, EqualityIgnoresFilterOwnerAndUsage) {
  const EGLProxyKey a{64, 32, context_at(0x1000), 0x2600, owner_at(0x40), 0x00020001u, 0x130};
  EGLProxyKey b = a;
  b.filter = 0x2601;
  b.owner = owner_at(0x80);
  b.usage = 0x203;
  EXPECT_TRUE(EGLProxyKeyEqual{}(a, b));
  EXPECT_EQ(EGLProxyKeyHash{}(a), EGLProxyKeyHash{}(b));

  for (auto change : {+[](EGLProxyKey& k) { k.width += 1; }, +[](EGLProxyKey& k) { k.height += 1; },
                      +[](EGLProxyKey& k) { k.format_stage ^= 0x00030000u; },
                      +[](EGLProxyKey& k) { k.context = context_at(0x2000); }}) {
    EGLProxyKey c = a;
    change(c);
    EXPECT_FALSE(EGLProxyKeyEqual{}(a, c));
  }
}

TEST(EGLProxyKey, FormatStagePacksTheStageBitAboveTheFormat) {
  // The frame road's stages 1, 2, 3, 4 and 10 carry the bits 1, 2, 4, 8, 512.
  EXPECT_EQ(srqiv::make_format_stage(1, 1), 0x00010001u);
  EXPECT_EQ(srqiv::make_format_stage(1, 2), 0x00020001u);
  EXPECT_EQ(srqiv::make_format_stage(22, 3), 0x00040016u);
  EXPECT_EQ(srqiv::make_format_stage(22, 4), 0x00080016u);
  EXPECT_EQ(srqiv::make_format_stage(1, 10), 0x02000001u);
  EXPECT_EQ(srqiv::format_of(0x00080016u), 22u);
  EXPECT_EQ(srqiv::stage_bit_of(0x00080016u), 8u);
}

}  // namespace
