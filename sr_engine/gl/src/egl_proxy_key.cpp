/*
 * Hashes and compares proxy keys for the cache.
 */
#include <srqiv/egl_proxy_key.h>

namespace srqiv {

// The context is left out, so keys differing only there collide and equality parts them. For 640 x
// 360 and format_stage 65537: 640 ^ 720 = 80, halved 40, and 40 ^ 131074 = 131114.
size_t EGLProxyKeyHash::operator()(const EGLProxyKey& key) const {
  const uint64_t width = static_cast<uint64_t>(static_cast<int64_t>(key.width));
  const uint64_t height = static_cast<uint64_t>(static_cast<int64_t>(key.height));
  return static_cast<size_t>(((width ^ (height << 1)) >> 1) ^
                             (static_cast<uint64_t>(key.format_stage) << 1));
}

bool EGLProxyKeyEqual::operator()(const EGLProxyKey& a, const EGLProxyKey& b) const {
  return a.width == b.width && a.height == b.height && a.format_stage == b.format_stage &&
         a.context == b.context;
}

}  // namespace srqiv
