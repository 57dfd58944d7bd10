// The CTU loop of a slice over hand-made substreams: tiles, wavefront rows,
// terminating bins, entry points and substreams that run out of data.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ctu_syntax_fixture.h"
#include "slice_data_parser.h"

namespace {

// Substreams of a slice: one CABAC encoder each, optionally starting from
// the context states saved after an earlier CTU (wavefronts).
class SliceWriter {
 public:
  // A copy of both adaptive state arrays, taken after a CTU, from which a later substream can
  // start.
  struct Saved {
    int32_t state0[VVCD_CABAC_NUM_CTX];
    int32_t state1[VVCD_CABAC_NUM_CTX];
  };

  // Each substream gets its own writer and encoder. The saved states go in after start, so that
  // they replace the states it sets up.
  void startSubstream(const Saved* from = nullptr) {
    writer_ = std::make_unique<BitWriter>();
    enc_ = std::make_unique<TestCabacEncoder>(writer_.get());
    enc_->start(32, 0);
    if (from != nullptr) enc_->setStates(from->state0, from->state1);
  }
  void bins(const std::vector<Bin>& list) {
    for (const Bin& b : list) {
      if (b.ctx == kBypass)
        enc_->encodeBypass(b.value);
      else
        enc_->encodeDecision(b.ctx, b.value);
    }
  }
  // Takes the states as they are at the moment of the call, so it belongs right after the bins of
  // the CTU whose states are wanted.
  Saved save() const {
    Saved s;
    std::memcpy(s.state0, enc_->state0(), sizeof(s.state0));
    std::memcpy(s.state1, enc_->state1(), sizeof(s.state1));
    return s;
  }
  // Ends the substream with a terminating bin (a 0 is followed by the 1 that
  // flushes the encoder) and byte alignment.
  void endSubstream(uint32_t terminatingBin = 1) {
    // Just a terminating 1 flushes the encoder. With 0 the decoder meets the wrong value first,
    // while the bytes still form a complete substream.
    if (terminatingBin == 0) enc_->encodeTerminate(0);
    enc_->encodeTerminate(1);
    writer_->alignZero();
    // Measured after alignment, so the sizes add up to the offsets of the substreams in data_.
    sizes_.push_back(static_cast<int32_t>(writer_->bytes().size()));
    data_.insert(data_.end(), writer_->bytes().begin(), writer_->bytes().end());
  }
  const std::vector<uint8_t>& data() const { return data_; }
  // Entry points: every substream size but the last.
  std::vector<int32_t> entryPoints() const {
    // Needs at least one ended substream, since the last size is dropped. One substream gives an
    // empty list.
    return std::vector<int32_t>(sizes_.begin(), sizes_.end() - 1);
  }

 private:
  std::unique_ptr<BitWriter> writer_;
  std::unique_ptr<TestCabacEncoder> enc_;
  std::vector<uint8_t> data_;
  std::vector<int32_t> sizes_;
};

// Drives set-up and parsing of one slice on top of the CTU syntax fixture. A test calls
// setUpSlice, writes one substream per tile or wavefront row, then parses and inspects the report,
// the CTU records and the pending flags.
class SliceParseUnit : public CtuSyntaxTest {
 protected:
  // A picture of columns x rows CTUs of 32, one slice over all CTUs in
  // raster order inside tiles of the given column widths (one tile row).
  void setUpSlice(int columns, int rows, const std::vector<uint32_t>& tileWidths, bool wpp) {
    setUp(32 * columns, 32 * rows, 2, 0);
    pic->sps.sps_entropy_coding_sync_enabled_flag = wpp;
    pic->sps.sps_entry_point_offsets_present_flag = true;
    pps.numTileColumns = static_cast<uint32_t>(tileWidths.size());
    pps.numTileRows = 1;
    pps.tileColBd = {0};
    // Boundaries are running sums with one more entry than there are tiles: widths {1, 1} give {0,
    // 1, 2}.
    for (uint32_t w : tileWidths) pps.tileColBd.push_back(pps.tileColBd.back() + w);
    pps.tileRowBd = {0, static_cast<uint32_t>(rows)};
    pps.ctuToTileCol.clear();
    for (uint32_t t = 0; t < tileWidths.size(); ++t)
      for (uint32_t i = 0; i < tileWidths[t]; ++i) pps.ctuToTileCol.push_back(t);
    // An extra entry for the column past the picture, with an index no tile has, so a comparison
    // with the next column sees a tile change there.
    pps.ctuToTileCol.push_back(static_cast<uint32_t>(tileWidths.size()));
    pps.ctuToTileRow.assign(static_cast<size_t>(rows) + 1, 0);
    slice.ctuAddresses.clear();
    // CTUs are listed tile by tile: two columns, two rows and widths {1, 1} give addresses 0, 2,
    // 1, 3.
    for (uint32_t t = 0; t < tileWidths.size(); ++t)
      for (int y = 0; y < rows; ++y)
        for (uint32_t x = pps.tileColBd[t]; x < pps.tileColBd[t + 1]; ++x)
          slice.ctuAddresses.push_back(static_cast<uint32_t>(y * columns) + x);
    pending.reset(new std::atomic<uint8_t>[static_cast<size_t>(columns) * rows]);
    for (int i = 0; i < columns * rows; ++i) pending[i] = 1;
    pic->state.ctuParsePending = pending.get();
  }

