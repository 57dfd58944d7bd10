// The hardware-ALF road: the binding of libalf.vore.so (loaded from the device
// paths, seen here through ORVIA_SYSTEM_LIB64 / ORVIA_VENDOR_LIB64), the
// request records, and this machine's library, whose output must equal the
// CPU loop filter's on the same picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alf_ctu.h"
#include "hw_alf_binding.h"
#include "log.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Collects the log lines of the running test; Env empties it at the start, so text from an earlier
// test cannot satisfy a search.
std::string g_log;

// vsnprintf cuts a line at 511 characters, so an expected text has to lie within that length.
void capture(int, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  g_log += line;
}

// Sets up the library's surroundings for one test and takes them down when the scope ends, also
// when an ASSERT leaves the test early. It has to exist before bindHardwareAlf runs, since the
// binding opens the library and logs at once.
struct Env {
  Env(const char* system, const char* vendor, const char* fail = nullptr, const char* version = nullptr) {
    set("ORVIA_SYSTEM_LIB64", system);
    set("ORVIA_VENDOR_LIB64", vendor);
    set("ORVIA_ALF_VORE_FAIL", fail);
    set("ORVIA_ALF_VORE_VERSION", version);
    g_log.clear();
    vvcd_set_log_callback(capture);
  }
  // The variables are removed, not put back to the values they had before the test.
  ~Env() {
    for (const char* name : {"ORVIA_SYSTEM_LIB64", "ORVIA_VENDOR_LIB64", "ORVIA_ALF_VORE_FAIL", "ORVIA_ALF_VORE_VERSION"})
      unsetenv(name);
    vvcd_set_log_callback(nullptr);
  }
  // A null value removes the variable, so a setting inherited from the shell does not reach the
  // test.
  static void set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
};

const std::string kLibDirPath = orvia_test::buildPath(ALF_VORE_DIR);
// Points into kLibDirPath, which therefore has to be defined first: objects in one source file are
// initialised in the order of their definitions.
const char* kLibDir = kLibDirPath.c_str();

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both directories hold a library, yet the word is 0, so the binding returns before dlopen. The
// empty log proves it, because each outcome of the opening writes a line. The index and thread
// count are stored before that return.
TEST(HwAlfBinding, NotWantedOpensNothing) {
  Env env(kLibDir, kLibDir);
  int32_t use = 0;
  HwAlfBinding b;
  EXPECT_EQ(bindHardwareAlf(&b, &use, 0, nullptr, 4, 1), 0);
  EXPECT_EQ(b.library, nullptr);
  EXPECT_EQ(b.processor, nullptr);
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(b.poolThreads, 4);
  EXPECT_EQ(g_log, "");
}

// With both paths failing, the binding clears the word and makes no processor, so there is nothing
// to release.
TEST(HwAlfBinding, NoLibraryFallsBackToTheCpu) {
  Env env(nullptr, nullptr);
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  EXPECT_EQ(use, 0);
  EXPECT_TRUE(has(g_log, "[kemvvc] can NOT open /vendor/lib64/libalf.vore.so or /system/lib64/libalf.vore.so , use cpu\n")) << g_log;
}

// The system path fails first and the vendor path is tried next. A requested minimum of 0 is
// stored and logged as -1, and the version is not compared.
TEST(HwAlfBinding, VendorPathAloneIsUsed) {
  Env env(nullptr, kLibDir);
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  EXPECT_EQ(use, 1);
  EXPECT_NE(b.processor, nullptr);
  EXPECT_TRUE(has(g_log, "[kemvvc] open /vendor/lib64/libalf.vore.so successfully\n")) << g_log;
  EXPECT_FALSE(has(g_log, "/system/lib64/libalf.vore.so successfully")) << g_log;
  EXPECT_TRUE(has(g_log, "use_mvpu:1, enable_submodule_version_num:-1, current submodule version num:1 \n")) << g_log;
  releaseHardwareAlf(&b);
  EXPECT_EQ(b.processor, nullptr);
}

