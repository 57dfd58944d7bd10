// The decoder instance: creation, NAL dispatch, the picture buffer, missing
// references and placeholders, and pictures whose slices fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "decoder_contexts.h"
#include "decoder_test_streams.h"
#include "log.h"

namespace vvc {
namespace test {
namespace {

// A NAL unit from its two header bytes and payload, read as the decode step
// reads it.
VvcNalUnit makeNal(int type, std::vector<uint8_t> payload = {0x80}) {
  VvcNalUnit nal;
  std::vector<uint8_t>& bytes = nal.payload.data;
  bytes.assign(payload.size() + 2, 0);
  bytes[1] = static_cast<uint8_t>((type << 3) | 1);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 2);
  EXPECT_EQ(read(nal), 0);
  return nal;
}

int nalType(const std::vector<uint8_t>& unit) { return unit.size() > 1 ? unit[1] >> 3 : -1; }
bool isSlice(const std::vector<uint8_t>& unit) { return isSliceNalUnitType(nalType(unit)); }

// Decodes the parameter sets that come before the stream's first slice.
void feedParameterSets(VvcDecoder& decoder, const std::vector<uint8_t>& stream) {
  for (const auto& unit : splitNalUnits(stream)) {
    if (isSlice(unit)) break;
    VvcNalUnit nal;
    nal.payload.data = unit;
    ASSERT_EQ(decoder.decodeNalUnit(nal), 0);
  }
}

TEST(DecoderInstance, OneParseContextPerPoolThreadAndAtLeastOne) {
  for (int threads : {0, 1, 8}) {
    VvcDecoder decoder;
    ASSERT_EQ(decoder.create(threads ? 2 : 0, 0, threads, 2, 5), 0);
    EXPECT_EQ(decoder.threadCount(), threads);
    EXPECT_EQ(decoder.parseContextCount(), static_cast<size_t>(std::max(threads, 1)));
    decoder.destroy();
  }
}

// The bytes of a call are attached to a block-decoder context as they are;
// no bytes or a length of 0 leave it without input.
TEST(DecoderInstance, BitStreamInitAttachesTheCallsBytes) {
  VVCD_DECODER_Ctx* ctx = nullptr;
  ASSERT_EQ(VVCD_DECODER_Init(&ctx, 2), 0);
  const uint8_t bytes[5] = {0, 0, 1, 0x40, 0x01};
  struct Case {
    const uint8_t* data;
    uint32_t length;
    const uint8_t* input;
    uint32_t inputLength;
  };
  for (const Case& c : std::vector<Case>{{bytes, 5, bytes, 5},
                                         {bytes, 0, nullptr, 0},
                                         {nullptr, 5, nullptr, 0},
                                         {bytes + 1, 3, bytes + 1, 3}}) {
    EXPECT_EQ(VVCD_DECODER_BitStreamInit(ctx, c.data, c.length), 0);
    EXPECT_EQ(ctx->input, c.input);
    EXPECT_EQ(ctx->inputLength, c.inputLength);
  }
  EXPECT_EQ(VVCD_DECODER_DecodeDeinit(ctx), 0);
  EXPECT_EQ(VVCD_DECODER_BitStreamInit(nullptr, bytes, 5), -3);
}

// BUSY_WAIT_TIME is read with atoi; 1 when it is not set.
TEST(DecoderInstance, BusyWaitTimeFromTheEnvironment) {
  const char* before = std::getenv("BUSY_WAIT_TIME");
  const std::string saved = before != nullptr ? before : "";
  unsetenv("BUSY_WAIT_TIME");
  EXPECT_EQ(busyWaitTimeFromEnvironment(), 1);
  for (const auto& c : std::vector<std::pair<const char*, int>>{{"5", 5}, {"0", 0}, {"12ms", 12}}) {
    setenv("BUSY_WAIT_TIME", c.first, 1);
    EXPECT_EQ(busyWaitTimeFromEnvironment(), c.second) << c.first;
  }
  if (before != nullptr) {
    setenv("BUSY_WAIT_TIME", saved.c_str(), 1);
  } else {
    unsetenv("BUSY_WAIT_TIME");
  }
}

// One or two frame contexts as asked (one without threads, as the exported
// interface gives), each with its own reconstruction buffers.
TEST(DecoderInstance, FrameContextsAsAskedEachWithItsOwnBuffers) {
  struct Case {
    int threads, asked;
    size_t made;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 1}, {1, 1, 1}, {8, 2, 2}, {2, 5, 2}, {2, 0, 1}}) {
    VvcDecoder decoder;
    ASSERT_EQ(decoder.create(c.threads ? 2 : 0, 0, c.threads, c.asked, 5), 0);
    EXPECT_EQ(decoder.frameContextCount(), c.made) << c.threads << " " << c.asked;
    if (c.made == 2) {
      EXPECT_NE(&decoder.reconstructor(0), &decoder.reconstructor(1));
    }
    decoder.destroy();
    EXPECT_EQ(decoder.frameContextCount(), 0u);
  }
}

