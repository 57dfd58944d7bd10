/*
 * Shares texture proxies between backend instances and keeps one watermark texture per context. A
 * proxy lives in the map as long as it has holds: one for each owner that acquired it, plus those
 * handed out by add_proxy_hold. Whoever drops the last hold destroys it. One mutex guards both
 * maps and the hold changes made here; it is not recursive, so code running under it must not call
 * back into these functions.
 */
#include <srqiv/proxy_cache.h>

#include <srqiv/qiv_log.h>
#include <srqiv/gl_object_disposal.h>
#include <srqiv/watermark_image.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace srqiv {
namespace {

// The map owns the proxy through this plain pointer, so erasing an entry does not free it; destroy
// has to be called as well.
struct CachedProxy {
  EGLTextureProxy* proxy;
  // Every instance that asked for the proxy, each holding it once.
  std::vector<SRBackend*> owners;
};

using ProxyMap = std::unordered_map<EGLProxyKey, CachedProxy, EGLProxyKeyHash, EGLProxyKeyEqual>;
using WatermarkMap = std::unordered_map<EGLContext, std::pair<SRBackend*, GLuint>>;

// Constructed when the library is loaded; freed at exit without destroying
// the proxies and textures (their contexts may be gone by then).
struct Caches {
  std::mutex mutex;
  ProxyMap proxies;
  WatermarkMap watermarks;
  Caches() {
    proxies.max_load_factor(1.0f);
    watermarks.max_load_factor(1.0f);
  }
};
Caches g_caches;

void destroy(EGLTextureProxy* proxy, bool context_ending) {
  if (context_ending) proxy->mark_context_ending();
  delete proxy;
}

GLuint make_watermark_texture() {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  // Only level 0 is uploaded, and GL's default minifying filter expects mipmaps. Without this
  // filter the texture would be incomplete and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // One byte per pixel, read by the shaders as the red channel. GL pads rows to the unpack
  // alignment, 4 by default, so a size that is not a multiple of the alignment in force would need
  // another setting.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kWatermarkSize, kWatermarkSize, 0, GL_RED,
               GL_UNSIGNED_BYTE, kWatermarkImage);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

}  // namespace

// With create false this is a pure lookup that adds no hold, so the pointer is good only while
// someone else holds the proxy. With create true the key's owner ends up with exactly one hold,
// whether the proxy was found or made.
EGLTextureProxy* acquire_proxy(const EGLProxyKey* key, bool create, bool* created) {
  if (key->context == EGL_NO_CONTEXT) {
    QIV_LOGE("EGLProxyKey->context must not be null.\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  collect_gl_objects_of_current_context();
  auto found = g_caches.proxies.find(*key);
  if (found != g_caches.proxies.end()) {
    CachedProxy& entry = found->second;
    // An owner asking again gets the proxy without a further hold: requests by A, A and B leave
    // two holds, not three.
    if (create && std::find(entry.owners.begin(), entry.owners.end(), key->owner) == entry.owners.end()) {
      entry.owners.push_back(key->owner);
      entry.proxy->add_hold();
    }
    return entry.proxy;
  }
  if (!create) return nullptr;

  auto* proxy = new EGLTextureProxy(key->width, key->height, format_of(key->format_stage),
                                    key->usage, key->filter);
  if (!proxy->valid()) {
    QIV_LOGE("EGLTextureProxy creation failed.\n");
    delete proxy;
    return nullptr;
  }
  proxy->add_hold();
  g_caches.proxies.emplace(*key, CachedProxy{proxy, {key->owner}});
  // Never set to false here, so the caller has to do that before the call.
  if (created != nullptr) *created = true;
  return proxy;
}

// Gives back a hold without touching the owner list, as the counterpart of add_proxy_hold. The
// pointer is only compared until it is found in the map, so one that is no longer cached simply
// yields false.
bool release_proxy(EGLTextureProxy* proxy) {
  if (proxy == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  auto it = std::find_if(g_caches.proxies.begin(), g_caches.proxies.end(),
                         [proxy](const auto& entry) { return entry.second.proxy == proxy; });
  if (it == g_caches.proxies.end()) return false;
  if (proxy->drop_hold() <= 0) {
    destroy(proxy, false);
    g_caches.proxies.erase(it);
  }
  return true;
}

void release_proxies_if(const std::function<bool(const EGLProxyKey&)>& predicate, bool force) {
  if (!predicate) return;
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  std::vector<EGLProxyKey> deleted;
  for (auto& [key, entry] : g_caches.proxies) {
    // Ask the predicate once per owner holding the proxy; once no owner is
    // left (only handed-out holds remain), once for the stored key.
    std::vector<SRBackend*> askers = entry.owners;
    // The list is a copy because the loop removes owners from the original.
    if (askers.empty()) askers.push_back(key.owner);
    for (SRBackend* owner : askers) {
      EGLProxyKey asked = key;
      asked.owner = owner;
      if (!predicate(asked)) continue;
      auto owned = std::find(entry.owners.begin(), entry.owners.end(), owner);
      if (owned != entry.owners.end()) entry.owners.erase(owned);
      const int holds = entry.proxy->drop_hold();
      QIV_LOGE("Decrease_ref proxy key:%d, refcount:%d\n",
               static_cast<int>(stage_bit_of(key.format_stage)), holds);
      // With owners A and B and a predicate matching only A, the holds go from 2 to 1 and the
      // proxy stays. With force it is destroyed at the first match, whatever holds remain, and the
      // break keeps the loop from using it again.
      if (holds < 1 || force) {
        destroy(entry.proxy, force);
        entry.proxy = nullptr;
        deleted.push_back(key);
        break;
      }
    }
  }
  // Erased only now, as erasing inside the range loop would invalidate its iterator.
  for (const EGLProxyKey& key : deleted) {
    QIV_LOGE("Delte proxy indeed, key:%d\n", static_cast<int>(stage_bit_of(key.format_stage)));
    g_caches.proxies.erase(key);
  }
}

// The proxy is used without a check, so the caller must already be sure it is alive, for instance
// through a hold of its own.
int add_proxy_hold(EGLTextureProxy* proxy) {
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  return proxy->add_hold();
}

// The texture is created in whichever context is current but stored under the one passed in, so
// the two must be the same. The first caller stays the recorded owner; later callers share the
// texture without being noted.
GLuint get_watermark_texture(EGLContext context, SRBackend* owner) {
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  collect_gl_objects_of_current_context();
  auto found = g_caches.watermarks.find(context);
  if (found != g_caches.watermarks.end() && found->second.second != 0) return found->second.second;
  const GLuint texture = make_watermark_texture();
  if (texture == 0) return 0;
  g_caches.watermarks[context] = {owner, texture};
  return texture;
}

void drop_watermark_of_context(EGLContext context) {
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  auto found = g_caches.watermarks.find(context);
  if (found != g_caches.watermarks.end()) {
    // Only a context that expires or goes away loses its watermark this way.
    dispose_gl_objects(context, {found->second.second, 0, 0}, true);
    g_caches.watermarks.erase(found);
  }
  // Runs even if the context had no watermark, and after the disposal above so that the texture is
  // already handed over.
  settle_gl_objects_of_context(context);
}

// An owner may have a watermark in several contexts, hence the walk over the whole map.
void drop_watermarks_of_owner(SRBackend* owner) {
  std::lock_guard<std::mutex> lock(g_caches.mutex);
  for (auto it = g_caches.watermarks.begin(); it != g_caches.watermarks.end();) {
    if (it->second.first == owner) {
      dispose_gl_objects(it->first, {it->second.second, 0, 0}, false);
      it = g_caches.watermarks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace srqiv