  // One unsplit intra CU of 32x32 without residual.
  static std::vector<Bin> ctuBins(bool notPlanar) {
    // The bins must follow the order in which the parser reads them. notPlanar gives two variants,
    // so a test can tell which substream a CTU was decoded from.
    std::vector<Bin> b{{VVCD_CTX_SPLIT_CU_FLAG, 0}, {VVCD_CTX_INTRA_LUMA_MPM_FLAG, 1}};
    b.push_back({VVCD_CTX_INTRA_LUMA_NOT_PLANAR_FLAG + 1, notPlanar});
    if (notPlanar) b.push_back({kBypass, 0});  // mpm_idx 0
    intraChroma(b);
    uncodedChroma(b);
    uncodedLuma(b);
    return b;
  }

  // Parses the slice as the first of its picture and without APS records. The bytes are copied
  // into the fixture, so they remain valid while the test looks at the decoder afterwards. A
  // set-up failure is returned before any parsing.
  int parse(const SliceWriter& w, bool withEntryPoints = true) {
    data = w.data();
    slice.substreamSizes = withEntryPoints ? w.entryPoints() : std::vector<int32_t>{};
    slice.numEntryPoints = static_cast<int32_t>(slice.substreamSizes.size());
    const int status = setupParserThread(dec.get(), slice, &pic->state, nullptr, true);
    if (status != 0) return status;
    return decparser_parse_slice(dec.get(), slice, data.data(), static_cast<uint32_t>(data.size()));
  }

  int pendingCount() const {
    int n = 0;
    for (int i = 0; i < pic->state.widthInCtus * pic->state.heightInCtus; ++i) n += pending[i] != 0;
    return n;
  }

  std::unique_ptr<std::atomic<uint8_t>[]> pending;
  std::vector<uint8_t> data;
};

TEST_F(SliceParseUnit, SliceOverTwoTilesUsesOneSubstreamPerTile) {
  setUpSlice(2, 1, {1, 1}, false);
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream();
  w.startSubstream();
  w.bins(ctuBins(true));
  w.endSubstream();
  ASSERT_EQ(parse(w), 0);
  EXPECT_EQ(dec->report.ctusParsed, 2);
  EXPECT_EQ(dec->report.substreamsEnded, 2);
  EXPECT_EQ(dec->report.misalignedEnds, 0);
  EXPECT_EQ(pendingCount(), 0);
  const VVCD_CtuRecord* second = pic->ctu(1, 0);
  EXPECT_EQ(second->tileFirstColumn, 1);
  EXPECT_EQ(second->tileIdxMap[1], 1);
  EXPECT_FALSE(second->leftCtuAvail);  // another tile
  EXPECT_EQ(second->sliceHeader, &slice);
  // Just the second CTU was written as not planar, so mode 1 here shows that its own substream was
  // read.
  EXPECT_EQ(VVCD_GetBits(second->cuEntries[64].modeBits, vvcd_mode::predMode), 1u);
}

TEST_F(SliceParseUnit, WithoutEntryPointsTheNextTileStartsAfterTheAlignment) {
  setUpSlice(2, 1, {1, 1}, false);
  // Has to follow setUpSlice, which turns the flag on. With no sizes given, the parser must find
  // the second substream from where the first one ends.
  pic->sps.sps_entry_point_offsets_present_flag = false;
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(true));
  w.endSubstream();
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream();
  ASSERT_EQ(parse(w, false), 0);
  EXPECT_EQ(dec->report.ctusParsed, 2);
  EXPECT_EQ(dec->report.misalignedEnds, 0);
}

TEST_F(SliceParseUnit, TerminatingBinZeroAtTheEndOfATileFails) {
  setUpSlice(2, 1, {1, 1}, false);
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream(0);
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream();
  EXPECT_EQ(parse(w), -19);
  // The first CTU's own bins were fine, yet it is neither counted nor published, because the
  // terminating bin after it failed.
  EXPECT_EQ(dec->report.ctusParsed, 0);
  EXPECT_EQ(pendingCount(), 2);  // nothing published
}

TEST_F(SliceParseUnit, EndOfSliceMustBeSignalledAtTheLastCtu) {
  setUpSlice(1, 1, {1}, false);
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(false));
  // The slice has one CTU, so the bin after it must be 1. The 0 written here gives the same status
  // as at a tile end.
  w.endSubstream(0);
  EXPECT_EQ(parse(w), -19);
}

