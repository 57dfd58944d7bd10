// What the GL suites share: a current headless context, a clean log and an
// empty proxy cache around every test, and small helpers over proxies.
#pragma once

#include <srqiv/egl_proxy_key.h>
#include <srqiv/egl_texture_proxy.h>
#include <srqiv/proxy_cache.h>

#include <orvia_platform/hardware_buffer_control.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/log_capture.h>
#include <orvia_common/half_float.h>

#include <android/hardware_buffer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace srqiv_test {

// A distinct, non-null address for n from 1 up. No object lives there, so it may be compared but
// not dereferenced.
inline SRBackend* fake_owner(uintptr_t n) { return reinterpret_cast<SRBackend*>(n * 64); }

// Takes the stage number, not its bit: format 22 with stage 3 packs to 0x00040016.
inline EGLProxyKey make_key(int width, int height, EGLContext context, uint32_t format,
                            uint32_t stage, uint64_t usage, SRBackend* owner = fake_owner(1),
                            int filter = GL_NEAREST) {
  return EGLProxyKey{width, height, context, filter, owner,
                     srqiv::make_format_stage(format, stage), usage};
}

// Lines logged with the engine's tag.
inline std::vector<std::string> engine_log() {
  std::vector<std::string> lines;
  for (const auto& entry : orvia::platform::log_captured()) {
    // Filtering by tag lets tests compare the whole log exactly, undisturbed by lines from other
    // sources.
    if (entry.tag == "QIVJNI") lines.push_back(entry.text);
  }
  return lines;
}

inline bool logged(const std::string& text) {
  for (const auto& line : engine_log()) {
    if (line == text) return true;
  }
  return false;
}

using orvia::half_to_float;

// Each test gets its own context, and teardown clears the state that outlives a test.
class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(egl_.ok()) << egl_.error();
    orvia::platform::log_clear();
  }
  void TearDown() override {
    // GL objects are deleted at once only in their own context, so it is made current before
    // anything is released.
    egl_.make_current();
    // Force ignores holds a test left behind.
    srqiv::release_proxies_if([](const EGLProxyKey&) { return true; }, true);
    srqiv::drop_watermark_of_context(egl_.context());
    orvia::platform::hardware_buffer_set_row_alignment(0);
    orvia::platform::hardware_buffer_fail_allocations(false);
    orvia::platform::hardware_buffer_fail_locks(false);
    // Runs last, when the cache is empty, so a remaining buffer is a leak.
    EXPECT_EQ(orvia::platform::hardware_buffer_live_count(), 0);
  }

  EGLContext context() const { return egl_.context(); }

  orvia::platform::HeadlessEgl egl_;
};

}  // namespace srqiv_test
