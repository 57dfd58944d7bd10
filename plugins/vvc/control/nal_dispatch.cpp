// NAL unit dispatch of the decoder instance: the parser or action for every
// nal_unit_type, for decode calls and for extradata.
#include <climits>
#include <cstring>
#include <vector>

#include "decoder.h"
#include "log.h"

namespace vvc {

namespace {

void note(const char* format) { vvcd_log_print(kLogVerbose, format, kLogTag); }

}  // namespace

int VvcDecoder::decode(VvcNalUnit& nal, int* skipCounter, int /*pocThreshold*/,
                       int targetOlsIdx, bool* pictureComplete) {
  const int status = dispatch(nal, false, skipCounter, pictureComplete, nullptr, nullptr);
  if (status == 0 && nal.nal_unit_type == NAL_VPS && parser_.currentVps != nullptr)
    parser_.currentVps->targetOlsIdx = targetOlsIdx;
  return status;
}

int VvcDecoder::decodeExtradata(VvcNalUnit& nal, vvc_sps_info* sps, vvc_pps_info* pps) {
  bool unused = false;
  return dispatch(nal, true, nullptr, &unused, sps, pps);
}

int VvcDecoder::decodeExtradataNalUnit(VvcNalUnit& nal, vvc_stream_info* info) {
  const int headerStatus = readNalUnitHeaderAgain(nal);
  if (headerStatus != 0) return logFailure("decode_extradata", __LINE__, headerStatus);
  const int status = decodeExtradata(nal, &info->sequence, &info->pictureParameters);
  if (vpsSeen) info->vpsSeen = 1;
  if (spsSeen) info->spsSeen = 1;
  if (ppsSeen) info->ppsSeen = 1;
  if (apsSeen) info->apsSeen = 1;
  return status == 0 ? 0 : logFailure("decode_extradata", __LINE__, status);
}

int VvcDecoder::dispatch(VvcNalUnit& nal, bool extradata, int* skipCounter,
                         bool* pictureComplete, vvc_sps_info* spsInfo, vvc_pps_info* ppsInfo) {
  *pictureComplete = false;
  switch (nal.nal_unit_type) {
    case NAL_TRAIL: case NAL_STSA: case NAL_RADL: case NAL_RASL:
    case NAL_IDR_W_RADL: case NAL_IDR_N_LP: case NAL_CRA: case NAL_GDR:
      if (extradata) return 0;
      return xDecodeSlice(nal, skipCounter, pictureComplete);
    case 4: case 5: case 6:
      note("[%s] Note: found reserved NAL unit.\n");
      return 0;
    case 11: case 12:
      note("[%s] Note: found reserved VCL NAL unit.\n");
      while (!pendingPrefixSei_.empty()) {
        pendingPrefixSei_.pop_front();
        note("[%s] Discarding Prefix SEI associated with unknown VCL NAL unit.\n");
      }
      return 0;
    case NAL_DCI:
      return parser_.xDecodeDCI(nal);
    case NAL_VPS: {
      const int status = parser_.xDecodeVPS(nal);
      // The block decoder's entry for the id is what the store now keeps
      // under it (vps_video_parameter_set_id: the payload's first 4 bits).
      const std::vector<uint8_t>& rbsp = nal.payload.data;
      if (status == 0 && decoderCtx_ != nullptr && rbsp.size() > 2) {
        const int id = rbsp[2] >> 4;
        decoderCtx_->vps[id] = parser_.store.vpsMap.lookup(id);
      }
      if (extradata) vpsSeen = true;
      return status;
    }
    case NAL_SPS: {
      if (!extradata) return parser_.xDecodeSPS(nal);
      const int status = parser_.xDecodeExtraSPS(nal, spsInfo);
      spsSeen = true;
      return status;
    }
    case NAL_PPS: {
      if (!extradata) return parser_.xDecodePPS(nal);
      const int status = parser_.xDecodeExtraPPS(nal, ppsInfo);
      ppsSeen = true;
      return status;
    }
    case NAL_PREFIX_APS: case NAL_SUFFIX_APS: {
      const int status = decodeAps(nal);
      if (extradata) apsSeen = true;
      return status;
    }
    case NAL_PH:
      return parser_.xDecodePicHeader(nal);
    case NAL_AUD:
      return parser_.readAccessUnitDelimiter(nal);
    case NAL_EOS:
      // Back to waiting for a random-access point, and the next picture of
      // every layer opens a new coded video sequence as the stream's first
      // picture did: its CRA or GDR picture gets NoOutputBeforeRecoveryFlag 1
      // and keeps only the least significant bits of its POC.
      randomAccessPoc_ = INT32_MAX;
      lastSlicePoc_ = lastSliceLayerId_ = INT32_MAX;
      lastSliceSkipped_ = false;
      skippedPoc_ = 0;
      for (bool& first : firstSliceOfSequence_) first = true;
      return 0;
    case NAL_EOB:
      return 0;
    case NAL_PREFIX_SEI:
      pendingPrefixSei_.push_back(std::make_unique<VvcNalUnit>(nal));
      return 0;
    case NAL_SUFFIX_SEI: {
      if (extradata) return 0;
      if (currentPicture_ == nullptr) {
        note("[%s] Note: received suffix SEI but no picture currently active.\n");
        return 0;
      }
      const int status = parser_.parseSEImessage(nal, currentPicture_->seiMessages);
      if (status != 0) return logFailure("decode", __LINE__, status);
      return 0;
    }
    case NAL_FD:
      printDiagnostic("%d %s\n", extradata ? 2524 : 2413, "Invalid NAL unit type");
      return 0;
    default:
      return 0;
  }
}

int VvcDecoder::decodeAps(VvcNalUnit& nal) {
  const int status = parser_.xDecodeAPS(nal);
  // The block decoder keeps its own reading of the payload. Its reader may
  // load whole words past the end, so it gets a zero-padded copy.
  const std::vector<uint8_t>& rbsp = nal.payload.data;
  if (decoderCtx_ != nullptr && rbsp.size() > 2) {
    std::vector<uint8_t> padded(rbsp.size() - 2 + 32, 0);
    std::memcpy(padded.data(), rbsp.data() + 2, rbsp.size() - 2);
    // The record of this APS stays unusable when its payload fails here.
    const int index = VVCD_ApsIndex(rbsp[2] >> 5, rbsp[2] & 31);
    if (VVCD_CABAC_BitStreamInit(&decoderCtx_->cabac, static_cast<uint32_t>(rbsp.size() - 2),
                                 padded.data()) == 0) {
      const int blockStatus = VVCD_CABAC_ParseAPS(&decoderCtx_->cabac, &apsTable_);
      if (index < VVCD_APS_TABLE_SIZE) apsRecordValid_[index] = blockStatus == 0;
    }
  }
  return status;
}

}  // namespace vvc