// Version 3 is below the minimum of 5, so the word is cleared before the processor is created.
// Creation still goes ahead, which is why the test has a processor to release.
TEST(HwAlfBinding, OlderLibraryIsSetUpButNotUsed) {
  Env env(kLibDir, nullptr, nullptr, "3");
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 5, nullptr, 0, 0);
  EXPECT_EQ(use, 0);
  EXPECT_NE(b.processor, nullptr);
  EXPECT_TRUE(has(g_log, "[kemvvc] open /system/lib64/libalf.vore.so successfully\n")) << g_log;
  EXPECT_TRUE(has(g_log, "use_mvpu:0, enable_submodule_version_num:5, current submodule version num:3 \n")) << g_log;
  releaseHardwareAlf(&b);
}

// `fail` is the value given to ORVIA_ALF_VORE_FAIL and `line` is the log text that this failure
// has to produce.
struct FailureCase {
  const char* fail;
  const char* line;
};

class HwAlfBindingFailures : public ::testing::TestWithParam<FailureCase> {};

// On both failures the binding destroys the processor itself and clears the pointer, so the test
// makes no release call.
TEST_P(HwAlfBindingFailures, TurnHardwareAlfOff) {
  Env env(kLibDir, nullptr, GetParam().fail);
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  EXPECT_EQ(use, 0);
  EXPECT_EQ(b.processor, nullptr);
  EXPECT_TRUE(has(g_log, GetParam().line)) << g_log;
}

INSTANTIATE_TEST_SUITE_P(Table, HwAlfBindingFailures,
                         ::testing::Values(FailureCase{"create", "[kemvvc] createAlfProcessor failed!\n"},
                                           FailureCase{"init", "[kemvvc] initProcessor failed!\n"}));

