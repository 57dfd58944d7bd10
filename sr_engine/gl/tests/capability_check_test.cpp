// Runs with Mesa told to hide GL_OES_texture_npot: the process's one-time
// capability check fails, and stays failed.
#include "gl_test_support.h"

#include <srqiv/gles_context.h>

#include <cstdlib>

namespace {

using namespace srqiv_test;

// Set before any context exists (Mesa reads it when it makes one).
const bool kNpotHidden = setenv("MESA_EXTENSION_OVERRIDE", "-GL_OES_texture_npot", 1) == 0;

using CapabilityCheck = GlTest;

TEST_F(CapabilityCheck, FailsForEverWithoutNonPowerOfTwoTextures) {
  ASSERT_TRUE(kNpotHidden);
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  ASSERT_NE(extensions, nullptr);
  ASSERT_EQ(std::strstr(extensions, "GL_OES_texture_npot"), nullptr)
      << "MESA_EXTENSION_OVERRIDE=-GL_OES_texture_npot did not take effect";

  // Without a current context nothing is checked yet.
  egl_.release_current();
  EXPECT_EQ(srqiv::check_gles_context(), EGL_NO_CONTEXT);
  EXPECT_TRUE(engine_log().empty());
  ASSERT_TRUE(egl_.make_current());

  EXPECT_EQ(srqiv::check_gles_context(), EGL_NO_CONTEXT);
  const std::string failed = "Check failed: ext_valid ==> requested_exts[i]\n\n";
  std::vector<std::string> expected = {"GL Extensions:" + std::string(extensions) + "\n", failed,
                                       failed, failed};
  EXPECT_EQ(engine_log(), expected);  // the missing one and every one after it; no version

  orvia::platform::log_clear();
  EXPECT_EQ(srqiv::check_gles_context(), EGL_NO_CONTEXT);
  EXPECT_TRUE(engine_log().empty());  // kept, not checked again
}

}  // namespace
