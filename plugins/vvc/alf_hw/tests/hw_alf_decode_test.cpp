// The hardware-ALF road on real streams: each 1080p stream is decoded through
// the decoder library's interface twice, once with hardware ALF wanted (the
// library loaded from /system/lib64, seen here through ORVIA_SYSTEM_LIB64) and
// once without; the cropped output of both roads must be the same bytes, and
// hardware ALF must stay on (no failure made the decoder fall back), and the
// library must have filtered pictures (its own count says so). A library whose
// processing fails makes the decoder fall back to the CPU filter for the
// same picture: the output stays the same.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kemvvc_decode_api.h"
#include "md5.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

std::string g_log;
vvc::Md5* g_md5 = nullptr;
std::vector<uint8_t> g_planes[3];
int g_pictures = 0;

void capture(int, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  g_log += line;
}

// Hands out a buffer of the cropped size; the picture is hashed at the next
// call (or at the end), once the library has copied it in.
struct Pending {
  int width[3], height[3], bytes, planes;
  bool valid = false;
} g_pending;

void hashPending() {
  if (!g_pending.valid) return;
  for (int c = 0; c < g_pending.planes; ++c)
    g_md5->update(g_planes[c].data(), size_t(g_pending.width[c]) * g_pending.height[c] * g_pending.bytes);
  g_pending.valid = false;
}

int output(vvc_decode_frame* f) {
  hashPending();
  g_pending.bytes = f->outputBitDepth > 8 ? 2 : 1;
  g_pending.planes = f->chromaFormat == 0 ? 1 : 3;
  for (int c = 0; c < 3; ++c) {
    g_pending.width[c] = f->width[c];
    g_pending.height[c] = f->height[c];
    g_planes[c].assign(size_t(f->width[c]) * f->height[c] * g_pending.bytes, 0);
    f->stride[c] = f->width[c] * g_pending.bytes;
    f->plane[c] = g_planes[c].data();
  }
  g_pending.valid = true;
  ++g_pictures;
  return 0;
}

std::string decode(const std::string& stream, int useMvpu, int threads) {
  const std::string bytes = orvia_test::readFileText(stream);
  vvc::Md5 md5;
  g_md5 = &md5;
  g_pictures = 0;
  vvc_decode_params params{};
  params.threads = threads;
  params.frameContexts = 1;
  params.extraPictures = 3;
  params.use_mvpu = useMvpu;
  params.scheduleMode = 3;
  params.logCallback = capture;
  void* handle = nullptr;
  EXPECT_EQ(kemvvc_decode_api_init(&params, "", output, &handle), 0);
  if (handle == nullptr) return "";
  int32_t got = 0;
  vvc_decode_frame frame{};
  frame.gotPicture = &got;
  frame.data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  frame.size = static_cast<int32_t>(bytes.size());
  EXPECT_EQ(kemvvc_decode_api_decode(handle, &frame), 0);
  for (int i = 0; i < 1000; ++i) {
    got = 0;
    frame.data = nullptr;
    frame.size = 0;
    if (kemvvc_decode_api_decode(handle, &frame) != 0 || got == 0) break;
  }
  hashPending();
  kemvvc_decode_api_flush(handle);
  kemvvc_decode_api_close(handle);
  uint8_t digest[16];
  md5.finish(digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Pictures the substitute library filtered in this process so far (0 while it
// is not loaded).
int libraryPictures() {
  void* lib = dlopen(orvia_test::buildPath(ALF_VORE_DIR "/libalf.vore.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return 0;
  auto count = reinterpret_cast<int (*)()>(dlsym(lib, "voreTestProcessedPictures"));
  const int n = count != nullptr ? count() : 0;
  dlclose(lib);
  return n;
}

class HwAlfDecode : public ::testing::TestWithParam<const char*> {};

TEST_P(HwAlfDecode, HardwareRoadGivesTheSoftwareRoadsPictures) {
  const std::string stream = orvia_test::sourcePath(VVC_TESTDATA_DIR) + "/" + GetParam();
  setenv("ORVIA_SYSTEM_LIB64", orvia_test::buildPath(ALF_VORE_DIR).c_str(), 1);
  g_log.clear();
  const std::string software = decode(stream, 0, 2);
  const int pictures = g_pictures;
  const int before = libraryPictures();
  const std::string hardware = decode(stream, 1, 2);
  const int filtered = libraryPictures() - before;
  unsetenv("ORVIA_SYSTEM_LIB64");
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(g_pictures, pictures);
  EXPECT_EQ(hardware, software) << GetParam();
  // Pictures whose slices all have ALF off never reach the library; the rest
  // of the output must have come through it.
  EXPECT_GT(filtered, 0) << "the library filtered no picture";
  EXPECT_LE(filtered, pictures);
  EXPECT_NE(g_log.find("open /system/lib64/libalf.vore.so successfully"), std::string::npos) << g_log;
  EXPECT_EQ(g_log.find("start use cpu"), std::string::npos) << g_log;
}

TEST_P(HwAlfDecode, FailedHardwareProcessingFallsBackToTheCpuFilter) {
  const std::string stream = orvia_test::sourcePath(VVC_TESTDATA_DIR) + "/" + GetParam();
  const std::string software = decode(stream, 0, 0);
  const int pictures = g_pictures;
  setenv("ORVIA_SYSTEM_LIB64", orvia_test::buildPath(ALF_VORE_DIR).c_str(), 1);
  setenv("ORVIA_ALF_VORE_FAIL", "process", 1);
  g_log.clear();
  const std::string fallback = decode(stream, 1, 0);
  unsetenv("ORVIA_ALF_VORE_FAIL");
  unsetenv("ORVIA_SYSTEM_LIB64");
  EXPECT_EQ(g_pictures, pictures);
  EXPECT_EQ(fallback, software) << GetParam();
  EXPECT_NE(g_log.find("open /system/lib64/libalf.vore.so successfully"), std::string::npos) << g_log;
}

// A library whose wait for a result fails: hardware ALF is switched off and
// the decoder goes on; the picture whose wait failed is kept as the library
// left it (here filtered, as this library filters when it processes), and
// every picture comes out. One stream suffices.
TEST_P(HwAlfDecode, FailedHardwareWaitKeepsEveryPicture) {
  if (std::string(GetParam()) != "SDH_A_Dolby_2.bit") GTEST_SKIP() << "one stream suffices";
  const std::string stream = orvia_test::sourcePath(VVC_TESTDATA_DIR) + "/" + GetParam();
  const std::string software = decode(stream, 0, 2);
  const int pictures = g_pictures;
  setenv("ORVIA_SYSTEM_LIB64", orvia_test::buildPath(ALF_VORE_DIR).c_str(), 1);
  setenv("ORVIA_ALF_VORE_FAIL", "sync", 1);
  g_log.clear();
  const std::string hardware = decode(stream, 1, 2);
  unsetenv("ORVIA_ALF_VORE_FAIL");
  unsetenv("ORVIA_SYSTEM_LIB64");
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(g_pictures, pictures);
  EXPECT_EQ(hardware, software) << GetParam();
  EXPECT_NE(g_log.find("finishPicture syncLastFrameResultExt failed!  start use cpu"), std::string::npos)
      << g_log;
}

INSTANTIATE_TEST_SUITE_P(Streams1080p, HwAlfDecode,
                         ::testing::Values("SDH_A_Dolby_2.bit", "CCALF_B_Sharp_3.bit",
                                           "CCALF_A_Sharp_3.bit"));

}  // namespace
