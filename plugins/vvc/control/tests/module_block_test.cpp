// The module block of the block decoder: sizes for a sequence's geometry,
// the carving of one allocation among the modules, and its use by the
// decoder's reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alf_slice_tables.h"
#include "decoder_contexts.h"
#include "decoder_test_streams.h"
#include "inter_mc.h"
#include "intra_pred.h"
#include "iqt.h"
#include "log.h"
#include "sao_ctu.h"

namespace vvc {
namespace test {
namespace {

uint64_t r128(uint64_t n) { return (n + 127) / 128 * 128; }

// What each module needs, written from what its buffers hold rather than
// taken from the modules' size queries.
struct Geometry {
  int width, height, ctuSize, bitDepth, threads;
  bool alf;
};

uint64_t intraBytes() { return 5504; }    // one intra context
uint64_t iqtBytes() { return 58496; }     // one transform context with its buffers
uint64_t interBytes(int S) {
  return r128(sizeof(VVCD_InterMc)) +
         r128(135 * 128 * 2) +                           // first pass: 128 + 7 rows of 128
         r128(136 * 136 * 2) +                           // padded fetch window
         2 * (r128(2 * S * S) + 2 * r128(2 * S * S / 4)) +  // per list: Y, Cb, Cr of a CTU
         r128(64 * 4 * 4 * 2 * 2) + r128(6 * 112 * 112) +   // GPM offsets and masks
         r128(3 * 128 * 128 * 2);                           // affine prediction, two gradients
}
// SAO keeps, per component, a column per picture row, a row per picture
// column and two corner samples per CTU row.
uint64_t saoBytes(const Geometry& g) {
  const uint64_t e = g.bitDepth > 8 ? 2 : 1;
  const uint64_t rows = (g.height + g.ctuSize - 1) / g.ctuSize;
  return e * (g.height + g.width + 2 * rows) + 2 * e * (g.height / 2 + g.width / 2 + 2 * rows);
}
uint64_t lpfBytes(const Geometry& g) { return r128(sizeof(VVCD_LPF_Context)) + r128(saoBytes(g)); }
uint64_t alfBytes() { return r128(sizeof(VVCD_ALF_Context)) + r128(sizeof(VVCD_ALF_Tables)); }

uint64_t expectedTotal(const Geometry& g) {
  const uint64_t n = std::max(g.threads, 1);
  return n * (intraBytes() + interBytes(g.ctuSize) + iqtBytes()) + lpfBytes(g) +
         (g.alf ? alfBytes() : 0);
}

int log2Of(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

const std::vector<Geometry> kGeometries = {
    {1920, 1080, 128, 10, 8, true}, {1920, 1080, 64, 8, 1, false}, {416, 240, 128, 8, 0, true},
    {176, 144, 32, 10, 2, true},    {3840, 2160, 128, 10, 16, true}, {64, 64, 64, 8, 4, false},
    {8, 8, 32, 8, 1, true},         {1280, 720, 64, 10, 3, false},
};

TEST(ModuleBlock, SizesFromTheGeometry) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(::testing::Message() << g.width << "x" << g.height << " ctu " << g.ctuSize
                                      << " depth " << g.bitDepth << " threads " << g.threads
                                      << " alf " << g.alf);
    uint32_t size = 0;
    ASSERT_EQ(VVCD_buffer_size(g.ctuSize, 7, 9, g.threads, g.width, g.height, log2Of(g.ctuSize),
                               g.alf, g.bitDepth, &size),
              0);
    EXPECT_EQ(size, expectedTotal(g));
    EXPECT_EQ(size % 128, 0u);
  }
}

struct Range {
  const uint8_t* begin;
  uint64_t bytes;
  std::string what;
};

// Every context and buffer that the carving handed out, with the bytes it
// must be able to hold.
std::vector<Range> carvedRanges(const VVCD_DECODER_Ctx& ctx, const Geometry& g) {
  std::vector<Range> out;
  const int n = std::max(g.threads, 1);
  const uint64_t S = g.ctuSize;
  auto add = [&](const void* p, uint64_t bytes, std::string what) {
    out.push_back({static_cast<const uint8_t*>(p), bytes, std::move(what)});
  };
  for (int i = 0; i < n; ++i) {
    const std::string t = " of thread " + std::to_string(i);
    add(ctx.intra[i], sizeof(VVCD_INTRA_Context), "intra" + t);
    add(ctx.iqt[i], sizeof(VVCD_IQT_Context), "transform" + t);
    const VVCD_InterMc* mc = ctx.inter[i];
    add(mc, sizeof(VVCD_InterMc), "inter" + t);
    add(mc->firstPass, 135 * 128 * 2, "first pass" + t);
    add(mc->fetch, 136 * 136 * 2, "fetch" + t);
    for (int l = 0; l < 2; ++l) {
      add(mc->pred[l][0], 2 * S * S, "luma prediction" + t);
      add(mc->pred[l][1], 2 * S * S / 4, "Cb prediction" + t);
      add(mc->pred[l][2], 2 * S * S / 4, "Cr prediction" + t);
    }
    add(mc->gpmOffsets, 64 * 4 * 4 * 2 * 2, "GPM offsets" + t);
    add(mc->gpmMasks, 6 * 112 * 112, "GPM masks" + t);
    add(mc->affinePred, 128 * 128 * 2, "affine" + t);
    add(mc->profGradX, 128 * 128 * 2, "gradient x" + t);
    add(mc->profGradY, 128 * 128 * 2, "gradient y" + t);
  }
  add(ctx.lpf, sizeof(VVCD_LPF_Context), "loop filter");
  add(ctx.lpf->saoBuffers, saoBytes(g), "SAO buffers");
  if (g.alf) {
    add(ctx.alf, sizeof(VVCD_ALF_Context), "ALF");
    add(ctx.alf->tables, sizeof(VVCD_ALF_Tables), "ALF tables");
  }
  return out;
}

// The contexts lie in the block, 128-byte aligned, no two overlapping, each
// as large as what it holds; writing every one of them in full stays in the
// block (the sanitizer builds would see it otherwise).
TEST(ModuleBlock, CarvingLeavesNoOverlapAndKeepsAlignment) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(::testing::Message() << g.width << "x" << g.height << " ctu " << g.ctuSize
                                      << " threads " << g.threads << " alf " << g.alf);
    uint32_t size = 0;
    ASSERT_EQ(VVCD_buffer_size(g.ctuSize, 0, 0, g.threads, g.width, g.height, log2Of(g.ctuSize),
                               g.alf, g.bitDepth, &size),
              0);
    VVCD_DECODER_Ctx* ctx = nullptr;
    ASSERT_EQ(VVCD_DECODER_Init(&ctx, g.threads), 0);
    void* block = std::aligned_alloc(128, size);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(VVCD_init(g.ctuSize, 0, 0, g.threads, g.width, g.height, log2Of(g.ctuSize), size,
                        g.alf, g.bitDepth, block, ctx),
              0);
    EXPECT_EQ(ctx->alf != nullptr, g.alf);
    std::vector<Range> ranges = carvedRanges(*ctx, g);
    const auto* lo = static_cast<const uint8_t*>(block);
    for (const Range& r : ranges) {
      EXPECT_GE(r.begin, lo) << r.what;
      EXPECT_LE(r.begin + r.bytes, lo + size) << r.what;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.begin) % 128, 0u) << r.what;
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < ranges.size(); ++i)
      EXPECT_GE(ranges[i].begin, ranges[i - 1].begin + ranges[i - 1].bytes)
          << ranges[i - 1].what << " overlaps " << ranges[i].what;
    // Modules in the order intra, inter, transform, loop filter, ALF.
    EXPECT_EQ(static_cast<const void*>(ctx->intra[0]), block);
    EXPECT_LT(static_cast<const void*>(ctx->intra[0]), static_cast<const void*>(ctx->inter[0]));
    EXPECT_LT(static_cast<const void*>(ctx->inter[0]), static_cast<const void*>(ctx->iqt[0]));
    EXPECT_LT(static_cast<const void*>(ctx->iqt[0]), static_cast<const void*>(ctx->lpf));
    if (g.alf) {
      EXPECT_LT(static_cast<const void*>(ctx->lpf), static_cast<const void*>(ctx->alf));
    }
    // The SAO buffers of the geometry fit where the carving put them.
    VVCD_LPF_SaoFrame f{};
    f.width = g.width;
    f.height = g.height;
    f.ctuSize = g.ctuSize;
    f.heightInCtus = (g.height + g.ctuSize - 1) / g.ctuSize;
    f.bitDepth = g.bitDepth;
    VVCD_LPF_SaoCarveBuffers(&f, ctx->lpf->saoBuffers);
    EXPECT_LE(static_cast<const uint8_t*>(f.corner[2]) + (g.bitDepth > 8 ? 4 : 2) * f.heightInCtus,
              static_cast<const uint8_t*>(ctx->lpf->saoBuffers) + saoBytes(g));
    for (const Range& r : ranges)
      if (r.what.rfind("intra", 0) != 0 && r.what.rfind("transform", 0) != 0 &&
          r.what.rfind("inter", 0) != 0 && r.what != "loop filter" && r.what != "ALF")
        std::memset(const_cast<uint8_t*>(r.begin), 0x5A, r.bytes);
    std::free(block);
    EXPECT_EQ(VVCD_DECODER_DecodeDeinit(ctx), 0);
  }
}