TEST(HwAlfBinding, LibraryWithoutTheFunctionsIsNotUsed) {
  // A library under the device name that lacks the vendor's functions.
  const std::string dir = testing::TempDir() + "hw_alf_missing_" + std::to_string(getpid());
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string link = dir + "/libalf.vore.so";
  // symlink fails when the name exists, so a link left by an interrupted run has to go first.
  std::remove(link.c_str());
  ASSERT_EQ(symlink(orvia_test::buildPath(OTHER_LIBRARY).c_str(), link.c_str()), 0);
  Env env(dir.c_str(), nullptr);
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  // A loaded library stays mapped after its path is gone. Cleaning up before the checks leaves no
  // files behind when one of them fails.
  std::remove(link.c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(use, 0);
  EXPECT_TRUE(has(g_log, "[kemvvc] libalf.so no necessary Func ")) << g_log;
  // This is the first name looked up, and the lookup stops there, so the dlerror text names it.
  EXPECT_TRUE(has(g_log, "voreCreateAlfProcessor")) << g_log;
}

struct EligibleCase {
  int w, h, log2Ctu, depth;
  bool noPartition, vb, alf, eligible;
};

// Height 1152 is the last one accepted and 1200 is over it. Height 1082 is low enough but leaves 2
// when divided by 4, so it is refused too.
TEST(HwAlfBinding, EligiblePictures) {
  const EligibleCase cases[] = {
      {1920, 1080, 7, 10, true, false, true, true},  {1920, 1088, 7, 10, true, false, true, true},
      {1920, 1152, 7, 10, true, false, true, true},  {1920, 1200, 7, 10, true, false, true, false},
      {1920, 1082, 7, 10, true, false, true, false}, {3840, 2160, 7, 10, true, false, true, false},
      {1280, 720, 7, 10, true, false, true, false},  {1920, 1080, 7, 8, true, false, true, false},
      {1920, 1080, 6, 10, true, false, true, false}, {1920, 1080, 7, 10, false, false, true, false},
      {1920, 1080, 7, 10, true, true, true, false},   {1920, 1080, 7, 10, true, false, false, false},
  };
  for (const EligibleCase& c : cases)
    EXPECT_EQ(hwAlfEligible(c.w, c.h, c.log2Ctu, c.depth, c.noPartition, c.vb, c.alf), c.eligible)
        << c.w << "x" << c.h << " ctu " << (1 << c.log2Ctu) << " " << c.depth << " bits";
}

// ---------------------------------------------------------------------------
// A picture after SAO with ALF syntax and APS tables drawn at random, filtered
// by the CPU loop filter directly and by the library through the records.

struct Planes {
  // Samples of border on every side of a plane. The final comparison covers the border as well, so
  // a write outside the picture by only one of the two roads shows up.
  static constexpr int kMargin = 8;
  int width[3], height[3], stride[3], bytes;
  std::vector<uint8_t> data[3];
  // Skips the top border rows and the left border, in bytes. For 1920 wide 10-bit luma the stride
  // is 1936 samples, so the offset is (8 * 1936 + 8) * 2 = 30992.
  void* origin(int c) { return data[c].data() + (kMargin * stride[c] + kMargin) * bytes; }
};

Planes makePlanes(int w, int h, int depth, std::mt19937& rng) {
  Planes p;
  p.bytes = depth > 8 ? 2 : 1;
  for (int c = 0; c < 3; ++c) {
    // Chroma has half the luma size in both directions, as in 4:2:0.
    p.width[c] = c ? w / 2 : w;
    p.height[c] = c ? h / 2 : h;
    p.stride[c] = p.width[c] + 2 * Planes::kMargin;
    p.data[c].resize(size_t(p.stride[c]) * (p.height[c] + 2 * Planes::kMargin) * p.bytes);
    // Smooth content with noise, so that classes and clipping vary.
    for (int y = 0; y < p.height[c] + 2 * Planes::kMargin; ++y)
      for (int x = 0; x < p.stride[c]; ++x) {
        // The sum is at most 599 + 199 = 798, which fits 10 bits; for 8 bits the shift by 2 brings
        // it down to at most 199.
        const int v = ((x * 7 + y * 3 + c * 50) % 600 + int(rng() % 200)) >> (depth == 8 ? 2 : 0);
        const size_t i = size_t(y) * p.stride[c] + x;
        if (p.bytes == 2) reinterpret_cast<uint16_t*>(p.data[c].data())[i] = uint16_t(v);
        else p.data[c][i] = uint8_t(v);
      }
  }
  return p;
}

struct AlfCase {
  int width, height, ctuSize, depth;
};

class HwAlfRoad : public ::testing::TestWithParam<AlfCase> {};

// Both roads start from identical samples and share the same syntax and tables, so any difference
// in the result comes from the filtering or from the records that describe it.
TEST_P(HwAlfRoad, LibraryOutputEqualsTheCpuLoopFilter) {
  const AlfCase& c = GetParam();
  // The seed depends only on the case, so a failure repeats with the same picture and the same
  // filters.
  std::mt19937 rng(1234 + c.width + c.depth);
  auto tables = std::make_unique<VVCD_ALF_Tables>();
  VVCD_ALF_Context ctx;
  ASSERT_EQ(VVCD_ALF_InitContext(&ctx, tables.get(), c.depth), 0);

  VVCD_ALF_SliceAlf slice{};
  slice.lumaEnabled = slice.cbEnabled = slice.crEnabled = slice.ccCbEnabled = slice.ccCrEnabled = 1;
  slice.numLumaAps = 3;
  // The ids have gaps and differ from their positions, so code that confuses an index into the
  // slice's list with an APS id picks the wrong set.
  const uint8_t ids[3] = {2, 5, 7};
  for (int n = 0; n < 3; ++n) {
    const int id = ids[n];
    slice.lumaApsId[n] = uint8_t(id);
    int16_t coeff[25][12];
    uint16_t clip[25][12];
    // The first two sets stay within -40..40 and the third spans -100..100, so that different
    // coeffRange values can occur.
    const int range = n == 2 ? 100 : 40;
    bool anyClip = false, w42 = true, w63 = true;
    int maxClip = 0;
    for (int k = 0; k < 25; ++k)
      for (int i = 0; i < 12; ++i) {
        coeff[k][i] = int16_t(int(rng() % (2 * range + 1)) - range);
        // The first set uses index 0 throughout, which makes every clip value the sample maximum
        // and leaves anyClip false.
        const int idx = n == 0 ? 0 : int(rng() % 4);
        // For 10 bits, indices 0 to 3 give 1023, 128, 32 and 8.
        clip[k][i] = uint16_t(idx == 0 ? (1 << c.depth) - 1 : 1 << (c.depth - 2 * idx - 1));
        anyClip = anyClip || idx != 0;
        maxClip = clip[k][i] > maxClip ? clip[k][i] : maxClip;
        w42 = w42 && coeff[k][i] >= -42 && coeff[k][i] <= 42;
        w63 = w63 && coeff[k][i] >= -63 && coeff[k][i] <= 63;
      }
    VVCD_ALF_BuildLumaCoeffSet(&tables->lumaSets[id], coeff);
    VVCD_ALF_BuildLumaClipSet(&tables->lumaClips[id], clip, c.depth);
    // Both fields are worked out from the drawn values, so they agree with the tables built above.
    // The first set gets noClip 1. The first two sets always get coeffRange 1, since 40 is within
    // 42.
    slice.noClip[id] = anyClip ? 0 : 1;
    slice.coeffRange[id] = w42 ? 1 : (maxClip <= 128 || w63) ? 2 : 0;
  }
  slice.chromaApsId = 4;
  slice.ccCbApsId = 1;
  slice.ccCrApsId = 6;
  for (int alt = 0; alt < 8; ++alt) {
    for (int j = 0; j < 6; ++j) {
      tables->chromaCoeff[4][alt][j] = int16_t(int(rng() % 81) - 40);
      const int idx = int(rng() % 4);
      // Index 0 gives 1 << depth here, 1024 for 10 bits, where the luma table uses 1023.
      tables->chromaClip[4][alt][j] = int16_t(idx == 0 ? 1 << c.depth : 1 << (c.depth - 2 * idx - 1));
    }
    // The seventh entry is not drawn: it is 128 with the widest clip value in all eight
    // alternatives.
    tables->chromaCoeff[4][alt][6] = 128;
    tables->chromaClip[4][alt][6] = int16_t(1 << c.depth);
  }
  // Zero or a signed power of two; the eighth entry of each filter stays 0.
  static const int kCc[] = {0, 1, -1, 2, -2, 4, -4, 8, -8};
  for (int f = 0; f < 4; ++f)
    for (int j = 0; j < 8; ++j) {
      tables->ccAlfCb[1][f][j] = int16_t(j < 7 ? kCc[rng() % 9] : 0);
      tables->ccAlfCr[6][f][j] = int16_t(j < 7 ? kCc[rng() % 9] : 0);
    }

  // Rounded up so that partial CTUs count. A 264x136 picture with CTUs of 64 has 5 columns and 3
  // rows, and its last column and last row are only 8 samples wide and high.
  const int cols = (c.width + c.ctuSize - 1) / c.ctuSize, rows = (c.height + c.ctuSize - 1) / c.ctuSize;
  const int n = cols * rows;
  std::vector<VVCD_AlfCtuParam> params(static_cast<size_t>(n));
  for (VVCD_AlfCtuParam& p : params) {
    p.ctbFlag[0] = rng() % 5 != 0;
    p.ctbFlag[1] = rng() % 2;
    p.ctbFlag[2] = rng() % 2;
    p.useApsFlag = rng() % 2;
    p.apsIdx = uint8_t(rng() % 3);
    // Has to match apsIdx, because the fill takes the filter number from apsIdx but the
    // coefficient pointer from lumaApsId.
    p.lumaApsId = slice.lumaApsId[p.apsIdx];
    p.fixedFilterIdx = uint8_t(rng() % 16);
    p.altIdx[0] = uint8_t(rng() % 8);
    p.altIdx[1] = uint8_t(rng() % 8);
    // Values 0 to 4: 0 is off and 1 to 4 select one of the four filters.
    p.ccIdc[0] = uint8_t(rng() % 5);
    p.ccIdc[1] = uint8_t(rng() % 5);
  }

  // Both roads filter in place, so each gets its own copy; `input` stays unfiltered to show
  // afterwards that the filter did something.
  Planes cpu = makePlanes(c.width, c.height, c.depth, rng);
  Planes hw = cpu;
  const Planes input = cpu;

  // The CPU road: the loop filter over every CTU in raster order.
  std::vector<int32_t> zeros(size_t(n), 0);
  // Every CTU points at the one slice record, and the zeros below put them all in slice 0 and tile
  // 0.
  std::vector<const VVCD_ALF_SliceAlf*> slices(size_t(n), &slice);
  VVCD_ALF_Frame frame{};
  frame.width = c.width;
  frame.height = c.height;
  frame.ctuSize = c.ctuSize;
  frame.widthInCtus = cols;
  frame.heightInCtus = rows;
  for (int p = 0; p < 3; ++p) {
    frame.plane[p] = cpu.origin(p);
    frame.stride[p] = cpu.stride[p];
  }
  frame.loopFilterAcrossSlices = frame.loopFilterAcrossTiles = 1;
  frame.sliceIdx = zeros.data();
  frame.tileIdx = zeros.data();
  frame.ctuParams = params.data();
  frame.slice = slices.data();
  auto work = std::make_unique<VVCD_ALF_WorkArea>();
  for (int a = 0; a < n; ++a) ASSERT_EQ(VVCD_ALF_ProcessCtu(&ctx, &frame, work.get(), a), 0);
  // The filter changed every plane, so equal outputs mean something.
  for (int p = 0; p < 3; ++p) ASSERT_FALSE(cpu.data[p] == input.data[p]) << "plane " << p;

  // The hardware road: the records through the library.
  Env env(kLibDir, nullptr);
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  // Stops here if the library did not bind, so a missing library is not reported as a filtering
  // error.
  ASSERT_EQ(use, 1) << g_log;
  HwAlfPicture pic{};
  for (int p = 0; p < 3; ++p) {
    pic.plane[p] = hw.origin(p);
    pic.stride[p] = hw.stride[p];
  }
  pic.width = c.width;
  pic.height = c.height;
  pic.ctuSize = c.ctuSize;
  pic.bitDepth = c.depth;
  // The wait below has to name this same picture number.
  pic.poc = 17;
  pic.ctuParams = params.data();
  pic.slice = &slice;
  pic.tables = tables.get();
  auto request = std::make_unique<HwAlfRequest>();
  auto table = std::make_unique<HwAlfTable>();
  // The order matters: clear, fill, submit, then wait. The planes may be compared only after the
  // wait has returned 0.
  clearHwAlfRequest(request.get());
  ASSERT_EQ(fillHwAlfRequest(pic, 0, 0, n, request.get(), table.get()), 0);
  ASSERT_EQ(hwAlfSubmit(&b, request.get(), table.get()), 0);
  ASSERT_EQ(hwAlfSync(&b, 17, kHwAlfSyncFinish), 0);
  // Still 1, so neither the submission nor the wait took a failure path.
  EXPECT_EQ(use, 1);
  releaseHardwareAlf(&b);

  for (int p = 0; p < 3; ++p) EXPECT_TRUE(cpu.data[p] == hw.data[p]) << "plane " << p;
}

// Only the first case would pass hwAlfEligible. The others reach the library because hwAlfSubmit
// does not check that, and they add 8-bit samples, smaller CTUs and narrow edge columns.
INSTANTIATE_TEST_SUITE_P(Pictures, HwAlfRoad,
                         ::testing::Values(AlfCase{1920, 1080, 128, 10}, AlfCase{264, 136, 64, 8},
                                           AlfCase{200, 96, 32, 10}));

// The records as the library reads them, byte by byte, for the largest picture.
TEST(HwAlfRequest, LayoutOfA1920x1080Picture) {
  auto tables = std::make_unique<VVCD_ALF_Tables>();
  VVCD_ALF_SliceAlf slice{};
  slice.lumaEnabled = slice.cbEnabled = slice.crEnabled = slice.ccCbEnabled = slice.ccCrEnabled = 1;
  slice.numLumaAps = 2;
  slice.lumaApsId[0] = 3;
  slice.lumaApsId[1] = 6;
  slice.chromaApsId = 2;
  slice.ccCbApsId = 5;
  slice.ccCrApsId = 1;
  // 15 columns by 9 rows. The entries not set below stay zero, so only the first and last CTU have
  // filters on.
  std::vector<VVCD_AlfCtuParam> params(135);
  VVCD_AlfCtuParam& a = params[0];
  a.ctbFlag[0] = 1; a.ctbFlag[1] = 1; a.ctbFlag[2] = 0;
  a.useApsFlag = 1; a.apsIdx = 1; a.lumaApsId = 6;
  a.altIdx[0] = 3; a.altIdx[1] = 5;
  a.ccIdc[0] = 2; a.ccIdc[1] = 0;
  VVCD_AlfCtuParam& z = params[134];
  z.ctbFlag[0] = 1; z.fixedFilterIdx = 9;
  z.ctbFlag[2] = 1; z.altIdx[1] = 1; z.ccIdc[1] = 4;
  // These only provide distinct addresses; the fill stores them without reading a sample.
  uint16_t planes[3][4];
  HwAlfPicture pic{{planes[0], planes[1], planes[2]}, {2048, 1024, 1024}, 1920, 1080, 128, 10, 33,
                   params.data(), &slice, tables.get()};
  // Filled with 0xee, so a byte that was never written cannot pass for a zero.
  std::vector<uint8_t> req(sizeof(HwAlfRequest), 0xee), tab(sizeof(HwAlfTable), 0xee);
  auto* r = reinterpret_cast<HwAlfRequest*>(req.data());
  auto* t = reinterpret_cast<HwAlfTable*>(tab.data());
  clearHwAlfRequest(r);
  // CTU entries begin at byte 74 and take 10 bytes each.
  EXPECT_EQ(req[74 + 7], 0xee);  // byte 7 is the fill's
  EXPECT_EQ(req[74 + 8], 0);
  ASSERT_EQ(fillHwAlfRequest(pic, 0, 0, 135, r, t), 0);
  auto u16 = [](const std::vector<uint8_t>& v, size_t at) { return v[at] | (v[at + 1] << 8); };
  // memcpy avoids reading through a misaligned or wrongly typed pointer.
  auto i32 = [](const std::vector<uint8_t>& v, size_t at) {
    int32_t x;
    std::memcpy(&x, &v[at], 4);
    return x;
  };
  auto ptr = [](const std::vector<uint8_t>& v, size_t at) {
    const void* p;
    std::memcpy(&p, &v[at], 8);
    return p;
  };
  EXPECT_EQ(ptr(req, 0), planes[0]);
  EXPECT_EQ(ptr(req, 40), planes[1]);
  EXPECT_EQ(u16(req, 24), 2048);
  EXPECT_EQ(u16(req, 60), 1024);
  EXPECT_EQ(u16(req, 64), 0);
  EXPECT_EQ(u16(req, 68), 135);
  EXPECT_EQ(u16(req, 70), 128);
  EXPECT_EQ(u16(req, 72), 128);
  // CTU 0: CC on Cb with idc 2, luma from the second luma APS.
  const uint8_t first[10] = {2, 0, 1, 1 + 2, 0, 3, 5, 0, 17, 0};
  // The fourth byte is ALF plus cross-component filtering, 1 + 2. The 17 is 16 plus APS index 1,
  // in the low byte of a 16-bit field.
  EXPECT_EQ(0, std::memcmp(&req[74], first, 10));
  // CTU 134: fixed set 9, Cr with CC idc 4.
  const uint8_t last[10] = {0, 4, 1, 0, 1 + 2, 0, 1, 0, 9, 0};
  EXPECT_EQ(0, std::memcmp(&req[74 + 1340], last, 10));
  // Index 2 selects filter 1. Each array holds 135 pointers of 8 bytes, so the Cr array starts at
  // 1424 + 1080 = 2504, and the arrays of the table record are spaced the same way.
  EXPECT_EQ(ptr(req, 1424), tables->ccAlfCb[5][1]);
  EXPECT_EQ(ptr(req, 2504), nullptr);
  EXPECT_EQ(ptr(req, 2504 + 8 * 134), tables->ccAlfCr[1][3]);
  EXPECT_EQ(i32(req, 6284), 2);
  EXPECT_EQ(u16(tab, 0), 10);
  EXPECT_EQ(ptr(tab, 8), &tables->lumaSets[6]);
  EXPECT_EQ(ptr(tab, 1088), &tables->lumaClips[6]);
  // The last CTU uses a fixed set, so it has no luma pointer.
  EXPECT_EQ(ptr(tab, 8 + 8 * 134), nullptr);
  EXPECT_EQ(ptr(tab, 2168), tables->chromaCoeff[2][3]);
  // Cr is off in the first CTU.
  EXPECT_EQ(ptr(tab, 3248), nullptr);
  EXPECT_EQ(ptr(tab, 3248 + 8 * 134), tables->chromaCoeff[2][1]);
  EXPECT_EQ(ptr(tab, 4328), tables->chromaClip[2][3]);
  EXPECT_EQ(ptr(tab, 5408 + 8 * 134), tables->chromaClip[2][1]);
  EXPECT_EQ(i32(tab, 6488), 10);
  EXPECT_EQ(i32(tab, 6496), 128);
  EXPECT_EQ(i32(tab, 6504), 1920);
  // Nine rows of 128 would be 1152, cut to the picture's height.
  EXPECT_EQ(i32(tab, 6508), 1080);
  EXPECT_EQ(i32(tab, 6512), 33);
}

TEST(HwAlfRequest, FailedSubmissionTurnsHardwareAlfOff) {
  Env env(kLibDir, nullptr, "process");
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  // This failure mode lets the binding succeed, so the word is cleared by the submission and by
  // nothing before it.
  ASSERT_EQ(use, 1);
  FILE* diag = orvia_test::tempStream();
  ASSERT_NE(diag, nullptr) << "no scratch stream in " << orvia_test::tempDir();
  // hwAlfSubmit reports through printDiagnostic and not through the log, so g_log would not hold
  // the line.
  vvc::setDiagnosticStream(diag);
  auto request = std::make_unique<HwAlfRequest>();
  auto table = std::make_unique<HwAlfTable>();
  request->requestWord = 2;
  EXPECT_NE(hwAlfSubmit(&b, request.get(), table.get()), 0);
  // Detached before fclose, so that no later diagnostic goes to a closed stream.
  vvc::setDiagnosticStream(nullptr);
  EXPECT_EQ(use, 0);
  // Besides going back to the start, this is the repositioning that C requires between writing to
  // a stream and reading from it.
  std::rewind(diag);
  // Zeroed and read one byte short, so the text always ends in a null byte.
  char text[128] = {};
  std::fread(text, 1, sizeof text - 1, diag);
  std::fclose(diag);
  EXPECT_STREQ(text, "-----mvpu ALF doProcess failed with res:-6 start use cpu！\n");
  releaseHardwareAlf(&b);
}

// No picture is submitted first; the failure comes from the environment setting. The tag in the
// expected text shows that the line was used as a format.
TEST(HwAlfRequest, FailedSyncTurnsHardwareAlfOffWithItsLine) {
  Env env(kLibDir, nullptr, "sync");
  int32_t use = 1;
  HwAlfBinding b;
  bindHardwareAlf(&b, &use, 0, nullptr, 0, 0);
  ASSERT_EQ(use, 1);
  EXPECT_NE(hwAlfSync(&b, 4, kHwAlfSyncInter), 0);
  EXPECT_EQ(use, 0);
  EXPECT_TRUE(has(g_log, "[kemvvc] INTER syncLastFrameResultExt failed!  start use cpu！\n")) << g_log;
  // A failed wait clears the word but keeps the processor, so it still has to be released.
  releaseHardwareAlf(&b);
}

}  // namespace
