#include <srqiv/egl_proxy_key.h>

#include <gtest/gtest.h>

namespace {

using srqiv::EGLProxyKeyEqual;
using srqiv::EGLProxyKeyHash;

EGLContext context_at(uintptr_t address) { return reinterpret_cast<EGLContext>(address); }
SRBackend* owner_at(uintptr_t address) { return reinterpret_cast<SRBackend*>(address); }

TEST(EGLProxyKey, HashFollowsSizeAndFormatStage) {
  const EGLProxyKey key{1920, 1080, context_at(0x1000), 0x2600, owner_at(0x40), 0x00010001u, 0x203};
  const uint64_t expected = ((uint64_t{1920} ^ (uint64_t{1080} << 1)) >> 1) ^ (uint64_t{0x00010001} << 1);
  EXPECT_EQ(EGLProxyKeyHash{}(key), expected);

  // A negative width is widened with its sign before the shift.
  const EGLProxyKey odd{-1, 2, context_at(0x1000), 0, nullptr, 0, 0};
  EXPECT_EQ(EGLProxyKeyHash{}(odd), (~uint64_t{0} ^ uint64_t{4}) >> 1);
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
  EXPECT_EQ(srqiv::make_format_stage(22, 3), 0x00040016u);
  EXPECT_EQ(srqiv::make_format_stage(1, 10), 0x02000001u);
  EXPECT_EQ(srqiv::format_of(0x00080016u), 22u);
  EXPECT_EQ(srqiv::stage_bit_of(0x00080016u), 8u);
}

}  // namespace