// A block of another size than the sizing's total is refused with -5 before
// anything is written into it, and the failure names VVCD_init.
TEST(ModuleBlock, BlockOfAnotherSizeIsRefused) {
  const Geometry g{416, 240, 64, 10, 2, true};
  uint32_t size = 0;
  ASSERT_EQ(VVCD_buffer_size(g.ctuSize, 0, 0, g.threads, g.width, g.height, 6, 1, 10, &size), 0);
  VVCD_DECODER_Ctx* ctx = nullptr;
  ASSERT_EQ(VVCD_DECODER_Init(&ctx, 2), 0);
  for (uint32_t given : {size - 128, size + 128, 0u}) {
    std::vector<uint8_t> block(size + 256, 0xA5);
    FailureCapture capture;
    EXPECT_EQ(VVCD_init(g.ctuSize, 0, 0, g.threads, g.width, g.height, 6, given, 1, 10,
                        block.data(), ctx),
              -5)
        << given;
    EXPECT_NE(std::string(capture.firstLine()).find("VVCD_init"), std::string::npos)
        << capture.firstLine();
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(ctx->lpf, nullptr);
  }
  EXPECT_EQ(VVCD_DECODER_DecodeDeinit(ctx), 0);
}

TEST(ModuleBlock, InvalidArgumentsOfTheSizeQueries) {
  uint32_t size = 77;
  struct Case {
    const char* what;
    int status;
  };
  const std::vector<std::pair<Case, int>> cases = {
      {{"no size", -3}, VVCD_buffer_size(64, 0, 0, 1, 416, 240, 6, 1, 8, nullptr)},
      {{"17 threads", -3}, VVCD_buffer_size(64, 0, 0, 17, 416, 240, 6, 1, 8, &size)},
      {{"width 7", -3}, VVCD_buffer_size(64, 0, 0, 1, 7, 240, 6, 0, 8, &size)},
      {{"CTU 256", -3}, VVCD_buffer_size(256, 0, 0, 1, 416, 240, 8, 0, 8, &size)},
      {{"intra null", -3}, VVCD_INTRA_BufferSize(nullptr)},
      {{"inter null", -3}, VVCD_INTER_BufferSize(nullptr, 64, 8)},
      {{"loop filter width 7", -3}, VVCD_LPF_BufferSize(7, 64, 6, &size, 8)},
      {{"loop filter null", -3}, VVCD_LPF_BufferSize(64, 64, 6, nullptr, 8)},
      {{"ALF width 7", -3}, VVCD_ALF_BufferSize(7, 64, 8, 6, &size)},
      {{"ALF null", -3}, VVCD_ALF_BufferSize(64, 64, 8, 6, nullptr)},
  };
  for (const auto& [c, status] : cases) EXPECT_EQ(status, c.status) << c.what;
  EXPECT_EQ(size, 77u);  // a refused query writes nothing
  VVCD_DECODER_Ctx* ctx = nullptr;
  ASSERT_EQ(VVCD_DECODER_Init(&ctx, 1), 0);
  std::vector<uint8_t> block(256);
  EXPECT_EQ(VVCD_init(64, 0, 0, 1, 416, 240, 6, 256, 0, 8, nullptr, ctx), -3);
  EXPECT_EQ(VVCD_init(64, 0, 0, 1, 416, 240, 6, 256, 0, 8, block.data(), nullptr), -3);
  VVCD_InterMc* mc[1] = {};
  EXPECT_EQ(VVCD_INTER_Init(block.data(), mc, 0, 64, 8), 0);  // no contexts: nothing done
  EXPECT_EQ(mc[0], nullptr);
  EXPECT_EQ(VVCD_DECODER_DecodeDeinit(ctx), 0);
}