TEST_F(SliceParseUnit, EntryPointsBeyondTheSliceDataFailBeforeParsing) {
  setUpSlice(2, 1, {1, 1}, false);
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream();
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream();
  data = w.data();
  const int32_t all = static_cast<int32_t>(data.size());
  // The lists leave no bytes for the last substream, point past the data, or hold a zero or
  // negative size. In {1, all - 1} each size fits alone, but together they use up all the data.
  for (const std::vector<int32_t>& entries :
       {std::vector<int32_t>{all}, std::vector<int32_t>{all + 100}, std::vector<int32_t>{0},
        std::vector<int32_t>{-4}, std::vector<int32_t>{1, all - 1}}) {
    slice.substreamSizes = entries;
    // Set-up is repeated for each list so that one failed attempt does not carry over into the
    // next.
    ASSERT_EQ(setupParserThread(dec.get(), slice, &pic->state, nullptr, true), 0);
    EXPECT_EQ(
        decparser_parse_slice(dec.get(), slice, data.data(), static_cast<uint32_t>(data.size())),
        -26)
        << entries[0];
    EXPECT_EQ(dec->report.ctusParsed, 0);
  }
}

TEST_F(SliceParseUnit, EntryPointsTheSliceDoesNotUseFail) {
  // One CTU, but an entry point announcing a second substream.
  setUpSlice(1, 1, {1}, false);
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(false));
  w.endSubstream();
  data = w.data();
  const int32_t first = static_cast<int32_t>(data.size());
  // The extra bytes give the announced second substream real data, so the failure comes from the
  // slice not using it and not from a size that is too large.
  data.insert(data.end(), {0x80, 0, 0, 0});
  slice.substreamSizes = {first};
  ASSERT_EQ(setupParserThread(dec.get(), slice, &pic->state, nullptr, true), 0);
  EXPECT_EQ(
      decparser_parse_slice(dec.get(), slice, data.data(), static_cast<uint32_t>(data.size())),
      -26);
}

TEST_F(SliceParseUnit, SubstreamThatRunsOutOfDataFailsWithOverrun) {
  setUpSlice(1, 1, {1}, false);
  SliceWriter w;
  w.startSubstream();
  for (int i = 0; i < 40; ++i) w.bins({{kBypass, 1}});
  w.bins(ctuBins(true));
  w.endSubstream();
  // Only the first byte: the engine runs into the zeros past the end.
  data = w.data();
  slice.substreamSizes = {};
  ASSERT_EQ(setupParserThread(dec.get(), slice, &pic->state, nullptr, true), 0);
  // The buffer holds the whole substream, but the size passed is 1. The parser has to go by that
  // size and report -5 without publishing the CTU.
  EXPECT_EQ(decparser_parse_slice(dec.get(), slice, data.data(), 1), -5);
  EXPECT_EQ(pendingCount(), 1);
}

TEST_F(SliceParseUnit, WavefrontRowsStartFromTheStatesAfterTheFirstCtuAbove) {
  setUpSlice(2, 2, {2}, true);
  SliceWriter w;
  w.startSubstream();
  w.bins(ctuBins(true));
  // Saved between the two CTUs of the first row. Saving after the second would give the next row
  // states the decoder does not use, and its bins would decode wrongly.
  const SliceWriter::Saved afterFirst = w.save();
  w.bins(ctuBins(true));
  w.endSubstream();
  w.startSubstream(&afterFirst);
  w.bins(ctuBins(false));
  w.bins(ctuBins(true));
  w.endSubstream();
  ASSERT_EQ(parse(w), 0);
  EXPECT_EQ(dec->report.ctusParsed, 4);
  EXPECT_EQ(dec->report.substreamsEnded, 2);
  EXPECT_EQ(dec->report.misalignedEnds, 0);
  // CTU (1, 1) is in the last column, so nothing lies above right of it, while CTU (0, 0) above
  // left belongs to the same slice and tile.
  EXPECT_FALSE(pic->ctu(1, 1)->aboveRightCtuAvail);
  EXPECT_TRUE(pic->ctu(1, 1)->aboveLeftCtuAvail);
}

TEST_F(SliceParseUnit, FirstSliceResetsThePictureMaps) {
  setUpSlice(1, 1, {1}, false);
  // Stale values as an earlier picture might leave them; set-up with the first-slice argument true
  // must turn both back to -1.
  pic->ctu(0, 0)->cuIndexMap[3] = 7;
  pic->ctu(0, 0)->sliceIdxMap[0] = 5;
  ASSERT_EQ(setupParserThread(dec.get(), slice, &pic->state, nullptr, true), 0);
  EXPECT_EQ(pic->ctu(0, 0)->cuIndexMap[3], -1);
  EXPECT_EQ(pic->ctu(0, 0)->sliceIdxMap[0], -1);
  EXPECT_EQ(dec->slice, &slice);
  EXPECT_EQ(dec->sps, &pic->sps);
  EXPECT_EQ(dec->parseState, &pic->state);
  // Both entry points must reject a null context with -3.
  EXPECT_EQ(setupParserThread(nullptr, slice, &pic->state, nullptr, true), -3);
  EXPECT_EQ(decparser_parse_slice(nullptr, slice, nullptr, 0), -3);
}

}  // namespace