// Pictures of an inter stream go through the frame contexts: never more in
// reconstruction than there are contexts, completed in decode order (a
// picture's verdict needs its references' verdicts), and every one matches
// its own decoded picture hash, however the pictures overlapped.
TEST(DecoderInstance, FrameContextsCompletePicturesInDecodeOrder) {
  const std::vector<uint8_t> bytes = readStream("CodingToolsSets_B_Tencent_2.bit");
  ASSERT_FALSE(bytes.empty());
  const std::pair<int, int> runs[] = {{0, 1}, {2, 1}, {2, 2}, {8, 2}};  // threads, contexts
  for (const auto& [threads, contexts] : runs) {
    {
      VvcDecoder decoder;
      ASSERT_EQ(decoder.create(threads ? 2 : 0, 0, threads, contexts, 3), 0);
      decoder.hashCheck = 1;
      std::vector<uint64_t> order;
      uint32_t good = 0, checked = 0;
      decoder.onPictureFinished = [&](const VvcPictureReport& r) {
        order.push_back(r.decodingOrder);
        if (r.reconstructed) ++good;
        if (r.hashChecked && !r.hashMismatch) ++checked;
      };
      ASSERT_EQ(decoder.decodeBytes(bytes.data(), bytes.size()), 0);
      decoder.flush();
      ASSERT_GT(order.size(), 4u);
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
      EXPECT_EQ(good, order.size());
      EXPECT_EQ(checked, order.size());
      EXPECT_EQ(decoder.hashMismatches, 0u);
      EXPECT_GE(decoder.maxPicturesInReconstruction(), 1);
      EXPECT_LE(decoder.maxPicturesInReconstruction(), contexts);
      decoder.destroy();
    }
  }
}

TEST(DecoderInstance, ReservedVclUnitDiscardsPendingPrefixSei) {
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  for (int i = 0; i < 2; ++i) {
    VvcNalUnit sei = makeNal(NAL_PREFIX_SEI, {0x01, 0x00, 0x80});
    ASSERT_EQ(decoder.decodeNalUnit(sei), 0);
  }
  EXPECT_EQ(decoder.pendingPrefixSeiCount(), 2u);
  VvcNalUnit reserved = makeNal(11);
  ASSERT_EQ(decoder.decodeNalUnit(reserved), 0);
  EXPECT_EQ(decoder.pendingPrefixSeiCount(), 0u);
}

TEST(DecoderInstance, SuffixSeiWithoutPictureAndFillerDataAreNotFailures) {
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  VvcNalUnit suffix = makeNal(NAL_SUFFIX_SEI, {0x01, 0x00, 0x80});
  EXPECT_EQ(decoder.decodeNalUnit(suffix), 0);
  FILE* sink = std::fopen("/dev/null", "w");
  setDiagnosticStream(sink);
  VvcNalUnit filler = makeNal(NAL_FD, {0xFF, 0xFF, 0x80});
  EXPECT_EQ(decoder.decodeNalUnit(filler), 0);
  setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
}

TEST(DecoderInstance, EndOfSequenceWaitsForTheNextRandomAccessPoint) {
  const DecodeRun whole = decodeStream(readStream("BUMP_A_LGE_2.bit"), 0);
  ASSERT_EQ(whole.status, 0) << whole.failureLine;
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  const std::vector<uint8_t> bytes = readStream("BUMP_A_LGE_2.bit");
  ASSERT_EQ(decoder.decodeBytes(bytes.data(), bytes.size()), 0);
  EXPECT_NE(decoder.randomAccessPoc(), INT32_MAX);
  VvcNalUnit eos = makeNal(NAL_EOS, {});
  ASSERT_EQ(decoder.decodeNalUnit(eos), 0);
  EXPECT_EQ(decoder.randomAccessPoc(), INT32_MAX);
}

