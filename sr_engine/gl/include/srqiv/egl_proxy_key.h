// The key of a texture proxy in the process-wide proxy cache.
#pragma once

#include <EGL/egl.h>

#include <cstddef>
#include <cstdint>

class SRBackend;

struct EGLProxyKey {
  int32_t width;
  int32_t height;
  EGLContext context;  // must not be null
  int32_t filter;      // GL minification and magnification filter
  SRBackend* owner;
  uint32_t format_stage;  // low 16 bits: AHardwareBuffer format; high: stage bit
  uint64_t usage;         // AHardwareBuffer usage flags
};

namespace srqiv {

// The stage bit of frame-road stage `stage` (1 << (stage - 1)), placed above
// the buffer format.
constexpr uint32_t make_format_stage(uint32_t format, uint32_t stage) {
  return (format & 0xFFFFu) | ((1u << (stage - 1)) << 16);
}
constexpr uint32_t format_of(uint32_t format_stage) { return format_stage & 0xFFFFu; }
constexpr uint32_t stage_bit_of(uint32_t format_stage) { return format_stage >> 16; }

// Size, format, stage and context make a key; filter, owner and usage do not.
struct EGLProxyKeyHash {
  size_t operator()(const EGLProxyKey& key) const;
};
struct EGLProxyKeyEqual {
  bool operator()(const EGLProxyKey& a, const EGLProxyKey& b) const;
};

}  // namespace srqiv
