// Every `decode` conformance stream entropy-decodes slice by slice: each slice
// ends with end_of_slice_one_bit exactly at its last CTU, each substream ends
// at its last byte, and every CTU of every picture is parsed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aps.h"
#include "image_cache.h"
#include "log.h"
#include "pps.h"
#include "slice_data_parser.h"
#include "sps.h"
#include "stream_scanner.h"
#include "test_streams.h"

namespace {

using vvc::test::decodeStreamNames;
using vvc::test::testDataDir;

// Image cache and parse state of the picture being parsed; reused while the
// geometry stays the same.
class TestPicture {
 public:
  ~TestPicture() { std::free(block_); }
  // Called at the start of each picture. A change of geometry replaces the block and the state;
  // otherwise both are kept and just the pending flags are set again. Old map contents are left
  // for setupParserThread, which gets newPicture for that purpose.
  void prepare(int ctuSize, int width, int height) {
    const int w = (width + ctuSize - 1) / ctuSize, h = (height + ctuSize - 1) / ctuSize;
    if (block_ == nullptr || state_.ctuSize != ctuSize || state_.pictureWidth != width ||
        state_.pictureHeight != height) {
      std::free(block_);
      state_ = VVCD_ParseState{};
      const size_t size = VVCD_ImageCacheSize(ctuSize, w, h, width, height);
      // aligned_alloc needs a size that is a multiple of the alignment, so 1000 bytes become 1024.
      block_ = std::aligned_alloc(128, (size + 127) / 128 * 128);
      assign_img_cache(ctuSize, w, h, width, height, &state_, block_, nullptr);
      pending_.reset(new std::atomic<uint8_t>[static_cast<size_t>(w) * h]);
      // Has to follow the reset and the assignment of the state above, or the pointer would be
      // lost.
      state_.ctuParsePending = pending_.get();
    }
    // 1 means not parsed yet. The parser clears a flag when it publishes the CTU, so any flag left
    // at the end marks a CTU that no slice delivered.
    for (int i = 0; i < w * h; ++i) pending_[i].store(1);
  }
  VVCD_ParseState* state() { return &state_; }
  int pendingCtus() const {
    int n = 0;
    for (int i = 0; i < state_.widthInCtus * state_.heightInCtus; ++i) n += pending_[i].load() != 0;
    return n;
  }