// A stream that opens with a CRA and its RASL pictures, an end of sequence,
// then the same stream again: the second CRA opens a new coded video sequence
// exactly as the first did (NoOutputBeforeRecoveryFlag 1, POC from its least
// significant bits, its RASL pictures discarded), so the second half decodes
// to the same pictures as the first. The front end's scanner counts the same
// pictures.
TEST(DecoderInstance, EndOfSequenceOpensANewCodedVideoSequence) {
  for (const char* name : {"RAP_A_HHI_1.bit", "RAP_B_HHI_1.bit"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = readStream(name);
    const DecodeRun once = decodeStream(bytes, 0);
    ASSERT_EQ(once.status, 0) << once.failureLine;
    ASSERT_FALSE(once.pictures.empty());
    ASSERT_EQ(once.pictures.front().nalUnitType, NAL_CRA);
    EXPECT_TRUE(once.pictures.front().noOutputBeforeRecovery);

    const std::vector<std::vector<uint8_t>> units = splitNalUnits(bytes);
    std::vector<std::vector<uint8_t>> unitsTwice = units;
    unitsTwice.push_back({0x00, static_cast<uint8_t>((NAL_EOS << 3) | 1)});
    unitsTwice.insert(unitsTwice.end(), units.begin(), units.end());
    const std::vector<uint8_t> twice = annexB(unitsTwice);
    const DecodeRun run = decodeStream(twice, 0);
    ASSERT_EQ(run.status, 0) << run.failureLine;
    ASSERT_EQ(run.pictures.size(), 2 * once.pictures.size());
    for (size_t i = 0; i < once.pictures.size(); ++i) {
      const VvcPictureReport& a = once.pictures[i];
      const VvcPictureReport& b = run.pictures[once.pictures.size() + i];
      EXPECT_EQ(b.poc, a.poc) << "picture " << i;
      EXPECT_EQ(b.nalUnitType, a.nalUnitType) << "picture " << i;
      EXPECT_EQ(b.noOutputBeforeRecovery, a.noOutputBeforeRecovery) << "picture " << i;
      EXPECT_TRUE(b.decodeOk) << "picture " << i;
    }

    const VvcScanResult scan = scanStream(twice);
    ASSERT_EQ(scan.status, 0);
    EXPECT_EQ(run.pictures.size(), scan.codedPictures - scan.skippedRasl);
  }
}

TEST(DecoderInstance, TrailingPicturesBeforeARandomAccessPointAreDiscarded) {
  // The stream without its first picture starts with trailing pictures,
  // which wait for the next random-access point; none of them fails.
  std::vector<std::vector<uint8_t>> units = splitNalUnits(readStream("BUMP_A_LGE_2.bit"));
  auto first = std::find_if(units.begin(), units.end(), isSlice);
  ASSERT_NE(first, units.end());
  ASSERT_TRUE(nalType(*first) == NAL_IDR_W_RADL || nalType(*first) == NAL_IDR_N_LP ||
              nalType(*first) == NAL_CRA);
  units.erase(first);
  const DecodeRun whole = decodeStream(readStream("BUMP_A_LGE_2.bit"), 0);
  const DecodeRun run = decodeStream(annexB(units), 0);
  EXPECT_EQ(run.status, 0) << run.failureLine;
  EXPECT_LT(run.pictures.size() + 1, whole.pictures.size());
  for (const VvcPictureReport& p : run.pictures) EXPECT_TRUE(p.decodeOk);
}

TEST(DecoderInstance, SteadyDecodingReusesPictures) {
  const std::vector<uint8_t> bytes = readStream("BUMP_A_LGE_2.bit");
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  uint32_t finished = 0;
  decoder.onPictureFinished = [&](const VvcPictureReport&) { ++finished; };
  ASSERT_EQ(decoder.decodeBytes(bytes.data(), bytes.size()), 0);
  decoder.flush();
  ASSERT_GT(finished, 8u);
  // The buffer holds about a DPB's worth of pictures, not one per picture.
  EXPECT_LT(decoder.pictures().size(), static_cast<size_t>(finished));
  EXPECT_LE(decoder.pictures().size(), 17u);
}

TEST(DecoderInstance, UnavailablePictureIsAFinishedReferenceNeverOutput) {
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  feedParameterSets(decoder, readStream("BUMP_A_LGE_2.bit"));
  const VvcPps* pps = nullptr;
  for (int id = 0; id < 64 && pps == nullptr; ++id) pps = decoder.parser().store.ppsMap.lookup(id);
  ASSERT_NE(pps, nullptr);
  // A fresh decoder has no picture to recycle: the placeholder is made anyway.
  ASSERT_EQ(decoder.xCreateUnavailablePicture(*pps, 8, true, 0, 0, false), 0);
  ASSERT_EQ(decoder.pictures().size(), 1u);
  const VvcPicture& p = *decoder.pictures().front();
  EXPECT_EQ(p.poc, 8);
  EXPECT_TRUE(p.referenced);
  EXPECT_TRUE(p.longTerm);
  EXPECT_TRUE(p.reconstructed);
  EXPECT_FALSE(p.neededForOutput);
  EXPECT_FALSE(p.pendingAdmission.load());
  ASSERT_EQ(p.slices.size(), 1u);
  EXPECT_EQ(p.slices.front()->header.poc, 8);
  EXPECT_EQ(decoder.randomAccessPoc(), 8);
}

// Removes the second picture's slices: a later picture references it, and
// its slice must fail rather than decode against the wrong picture.
TEST(DecoderInstance, TrailingPictureWithAMissingReferenceFails) {
  const std::vector<uint8_t> bytes = readStream("BUMP_A_LGE_2.bit");
  const DecodeRun whole = decodeStream(bytes, 0);
  ASSERT_EQ(whole.status, 0) << whole.failureLine;
  ASSERT_GE(whole.pictures.size(), 3u);
  ASSERT_NE(whole.pictures[1].nalUnitType, NAL_IDR_W_RADL);
  const uint32_t firstSlice = whole.pictures[0].slices;
  const uint32_t endSlice = firstSlice + whole.pictures[1].slices;
  std::vector<std::vector<uint8_t>> cut;
  uint32_t sliceNumber = 0;
  for (const auto& unit : splitNalUnits(bytes)) {
    if (isSlice(unit)) {
      const uint32_t n = sliceNumber++;
      if (n >= firstSlice && n < endSlice) continue;
    }
    cut.push_back(unit);
  }
  const DecodeRun run = decodeStream(annexB(cut), 0);
  EXPECT_EQ(run.status, -1);
  EXPECT_NE(run.failureLine.find("xDecodeSlice"), std::string::npos) << run.failureLine;
}

// A slice whose data is cut short fails its parse: its picture is reported
// failed, the pictures around it are not, and nothing waits for ever. With
// pool threads a picture of one slice may start before its parse ends, so
// its region jobs may already be queued when the parse fails and must stop
// then (whether they are depends on timing).
class BrokenSliceTest : public ::testing::TestWithParam<int> {};

TEST_P(BrokenSliceTest, PictureWithAFailedSliceIsMarkedFailed) {
  std::vector<std::vector<uint8_t>> units = splitNalUnits(readStream("BUMP_A_LGE_2.bit"));
  int slices = 0;
  for (auto& unit : units) {
    if (!isSlice(unit)) continue;
    if (++slices == 2) {
      // Keep the header and a little data, then garbage.
      ASSERT_GT(unit.size(), 64u);
      unit.resize(unit.size() / 3);
      for (size_t i = unit.size() / 2; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i * 37);
      unit.push_back(0x80);
    }
  }
  const DecodeRun run = decodeStream(annexB(units), GetParam());
  ASSERT_EQ(run.status, 0) << run.failureLine;
  ASSERT_GE(run.pictures.size(), 3u);
  uint32_t failed = 0;
  for (const VvcPictureReport& p : run.pictures) {
    if (p.decodeOk) {
      EXPECT_EQ(p.failedSlices, 0u);
      EXPECT_EQ(p.parsedCtus, p.ctuCount);
      continue;
    }
    ++failed;
    EXPECT_GT(p.failedSlices, 0u);
    EXPECT_LT(p.parsedCtus, p.ctuCount);
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(run.pictures[0].decodeOk);
}

INSTANTIATE_TEST_SUITE_P(Threads, BrokenSliceTest, ::testing::Values(0, 2, 8));

// A picture is good only when the pictures its active reference entries name
// are: reconstructed with decodeOk set. Entries past the active count and
// empty entries do not count.
TEST(PictureReferences, GoodOnlyWithGoodReferences) {
  struct Case {
    const char* what;
    bool reconstructed, decodeOk;
    int activeEntries;  // of list 1; the reference sits at entry 1
    bool expected;
  };
  const Case cases[] = {
      {"good reference", true, true, 2, true},
      {"reference not reconstructed", false, true, 2, false},
      {"reference failed", true, false, 2, false},
      {"failed reference past the active entries", true, false, 1, true},
  };
  for (const Case& c : cases) {
    VvcPicture ref;
    ref.reconstructed = c.reconstructed;
    ref.decodeOk.store(c.decodeOk);
    VvcPicture good;
    good.reconstructed = true;
    VvcPicture picture;
    picture.slices.push_back(std::make_unique<VvcPictureSlice>());
    VvcPictureSlice& slice = *picture.slices.back();
    slice.header.numRefIdxActive[0] = 1;
    slice.refPicList[0][0] = &good;
    slice.header.numRefIdxActive[1] = static_cast<uint8_t>(c.activeEntries);
    slice.refPicList[1][0] = nullptr;
    slice.refPicList[1][1] = &ref;
    EXPECT_EQ(picture.referencesGood(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace test
}  // namespace vvc
