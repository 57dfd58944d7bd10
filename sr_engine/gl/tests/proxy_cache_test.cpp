/*
 * Checks the shared proxy cache and the watermark textures kept beside it. acquire_proxy finds or
 * creates a proxy and gives each owner one hold; add_proxy_hold adds a hold that belongs to no
 * owner. release_proxy drops one hold, release_proxies_if drops those of the matching owners, and
 * the proxy dies with its last hold, or at once under force. Most tests follow the hold count and
 * the engine log through such a sequence.
 */
#include "gl_test_support.h"

#include <srqiv/watermark_image.h>

namespace {

using namespace srqiv_test;
using srqiv::acquire_proxy;
using srqiv::release_proxies_if;
using srqiv::release_proxy;

// The two usages differ, but key equality ignores usage: it is the stage in the key that makes two
// proxies, not these values.
constexpr uint64_t kStage1Usage = 0x203;
constexpr uint64_t kStage2Usage = 0x130;

using ProxyCacheTest = GlTest;

// Looks up without creating and without adding a hold, so it can be used between checks of the
// hold count.
bool cached(const EGLProxyKey& key) { return acquire_proxy(&key, false, nullptr) != nullptr; }

auto owned_by(SRBackend* owner) {
  // The owner is captured by value, so the predicate stays valid after this function returns.
  return [owner](const EGLProxyKey& key) { return key.owner == owner; };
}

TEST_F(ProxyCacheTest, NullContextIsRefusedWithoutTouchingTheCache) {
  const EGLProxyKey key = make_key(16, 16, EGL_NO_CONTEXT, 1, 1, kStage1Usage);
  bool created = false;
  // Creation is requested, yet the null context is refused before a proxy is made and the flag
  // stays false.
  EXPECT_EQ(acquire_proxy(&key, true, &created), nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(engine_log(), std::vector<std::string>{"EGLProxyKey->context must not be null.\n"});
}

TEST_F(ProxyCacheTest, CreatesOnceAndHandsTheSameProxyOut) {
  const EGLProxyKey key = make_key(16, 8, context(), 1, 1, kStage1Usage);
  EXPECT_EQ(acquire_proxy(&key, false, nullptr), nullptr);
  bool created = false;
  EGLTextureProxy* proxy = acquire_proxy(&key, true, &created);
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(proxy->holds(), 1);

  created = false;
  // The same owner asks again, so the count stays at 1: holds count owners, not calls.
  EXPECT_EQ(acquire_proxy(&key, true, &created), proxy);
  EXPECT_FALSE(created);  // untouched when found
  EXPECT_EQ(proxy->holds(), 1);

  // Another stage, size or context is another proxy.
  const EGLProxyKey stage2 = make_key(16, 8, context(), 1, 2, kStage2Usage);
  EXPECT_NE(acquire_proxy(&stage2, true, nullptr), proxy);
  orvia::platform::HeadlessEgl other;
  // The new context is current from its construction on, so the proxy for this key is made in the
  // context that the key names.
  const EGLProxyKey elsewhere = make_key(16, 8, other.context(), 1, 1, kStage1Usage);
  EGLTextureProxy* foreign = acquire_proxy(&elsewhere, true, nullptr);
  EXPECT_NE(foreign, proxy);
  // Released while the other context still exists and is current, so its GL objects can be deleted
  // there; the fixture's teardown makes its own context current and would come too late.
  release_proxies_if([&](const EGLProxyKey& k) { return k.context == other.context(); }, true);
  egl_.make_current();
}

TEST_F(ProxyCacheTest, ConstructionFailureIsNeverCached) {
  // Format 5 is one the proxy refuses, so construction fails although the key itself is
  // acceptable. The proxy logs the cause and the cache adds its own line.
  const EGLProxyKey key = make_key(16, 8, context(), 5, 1, kStage1Usage);
  bool created = false;
  EXPECT_EQ(acquire_proxy(&key, true, &created), nullptr);
  EXPECT_FALSE(created);
  EXPECT_TRUE(logged("Unexpected hardware color format:5\n"));
  EXPECT_TRUE(logged("EGLTextureProxy creation failed.\n"));
  EXPECT_FALSE(cached(key));
}

TEST_F(ProxyCacheTest, InstancesSharingAProxyEachKeepItAlive) {
  SRBackend* first = fake_owner(1);
  SRBackend* second = fake_owner(2);
  const EGLProxyKey by_first = make_key(32, 16, context(), 1, 1, kStage1Usage, first, GL_NEAREST);
  // Size, context, format and stage match the first key, so both lead to one proxy; owner, filter
  // and usage play no part in equality.
  const EGLProxyKey by_second = make_key(32, 16, context(), 1, 1, 0x303, second, GL_LINEAR);
  EGLTextureProxy* proxy = acquire_proxy(&by_first, true, nullptr);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(acquire_proxy(&by_second, true, nullptr), proxy);  // other owner, filter and usage
  EXPECT_EQ(proxy->filter(), GL_NEAREST);                       // the first creator's
  EXPECT_EQ(proxy->holds(), 2);

  // Releasing the creator leaves the proxy to the other instance.
  release_proxies_if(owned_by(first), false);
  ASSERT_TRUE(cached(by_second));
  EXPECT_EQ(proxy->holds(), 1);
  EXPECT_TRUE(logged("Decrease_ref proxy key:1, refcount:1\n"));
  // Releasing the first owner twice must not use up the second owner's hold.
  release_proxies_if(owned_by(first), false);  // nothing of the first is left
  EXPECT_EQ(proxy->holds(), 1);

  orvia::platform::log_clear();
  release_proxies_if(owned_by(second), false);
  EXPECT_FALSE(cached(by_second));
  // The whole log is compared: one decrement to 0, then the deletion, and nothing else.
  EXPECT_EQ(engine_log(), (std::vector<std::string>{"Decrease_ref proxy key:1, refcount:0\n",
                                                    "Delte proxy indeed, key:1\n"}));
}

TEST_F(ProxyCacheTest, HandedOutHoldOutlivesTheInstance) {
  SRBackend* owner = fake_owner(3);
  const EGLProxyKey key = make_key(16, 16, context(), 22, 3, 0x300, owner);
  EGLTextureProxy* proxy = acquire_proxy(&key, true, nullptr);
  ASSERT_NE(proxy, nullptr);
  // Now 2: one hold for the owner and one for whoever was handed the texture.
  EXPECT_EQ(srqiv::add_proxy_hold(proxy), 2);

  // Without force: one hold is dropped and the proxy stays.
  release_proxies_if(owned_by(owner), false);
  ASSERT_TRUE(cached(key));
  EXPECT_EQ(proxy->holds(), 1);
  // The caller gives the texture back: the last hold goes.
  EXPECT_TRUE(release_proxy(proxy));
  EXPECT_FALSE(cached(key));
}

TEST_F(ProxyCacheTest, ForceDestroysWhateverTheHolds) {
  const EGLProxyKey key = make_key(16, 16, context(), 22, 3, 0x300);
  EGLTextureProxy* proxy = acquire_proxy(&key, true, nullptr);
  // The name is saved now because the proxy is gone when it is checked below.
  const GLuint texture = proxy->texture();
  srqiv::add_proxy_hold(proxy);
  srqiv::add_proxy_hold(proxy);
  release_proxies_if([&](const EGLProxyKey& k) { return k.context == context(); }, true);
  EXPECT_FALSE(cached(key));
  // Of three holds one is dropped and logged, leaving 2, and the proxy is destroyed all the same.
  // The key number in the log is the stage bit: 4 for stage 3, 1 for stage 1.
  EXPECT_TRUE(logged("Decrease_ref proxy key:4, refcount:2\n"));
  EXPECT_TRUE(logged("Delte proxy indeed, key:4\n"));
  EXPECT_EQ(glIsTexture(texture), GL_FALSE);  // deleted in its (current) context
}

TEST_F(ProxyCacheTest, PredicateChoosesAndEmptyPredicateDoesNothing) {
  const EGLProxyKey stage1 = make_key(16, 16, context(), 1, 1, kStage1Usage);
  const EGLProxyKey stage2 = make_key(16, 16, context(), 1, 2, kStage2Usage);
  acquire_proxy(&stage1, true, nullptr);
  acquire_proxy(&stage2, true, nullptr);
  // An empty predicate matches nothing, even with force.
  release_proxies_if(nullptr, true);
  EXPECT_TRUE(cached(stage1));
  // Compares the stage bit, not the stage number; the two happen to agree for stage 2, while stage
  // 3 has bit 4.
  release_proxies_if([](const EGLProxyKey& k) { return srqiv::stage_bit_of(k.format_stage) == 2; },
                     false);
  EXPECT_TRUE(cached(stage1));
  EXPECT_FALSE(cached(stage2));
}

TEST_F(ProxyCacheTest, ReleaseProxyCountsHolds) {
  const EGLProxyKey key = make_key(16, 16, context(), 22, 3, 0x300);
  EGLTextureProxy* proxy = acquire_proxy(&key, true, nullptr);
  srqiv::add_proxy_hold(proxy);
  srqiv::add_proxy_hold(proxy);
  // Holds go from 3 to 2, 1 and 0. release_proxy takes no owner, so it can also use up the hold
  // that acquire_proxy added.
  EXPECT_TRUE(release_proxy(proxy));
  EXPECT_EQ(proxy->holds(), 2);
  EXPECT_TRUE(release_proxy(proxy));
  EXPECT_TRUE(release_proxy(proxy));
  EXPECT_FALSE(cached(key));
  // The proxy is already destroyed, so only its old address is passed, and the cache no longer
  // holds it.
  EXPECT_FALSE(release_proxy(proxy));  // no longer in the cache
  EXPECT_FALSE(release_proxy(nullptr));
  EGLTextureProxy loose(4, 4, 1, 0x303, GL_NEAREST);
  // A proxy the cache never made is refused and its hold count is left alone.
  EXPECT_FALSE(release_proxy(&loose));
  EXPECT_EQ(loose.holds(), 0);
}

// The watermark texture's texels, read through a framebuffer.
std::vector<uint8_t> read_red(GLuint texture, int size) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  // The cast makes the product size_t from the first factor on, so a large size does not overflow
  // int.
  std::vector<uint8_t> rgba(size_t(size) * size * 4);
  // RGBA with unsigned bytes is the combination OpenGL ES guarantees for a normalised framebuffer,
  // so all four channels are read and the red one is picked out of every fourth byte.
  glReadPixels(0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  std::vector<uint8_t> red(size_t(size) * size);
  for (size_t i = 0; i < red.size(); ++i) red[i] = rgba[4 * i];
  return red;
}

TEST_F(ProxyCacheTest, WatermarkTextureIsOnePerContext) {
  // The first caller becomes the texture's owner; later callers in the same context get the same
  // texture without taking it over.
  const GLuint texture = srqiv::get_watermark_texture(context(), fake_owner(1));
  ASSERT_NE(texture, 0u);
  EXPECT_EQ(srqiv::get_watermark_texture(context(), fake_owner(2)), texture);

  const std::vector<uint8_t> texels = read_red(texture, srqiv::kWatermarkSize);
  // Equal bytes in order also show that the image was uploaded without a row flip or padding.
  EXPECT_EQ(0, std::memcmp(texels.data(), srqiv::kWatermarkImage, texels.size()));
  GLint filter = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
  EXPECT_EQ(filter, GL_NEAREST);

  // Another owner's release leaves it; the creator's drops and deletes it.
  srqiv::drop_watermarks_of_owner(fake_owner(2));
  EXPECT_EQ(srqiv::get_watermark_texture(context(), fake_owner(2)), texture);
  srqiv::drop_watermarks_of_owner(fake_owner(1));
  EXPECT_EQ(glIsTexture(texture), GL_FALSE);
  // The second owner now creates a texture of its own.
  const GLuint again = srqiv::get_watermark_texture(context(), fake_owner(2));
  ASSERT_NE(again, 0u);
  // Dropping by context does not ask who the owner is.
  srqiv::drop_watermark_of_context(context());
  EXPECT_EQ(glIsTexture(again), GL_FALSE);
}

// Needs no context, since it looks only at the image array.
TEST(WatermarkImage, IsAMarkOfModerateStrength) {
  int marked = 0, strongest = 0;
  for (uint8_t texel : srqiv::kWatermarkImage) {
    // The comparison adds 1 for each texel that is not zero.
    marked += texel != 0;
    strongest = std::max<int>(strongest, texel);
  }
  EXPECT_EQ(sizeof srqiv::kWatermarkImage, 65536u);
  // Integer division puts the bounds at 6553 and 32768, so the mark covers more than a tenth but
  // less than half of the image.
  EXPECT_GT(marked, 65536 / 10);
  EXPECT_LT(marked, 65536 / 2);
  EXPECT_EQ(strongest, 96);
}

}  // namespace
