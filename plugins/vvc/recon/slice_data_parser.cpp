#include "slice_data_parser.h"

#include <atomic>
#include <cstring>

#include "cabac_elements.h"
#include "coding_tree.h"
#include "ctu_parse_state.h"
#include "image_cache.h"
#include "log.h"
#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "sps.h"
#include "transform_syntax.h"

namespace {

#define SLICE_FAIL(status) ::vvc::logFailure("decparser_parse_slice", __LINE__, (status))

// The substreams of a slice: with entry points, consecutive byte ranges of
// the slice data; without, one range in which each substream starts at the
// byte after the previous one ended.
class Substreams {
 public:
  // 0, or -26 when the entry points do not fit the data.
  int init(const vvc::VvcSlice& slice, const uint8_t* data, uint32_t size) {
    data_ = data;
    size_ = size;
    sizes_ = &slice.substreamSizes;
    index_ = 0;
    offset_ = 0;
    uint64_t sum = 0;
    for (int32_t s : slice.substreamSizes) {
      if (s <= 0) return -26;
      sum += static_cast<uint64_t>(s);
    }
    // The last substream takes what the entry points leave, at least a byte.
    if (sum >= size) return -26;
    return 0;
  }
  bool hasEntryPoints() const { return !sizes_->empty(); }
  int count() const { return static_cast<int>(sizes_->size()) + 1; }
  int index() const { return index_; }
  uint32_t currentSize() const {
    return index_ < static_cast<int>(sizes_->size()) ? static_cast<uint32_t>((*sizes_)[index_])
                                                     : size_ - offset_;
  }
  int attachFirst(VVCD_CABAC_Ctx* cabac) const {
    return VVCD_CABAC_BitStreamInit(cabac, currentSize(), data_);
  }
  // Moves to the next substream; false when the slice has no more.
  bool attachNext(VVCD_CABAC_Ctx* cabac) {
    if (index_ + 1 >= count()) return false;
    offset_ += currentSize();
    ++index_;
    VVCD_CABAC_BitStreamInit(cabac, currentSize(), data_ + offset_);
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  const std::vector<int32_t>* sizes_ = nullptr;
  int index_ = 0;
  uint32_t offset_ = 0;
};

// Ends a substream after its terminating bin of 1: skips the alignment bits
// and tells whether the substream's data ends there (with entry points: the
// substream's last byte; without: anywhere, unless it is the slice's last).
bool closeSubstream(VVCD_CABAC_Ctx* cabac, bool mustReachEnd) {
  VVCD_CABAC_ByteAlign(cabac);
  if (!mustReachEnd) return true;
  return VVCD_CABAC_ReaderBitPosition(cabac) ==
         8 * static_cast<int64_t>(VVCD_CABAC_SubstreamSize(cabac));
}

}  // namespace

int setupParserThread(VVCD_DECODER_Ctx* ctx, const vvc::VvcSlice& slice, VVCD_ParseState* ps,
                      const VVCD_ApsRecord* const* alfApsById, bool firstSliceOfPicture) {
  if (ctx == nullptr || ps == nullptr || slice.sps == nullptr || slice.pps == nullptr ||
      slice.picHeader == nullptr)
    return vvc::logFailure("setupParserThread", __LINE__, VVCD_ERR_NULL);
  ctx->sps = slice.sps;
  ctx->pps = slice.pps;
  ctx->ph = slice.picHeader.get();
  ctx->slice = &slice;
  for (int i = 0; i < 8; ++i) ctx->alfAps[i] = alfApsById != nullptr ? alfApsById[i] : nullptr;
  ctx->parseState = ps;
  if (firstSliceOfPicture) VVCD_ResetPictureMaps(ps);
  return VVCD_OK;
}

int decparser_parse_slice(VVCD_DECODER_Ctx* ctx, const vvc::VvcSlice& slice, const uint8_t* data,
                          uint32_t size) {
  if (ctx == nullptr) return SLICE_FAIL(VVCD_ERR_NULL);
  ctx->report = VVCD_SliceParseReport{0, 0, 0, -1};
  VVCD_ParseState* ps = ctx->parseState;
  const vvc::VvcSps* sps = slice.sps;
  const vvc::VvcPps* pps = slice.pps;
  const vvc::VvcPicHeader* ph = slice.picHeader.get();
  if (ps == nullptr || ps->ctuRecords == nullptr || sps == nullptr || pps == nullptr ||
      ph == nullptr || data == nullptr)
    return SLICE_FAIL(VVCD_ERR_NULL);

  // The image cache must have been carved for this picture's geometry.
  const int W = ps->widthInCtus, H = ps->heightInCtus;
  if (W != static_cast<int>(pps->picWidthInCtbsY) || H != static_cast<int>(pps->picHeightInCtbsY) ||
      ps->ctuSize != sps->ctbSizeY ||
      ps->pictureWidth != static_cast<int>(pps->pps_pic_width_in_luma_samples) ||
      ps->pictureHeight != static_cast<int>(pps->pps_pic_height_in_luma_samples) ||
      pps->tileColBd.size() < pps->numTileColumns + 1 ||
      pps->tileRowBd.size() < pps->numTileRows + 1 ||
      pps->ctuToTileCol.size() < static_cast<size_t>(W) ||
      pps->ctuToTileRow.size() < static_cast<size_t>(H))
    return SLICE_FAIL(VVCD_ERR_RANGE);

  // Entry points are checked against the slice data before any substream
  // is attached.
  Substreams substreams;
  if (size == 0 || substreams.init(slice, data, size) != 0) return SLICE_FAIL(VVCD_ERR_RANGE);

  VVCD_CABAC_Ctx* cabac = &ctx->cabac;
  const bool wpp = sps->sps_entropy_coding_sync_enabled_flag;
  const int units = ps->unitsPerCtu;
  const uint32_t units4 = static_cast<uint32_t>(ps->ctuSize / 4);
  const size_t numCtus = slice.ctuAddresses.size();

  substreams.attachFirst(cabac);
  int status = VVCD_CABAC_DecoderEngineInit(cabac, &slice);
  if (status != 0) return SLICE_FAIL(status);
  VVCD_IQT_InitSliceParam(ps, slice);

  for (size_t i = 0; i < numCtus; ++i) {
    const uint32_t addr = slice.ctuAddresses[i];
    if (addr >= static_cast<uint32_t>(W * H)) return SLICE_FAIL(VVCD_ERR_RANGE);
    const int col = static_cast<int>(addr % static_cast<uint32_t>(W));
    const int row = static_cast<int>(addr / static_cast<uint32_t>(W));
    const uint32_t tileCol = pps->ctuToTileCol[col], tileRow = pps->ctuToTileRow[row];
    if (tileCol >= pps->numTileColumns || tileRow >= pps->numTileRows)
      return SLICE_FAIL(VVCD_ERR_RANGE);
    const int tileX0 = static_cast<int>(pps->tileColBd[tileCol]);
    const int tileX1 = static_cast<int>(pps->tileColBd[tileCol + 1]);
    const int tileY0 = static_cast<int>(pps->tileRowBd[tileRow]);
    const int tileY1 = static_cast<int>(pps->tileRowBd[tileRow + 1]);
    const int tileIdx = static_cast<int>(tileCol + tileRow * pps->numTileColumns);

    VVCD_CtuRecord* ctu = ps->ctuRecords + addr;
    ctu->sliceHeader = &slice;
    ctu->tileFirstColumn = static_cast<uint8_t>(tileX0);
    ctu->parseState = ps;

    // A new tile or wavefront row starts a new substream: the engine starts
    // again and the QP predictor restarts from the slice QP.
    const bool tileStart = col == tileX0 && row == tileY0;
    const bool rowStart = wpp && col == tileX0;
    if (tileStart || rowStart) {
      if (i > 0) {
        status = VVCD_CABAC_DecoderEngineInit(cabac, &slice);
        if (status != 0) return SLICE_FAIL(status);
        if (!tileStart && row > 0) {
          // Continue from the states after the first CTU of the row above
          // when that CTU lies in this slice and tile.
          const int above = static_cast<int>(addr) - W;
          if (ctu->sliceIdxMap[above] == slice.sliceIndex && ctu->tileIdxMap[above] == tileIdx)
            VVCD_CABAC_LoadContexts(cabac, &ctx->wppStates);
        }
      }
      VVCD_IQT_InitSliceParam(ps, slice);
    }

    const size_t base = static_cast<size_t>(addr) * static_cast<size_t>(units);
    VVCD_InitCtuParseState(col, row, static_cast<uint32_t>(col) * units4,
                           static_cast<uint32_t>(row) * units4, W, H, tileIdx, slice.sliceIndex,
                           ctu->cuEntries + base, ctu->chromaCuEntries + base, ctu, &slice, sps,
                           ctx);
    status = VVCD_coding_tree_unit(ctx, sps, pps, ph, ctx->alfAps, &slice, ctu,
                                   ctu->cuEntries + base, ctu->chromaCuEntries + base);
    if (status != 0) return SLICE_FAIL(status);
    // The reader yields zeros past its substream; running into them fails the slice.
    if (VVCD_CABAC_CheckOverrun(cabac) != 0) return SLICE_FAIL(VVCD_ERR_OVERRUN);

    if (wpp && col == tileX0) VVCD_CABAC_SaveContexts(cabac, &ctx->wppStates);

    if (i + 1 == numCtus) {
      if (VVCD_CABAC_end_of_substream_bit(cabac) != 1) return SLICE_FAIL(VVCD_ERR_UNSUPPORTED);
      ++ctx->report.substreamsEnded;
      if (!closeSubstream(cabac, true)) ++ctx->report.misalignedEnds;
      // Every entry point must have been used.
      if (substreams.index() + 1 != substreams.count() && substreams.hasEntryPoints())
        return SLICE_FAIL(VVCD_ERR_RANGE);
    } else if (col == tileX1 - 1 && (wpp || row == tileY1 - 1)) {
      if (VVCD_CABAC_end_of_substream_bit(cabac) != 1) return SLICE_FAIL(VVCD_ERR_UNSUPPORTED);
      ++ctx->report.substreamsEnded;
      if (!closeSubstream(cabac, substreams.hasEntryPoints())) ++ctx->report.misalignedEnds;
      if (substreams.hasEntryPoints() && !substreams.attachNext(cabac))
        return SLICE_FAIL(VVCD_ERR_RANGE);
    }

    // Publish the parsed CTU.
    ++ctx->report.ctusParsed;
    ctx->report.lastCtuAddr = static_cast<int32_t>(addr);
    if (ps->ctuParsePending != nullptr)
      ps->ctuParsePending[addr].store(0, std::memory_order_release);
    if (addr == static_cast<uint32_t>(W * H - 1) && ps->parsing != nullptr)
      ps->parsing->store(0, std::memory_order_release);
  }
  return VVCD_OK;
}
