// The process-wide caches of texture proxies (one per key) and watermark
// textures (one per EGL context). One mutex guards both; every operation
// takes it for its whole run.
#pragma once

#include <srqiv/egl_proxy_key.h>
#include <srqiv/egl_texture_proxy.h>

#include <functional>

namespace srqiv {

// The cached proxy of `key`, or (with `create`) a new one, which the cache
// holds once. Asked (with `create`) with an equal key by an owner the proxy
// does not know yet, it adds that owner and one hold, so each instance
// sharing a proxy keeps it alive; without `create` it is a plain look-up.
EGLTextureProxy* acquire_proxy(const EGLProxyKey* key, bool create, bool* created);

// Drops one hold of a cached proxy, destroying it at the last; false when
// `proxy` is not in the cache.
bool release_proxy(EGLTextureProxy* proxy);

// Adds one hold to a proxy the cache handed out (an output texture given to
// a caller), under the cache mutex.
int add_proxy_hold(EGLTextureProxy* proxy);

// Drops, for every cached key the predicate accepts, one hold per owner the
// predicate accepts; the proxy is destroyed when its holds run out or at once
// with `force`.
void release_proxies_if(const std::function<bool(const EGLProxyKey&)>& predicate, bool force);

// The watermark texture of `context`, made on first use.
GLuint get_watermark_texture(EGLContext context, SRBackend* owner);
// Forget (and delete) the context's / the owner's watermark textures.
void drop_watermark_of_context(EGLContext context);
void drop_watermarks_of_owner(SRBackend* owner);

}  // namespace srqiv