// The decoder's reconstruction works in its frame context's module block:
// sized for the stream's geometry and the pool's threads, made once and
// kept for every picture of the sequence.
TEST(ModuleBlock, DecoderReconstructsInOneBlockPerSequence) {
  const std::vector<uint8_t> bytes = readStream("CodingToolsSets_B_Tencent_2.bit");
  ASSERT_FALSE(bytes.empty());
  for (int threads : {0, 2}) {
    VvcDecoder decoder;
    ASSERT_EQ(decoder.create(threads ? 2 : 0, 0, threads, 1, 3), 0);
    decoder.hashCheck = 1;
    std::set<const void*> blocks;
    uint32_t pictures = 0, checked = 0;
    decoder.onPictureFinished = [&](const VvcPictureReport& r) {
      ++pictures;
      if (r.hashChecked && !r.hashMismatch) ++checked;
      blocks.insert(decoder.reconstructor(0).blockContext()->moduleBlock);
    };
    ASSERT_EQ(decoder.decodeBytes(bytes.data(), bytes.size()), 0);
    decoder.flush();
    ASSERT_GT(pictures, 4u);
    EXPECT_EQ(checked, pictures);
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks.count(nullptr), 0u);
    const VVCD_DECODER_Ctx* ctx = decoder.reconstructor(0).blockContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_FALSE(decoder.pictures().empty());
    const VvcPicture& p = *decoder.pictures().front();
    const Geometry g{static_cast<int>(p.width), static_cast<int>(p.height),
                     static_cast<int>(p.ctuSize), p.bitDepth, std::max(threads, 1),
                     ctx->moduleAlf != 0};
    EXPECT_EQ(ctx->moduleWidth, g.width);
    EXPECT_EQ(ctx->moduleHeight, g.height);
    EXPECT_EQ(ctx->moduleCtuSize, g.ctuSize);
    EXPECT_EQ(ctx->moduleThreads, g.threads);
    EXPECT_EQ(ctx->moduleBlockSize, expectedTotal(g));
    decoder.destroy();
  }
}

}  // namespace
}  // namespace test
}  // namespace vvc