 private:
  VVCD_ParseState state_{};
  // Owned here and released with std::free because it comes from aligned_alloc. state_ is set up
  // over this memory, so the two are replaced together.
  void* block_ = nullptr;
  std::unique_ptr<std::atomic<uint8_t>[]> pending_;
};

// The block decoder's view of the ALF APSs a slice refers to.
VVCD_ApsRecord alfRecordOf(const vvc::VvcAps& aps) {
  // Copies signal flags and filter counts, not the filter coefficients. Entry 0 of
  // ccAlfFilterCount is for Cb, entry 1 for Cr.
  VVCD_ApsRecord r{};
  r.apsId = static_cast<uint8_t>(aps.aps_adaptation_parameter_set_id);
  r.apsType = 0;
  r.alfLumaSignal = aps.alf.alf_luma_filter_signal_flag;
  r.alfChromaSignal = aps.alf.alf_chroma_filter_signal_flag;
  r.alfChromaNumAltFilters = static_cast<uint8_t>(aps.alf.numChromaAlts);
  r.alfCcCbSignal = aps.alf.alf_cc_cb_filter_signal_flag;
  r.alfCcCrSignal = aps.alf.alf_cc_cr_filter_signal_flag;
  r.alfCcCbNumFilters = static_cast<uint8_t>(aps.alf.ccAlfFilterCount[0]);
  r.alfCcCrNumFilters = static_cast<uint8_t>(aps.alf.ccAlfFilterCount[1]);
  return r;
}

// The SPS coding tools that change what a CU reads, for failure messages.
std::string toolsOf(const vvc::VvcSps& s) {
  // Enabled tools are joined with commas in the order below, for example "dualtree,affine,mts";
  // with none enabled the string is empty.
  std::string t;
  auto add = [&t](bool on, const char* name) {
    if (on) t += std::string(t.empty() ? "" : ",") + name;
  };
  add(s.sps_qtbtt_dual_tree_intra_flag, "dualtree");
  add(s.sps_affine_enabled_flag, "affine");
  add(s.sps_6param_affine_enabled_flag, "affine6");
  add(s.sps_affine_amvr_enabled_flag, "affineAmvr");
  add(s.sps_sbtmvp_enabled_flag, "sbtmvp");
  add(s.sps_gpm_enabled_flag, "gpm");
  add(s.sps_mmvd_enabled_flag, "mmvd");
  add(s.sps_ciip_enabled_flag, "ciip");
  add(s.sps_bcw_enabled_flag, "bcw");
  add(s.sps_smvd_enabled_flag, "smvd");
  add(s.sps_amvr_enabled_flag, "amvr");
  add(s.sps_sbt_enabled_flag, "sbt");
  add(s.sps_mts_enabled_flag, "mts");
  add(s.sps_lfnst_enabled_flag, "lfnst");
  add(s.sps_isp_enabled_flag, "isp");
  add(s.sps_mrl_enabled_flag, "mrl");
  add(s.sps_mip_enabled_flag, "mip");
  add(s.sps_cclm_enabled_flag, "cclm");
  add(s.sps_ibc_enabled_flag, "ibc");
  add(s.sps_joint_cbcr_enabled_flag, "jccr");
  add(s.sps_transform_skip_enabled_flag, "ts");
  add(s.sps_bdpcm_enabled_flag, "bdpcm");
  add(s.sps_dep_quant_enabled_flag, "dq");
  add(s.sps_sign_data_hiding_enabled_flag, "sdh");
  add(s.sps_entropy_coding_sync_enabled_flag, "wpp");
  return t;
}

// POC of entry i of reference list l of the slice.
int64_t refPoc(const vvc::VvcSlice& slice, int l, int i) {
  // An inter-layer entry has the POC of the slice itself, and a short-term entry stores a signed
  // distance from it. A long-term entry stores POC LSBs, which replace those of the slice.
  const vvc::RefPicListStruct& rpl = slice.refPicListStruct[l];
  if (rpl.isInterLayer[i]) return slice.poc;
  if (!rpl.isLongTerm[i]) return int64_t{slice.poc} + rpl.refPicIdentifier[i];
  const int64_t maxLsb = int64_t{1} << slice.sps->log2MaxPicOrderCntLsb;
  // With maxLsb 16, slice POC 37 and identifier 3 this gives 3 + 37 - 5 = 35. If an MSB cycle of 1
  // is present, the next line lowers it to 19.
  int64_t poc = rpl.refPicIdentifier[i] + slice.poc - (slice.poc & (maxLsb - 1));
  if (rpl.deltaPocMsbPresentFlag[i]) poc -= rpl.deltaPocMsbCycleLt[i] * maxLsb;
  return poc;
}

// What the slice decoding derives from the reference lists and the parse
// needs: NoBackwardPredFlag and the symmetric-MVD reference pair.
void deriveReferenceInfo(vvc::VvcSlice& slice) {
  slice.noBackwardPred = 0;
  slice.symMvdAllowed = 0;
  slice.refIdxSymL0 = slice.refIdxSymL1 = -1;
  if (slice.sliceType == 2) return;
  const int lists = slice.sliceType == 0 ? 2 : 1;
  auto entries = [&](int l) {
    // Bounded by the real list length too, so an active count larger than the list does not read
    // past its end.
    return std::min<int>(slice.numRefIdxActive[l], slice.refPicListStruct[l].numRefEntries());
  };
  bool backward = false;
  // One reference later in output order, such as POC 12 for a slice at POC 8, is enough to clear
  // noBackwardPred. Equal POCs do not count as backward.
  for (int l = 0; l < lists; ++l)
    for (int i = 0; i < entries(l); ++i) backward |= refPoc(slice, l, i) > slice.poc;
  slice.noBackwardPred = !backward;
  const int active[2] = {entries(0), lists > 1 ? entries(1) : 0};
  vvc::deriveSymmetricMvdRefs(slice, active, [&](int l, int i, int64_t* poc) {
    // Returning false tells the derivation that the entry cannot be used; long-term pictures are
    // excluded from the symmetric pair this way.
    if (slice.refPicListStruct[l].isLongTerm[i]) return false;
    *poc = refPoc(slice, l, i);
    return true;
  });
}

struct StreamOutcome {
  int pictures = 0, slices = 0;
  int slicesByType[3] = {};  // B, P, I
  std::string tools;
  std::string firstFailure;  // empty when every slice parsed as it should
};

// Scans a stream and parses every slice single-threaded. With a damage seed,
// a few bytes of every slice's data are changed first: then the parse only
// has to fail cleanly.
struct StreamRun {
  // 0 when the front end got through the stream, -1 when the file could not be read, otherwise the
  // scanner's own status.
  int scanStatus = 0;
  StreamOutcome out;
  int damagedSlicesFailed = 0;
  int unexpectedStatuses = 0;  // a damaged slice failing with a status the parser does not give
};

// Runs the scanner over the stream and does all the parsing in its slice callback, with counters
// shared through captured locals. Seed 0 means undamaged data and full checks; any other seed
// changes bytes and checks just the status and the CTU count.
StreamRun parseStream(const std::string& name, uint32_t damageSeed) {
  StreamRun run;
  const std::vector<uint8_t> bytes = vvc::test::readStream(name);
  if (bytes.empty()) {
    run.scanStatus = -1;
    run.out.firstFailure = "cannot read " + name;
    return run;
  }

  FILE* sink = std::fopen("/dev/null", "w");
  // Diagnostics are sent to a sink, since damaged slices are expected to fail. The stream is
  // detached again before the sink is closed.
  vvc::setDiagnosticStream(sink);
  vvc::VvcStreamScanner scanner;
  auto ctx = std::make_unique<VVCD_DECODER_Ctx>();
  std::memset(static_cast<void*>(ctx.get()), 0, sizeof(VVCD_DECODER_Ctx));
  TestPicture picture;
  StreamOutcome& out = run.out;
  // A deque keeps references to its elements valid when more are appended; a vector could move the
  // slices while CTU records still point at them.
  std::deque<vvc::VvcSlice> pictureSlices;  // CTU records point at them
  const vvc::VvcPicHeader* currentPh = nullptr;
  int32_t currentPoc = 0;
  int expectedCtus = 0, parsedCtus = 0;
  // One sequence runs on across all slices of the stream, so the seed alone reproduces the damage.
  uint32_t random = damageSeed;
  std::vector<uint8_t> damaged;

  auto fail = [&](const std::string& what) {
    if (out.firstFailure.empty()) out.firstFailure = what;
  };
  // Checks the picture just finished, when the next one starts and once more after the scan.
  // Before the first picture there is nothing to check, and damaged runs may leave CTUs unparsed.
  auto endPicture = [&]() {
    if (currentPh == nullptr || damageSeed != 0) return;
    if (parsedCtus != expectedCtus || picture.pendingCtus() != 0) {
      std::ostringstream s;
      s << "picture " << out.pictures - 1 << " (POC " << currentPoc << "): " << parsedCtus << " of "
        << expectedCtus << " CTUs parsed, " << picture.pendingCtus() << " unpublished";
      fail(s.str());
    }
  };

  scanner.onSlice = [&](const vvc::VvcSlice& parsed, const vvc::VvcNalUnit& nal) {
    // After the first failure later slices are skipped, so the report names the cause and not its
    // consequences. Damaged runs do not set firstFailure here and go on through all slices.
    if (!out.firstFailure.empty()) return;
    const vvc::VvcPps& pps = *parsed.pps;
    const vvc::VvcSps& sps = *parsed.sps;
    // Any one of three signs starts a picture: another picture header, another POC, or all CTUs of
    // the current picture already parsed. The last also separates pictures when the first two look
    // the same.
    const bool newPicture = parsed.picHeader.get() != currentPh || parsed.poc != currentPoc ||
                            parsedCtus >= expectedCtus;
    if (newPicture) {
      // The old picture is checked before its counters, slices and pending flags are overwritten
      // below.
      endPicture();
      currentPh = parsed.picHeader.get();
      currentPoc = parsed.poc;
      pictureSlices.clear();
      picture.prepare(sps.ctbSizeY, static_cast<int>(pps.pps_pic_width_in_luma_samples),
                      static_cast<int>(pps.pps_pic_height_in_luma_samples));
      expectedCtus = static_cast<int>(pps.numCtusInPic());
      parsedCtus = 0;
      ++out.pictures;
    }
    if (out.tools.empty()) out.tools = toolsOf(sps);
    // The parser works on this copy because the scanner's slice is const and the index and
    // reference fields still have to be filled in.
    pictureSlices.push_back(parsed);
    vvc::VvcSlice& slice = pictureSlices.back();
    slice.sliceIndex = static_cast<int32_t>(pictureSlices.size() - 1);
    deriveReferenceInfo(slice);

    // The table points into records, so both stay in scope until the slice is parsed. Ids without
    // an ALF APS keep a null entry.
    VVCD_ApsRecord records[8] = {};
    const VVCD_ApsRecord* table[8] = {};
    for (int id = 0; id < 8; ++id) {
      // The store's key combines id and type: id 2 is looked up at 16 + APS_ALF.
      const vvc::VvcAps* aps = scanner.parser().store.apsMap.lookup(id * 8 + vvc::APS_ALF);
      if (aps == nullptr) continue;
      records[id] = alfRecordOf(*aps);
      table[id] = &records[id];
    }

    // Created before set-up so that a message from either call below can be added to the failure
    // text.
    vvc::FailureCapture capture;
    int status = setupParserThread(ctx.get(), slice, picture.state(), table, newPicture);
    const uint8_t* data = nal.payload.data.data() + slice.sliceDataByteOffset;
    const uint32_t size =
        static_cast<uint32_t>(nal.payload.data.size() - slice.sliceDataByteOffset);
    if (damageSeed != 0) {
      // Exactly the slice data (no slack), with four bytes changed.
      damaged.assign(data, data + size);
      for (int k = 0; k < 4 && size > 0; ++k) {
        random = random * 1664525u + 1013904223u;
        // The low eight bits are dropped for the position and the top eight choose the change. The
        // mask is 1 to 255, never 0, so each step really alters a byte, though a repeated position
        // can undo an earlier change.
        damaged[(random >> 8) % size] ^= static_cast<uint8_t>(1 + (random >> 24) % 255);
      }
      data = damaged.data();
    }
    if (status == 0) status = decparser_parse_slice(ctx.get(), slice, data, size);
    const VVCD_SliceParseReport& r = ctx->report;
    parsedCtus += r.ctusParsed;
    ++out.slices;
    ++out.slicesByType[slice.sliceType % 3];
    if (damageSeed != 0) {
      run.damagedSlicesFailed += status != 0;
      // The statuses a damaged slice may give: 0 when the damage went unnoticed, -5 for running
      // out of data, -19 for a wrong terminating bin, -26 for unusable entry points. Reporting
      // more CTUs than the slice has also counts as unexpected.
      const bool known = status == 0 || status == -5 || status == -19 || status == -26;
      if (!known || r.ctusParsed > static_cast<int>(slice.ctuAddresses.size()))
        ++run.unexpectedStatuses;
      return;
    }

    std::ostringstream where;
    where << "[" << toolsOf(sps) << "] picture " << out.pictures - 1 << " (POC " << slice.poc
          << ") slice " << slice.sliceIndex << " (type " << int(slice.sliceType) << ", "
          << slice.ctuAddresses.size() << " CTUs, " << slice.substreamSizes.size() + 1
          << " substreams)";
    // The checks run from the most specific cause down and report one message: a failed status,
    // then a substream with a wrong end, then a short CTU count.
    if (status != 0) {
      fail(where.str() + ": status " + std::to_string(status) + " after " +
           std::to_string(r.ctusParsed) + " CTUs, failing CTU after address " +
           std::to_string(r.lastCtuAddr) + ", substream " +
           std::to_string(VVCD_CABAC_EngineBitPosition(&ctx->cabac)) + " of " +
           std::to_string(8 * int64_t{VVCD_CABAC_SubstreamSize(&ctx->cabac)}) + " bits read; " +
           (capture.captured() ? capture.firstLine() : ""));
    } else if (r.misalignedEnds != 0) {
      fail(where.str() + ": " + std::to_string(r.misalignedEnds) +
           " substreams did not end at their last byte");
    } else if (r.ctusParsed != static_cast<int>(slice.ctuAddresses.size())) {
      fail(where.str() + ": only " + std::to_string(r.ctusParsed) + " CTUs parsed");
    }
  };

  run.scanStatus = scanner.scan(bytes.data(), bytes.size());
  vvc::setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
  // The last picture has no following slice to close it, so it is checked here.
  if (run.scanStatus == 0 && out.firstFailure.empty()) endPicture();
  if (run.scanStatus != 0 && out.firstFailure.empty())
    out.firstFailure = "front end: " + scanner.result().failureLine;
  return run;
}

class SliceParse : public ::testing::TestWithParam<std::string> {};

TEST_P(SliceParse, EverySliceParsesToItsEnd) {
  const std::string& name = GetParam();
  const StreamRun run = parseStream(name, 0);
  // Streams the front end is known to refuse must fail the scan; if one starts to pass, this
  // expectation fails and the list of refusals needs updating.
  if (vvc::test::knownRefusal(name) != nullptr) {
    EXPECT_NE(run.scanStatus, 0) << name << " is refused at its SPS by the front end";
    return;
  }
  const StreamOutcome& out = run.out;
  RecordProperty("pictures", out.pictures);
  RecordProperty("tools", out.tools);
  RecordProperty("slices_B_P_I", std::to_string(out.slicesByType[0]) + "/" +
                                     std::to_string(out.slicesByType[1]) + "/" +
                                     std::to_string(out.slicesByType[2]));
  ASSERT_EQ(run.scanStatus, 0) << out.firstFailure;
  EXPECT_TRUE(out.firstFailure.empty()) << name << ": " << out.firstFailure;
  // Without this a stream from which no slice arrived would pass, since nothing would have
  // recorded a failure.
  EXPECT_GT(out.pictures, 0);
}

// Damaged slice data: every slice either parses or fails with its status,
// never reading outside its data (the sanitizer build checks that).
class DamagedSliceParse : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedSliceParse, FailsCleanly) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const StreamRun run = parseStream(GetParam(), seed);
    // The front end reads the original bytes and the damage goes into a copy of the slice data, so
    // the scan itself still has to succeed.
    ASSERT_EQ(run.scanStatus, 0) << run.out.firstFailure;
    EXPECT_EQ(run.unexpectedStatuses, 0) << "seed " << seed;
    // At least one slice must fail per seed, which shows that the damage reached the parser.
    EXPECT_GT(run.damagedSlicesFailed, 0) << "seed " << seed << ": no damage noticed";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedSliceParse,
                         ::testing::Values("CodingToolsSets_A_Tencent_2.bit", "WPP_A_Sharp_3.bit",
                                           "TILE_B_Nokia_2.bit", "SLICES_A_HUAWEI_3.bit",
                                           "IBC_A_Tencent_2.bit", "MERGE_A_Qualcomm_2.bit",
                                           "CCALF_A_Sharp_3.bit", "BOUNDARY_A_Huawei_3.bit"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Test names may hold letters, digits and underscores, so other characters are replaced and ".bit"
// becomes "_bit".
std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(DecodeStreams, SliceParse,
                         ::testing::ValuesIn(vvc::test::streamSample(decodeStreamNames())), caseName);

// Guards the parameterised suite above: with a missing or cut list it would run few streams or
// none and still look fine.
TEST(SliceParseMaterial, StreamsArePresent) {
  EXPECT_GE(decodeStreamNames().size(), 129u) << "expected.txt missing or short in " << testDataDir();
}

}  // namespace
