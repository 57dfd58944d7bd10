/*
 * Walks a VVC byte stream one NAL unit at a time, parsing parameter sets, headers and SEI but no
 * slice data, and works out which coded pictures would be output. VvcStreamScanner::scan feeds
 * bytes to the driver, which calls back into processNalUnit, and slice units go on to
 * processSlice, where pictures are counted. Random access state, the POC reference and waiting SEI
 * persist between units and calls, so data must arrive in stream order. The probe functions load a
 * file, run one scanner over it and print its result as key=value lines.
 */
#include "stream_scanner.h"

#include <algorithm>
#include <vector>

#include "log.h"
#include "name_tables.h"
#include "nal_driver.h"

namespace vvc {

// pictureSei_ can still hold messages here, because a suffix SEI unit that fails to parse returns
// before its own release.
VvcStreamScanner::~VvcStreamScanner() {
  freeSeiList(pendingSei_);
  freeSeiList(pictureSei_);
}

int VvcStreamScanner::scan(const uint8_t* data, size_t size) {
  // A failure is sticky: later calls return the same status without feeding anything, so the
  // counts and failure fields stay as the failing unit left them.
  if (result_.status != 0) return result_.status;
  // Keeps the first failure line of the failing unit: the lines of units
  // that went through are forgotten.
  FailureCapture capture;
  const int status = driver_.feed(data, size, [&](VvcNalUnit& nal) {
    // Reset for each unit, so that a refused feature reported after a failure comes from the
    // failing unit and not an earlier one.
    parser_.refusedFeature = nullptr;
    const int unitStatus = processNalUnit(nal);
    if (unitStatus == 0) capture.clear();
    return unitStatus;
  });
  if (status != 0) {
    result_.status = status;
    result_.failedNalType = driver_.lastNalUnitType();
    result_.refusedFeature = parser_.refusedFeature;
    result_.failureLine = capture.firstLine();
  }
  return status;
}

int VvcStreamScanner::processNalUnit(VvcNalUnit& nal) {
  // The decoder's block decoder reads every header a second time and refuses
  // these units; the scanner, which has no block decoder, applies the same
  // rules to the fields `read` took apart so that its verdict is the decoder's.
  if (nal.forbidden_zero_bit != 0 || nal.nuh_reserved_zero_bit != 0 || nal.nuh_layer_id >= 56 ||
      nal.nal_unit_type >= 26 || nal.temporalId < 0)
    return logFailure("decode", __LINE__, -1);
  int status = 0;
  // Units refused above are not counted.
  ++result_.nalUnits;
  ++result_.nalUnitsByType[nal.nal_unit_type & 31];
  switch (nal.nal_unit_type) {
    case NAL_TRAIL: case NAL_STSA: case NAL_RADL: case NAL_RASL:
    case NAL_IDR_W_RADL: case NAL_IDR_N_LP: case NAL_CRA: case NAL_GDR:
      return processSlice(nal);
    case NAL_DCI:
      return parser_.xDecodeDCI(nal);
    case NAL_VPS:
      return parser_.xDecodeVPS(nal);
    case NAL_SPS:
      return parser_.xDecodeSPS(nal);
    case NAL_PPS:
      return parser_.xDecodePPS(nal);
    case NAL_PREFIX_APS: case NAL_SUFFIX_APS:
      return parser_.xDecodeAPS(nal);
    case NAL_PH:
      return parser_.xDecodePicHeader(nal);
    case NAL_AUD:
      return parser_.readAccessUnitDelimiter(nal);
    case NAL_EOS:
      // The next picture opens a new coded video sequence, which must start
      // at a random access point again.
      sequenceStart_ = true;
      waitingForRandomAccess_ = true;
      return 0;
    case NAL_PREFIX_SEI: {
      // The list may already hold messages from earlier prefix units, so only its growth is added.
      const size_t before = pendingSei_.size();
      status = parser_.parseSEImessage(nal, pendingSei_);
      result_.seiMessages += static_cast<uint32_t>(pendingSei_.size() - before);
      return status;
    }
    case NAL_SUFFIX_SEI: {
      if (!havePicture_) {
        vvcd_log_print(kLogVerbose, "[%s] Note: received suffix SEI but no picture currently active.\n",
                       kLogTag);
        return 0;
      }
      const size_t before = pictureSei_.size();
      status = parser_.parseSEImessage(nal, pictureSei_);
      result_.seiMessages += static_cast<uint32_t>(pictureSei_.size() - before);
      if (status != 0) return logFailure("decode", __LINE__, status);
      // Counted before the release below. Without that release the next suffix unit would count
      // these hashes again.
      result_.pictureHashes += static_cast<uint32_t>(collectSeiByType(pictureSei_, 132).size());
      freeSeiList(pictureSei_);
      return 0;
    }
    case NAL_FD:
      printDiagnostic("%d %s\n", 2413, "Invalid NAL unit type");
      return 0;
    // Prefix SEI gathered so far is dropped here, so it does not carry over to the next picture.
    case 11: case 12:
      freeSeiList(pendingSei_);
      return 0;
    default:  // reserved VCL types 4 to 6
      return 0;
  }
}

// Every parsed slice is counted and passed to onSlice, but only the slice that starts at CTU 0
// goes on to the picture accounting, so a picture of several slices counts once.
int VvcStreamScanner::processSlice(VvcNalUnit& nal) {
  VvcSlice slice;
  resetSlice(slice);
  const int status = parser_.parseSliceHeader(slice, nal, prevTid0Poc_);
  if (status != 0) return logFailure("xDecodeSlice", __LINE__, status);
  ++result_.slices;
  // Runs before the picture accounting, so the picture counts do not yet include a picture that
  // this slice opens.
  if (onSlice) onSlice(slice, nal);
  if (slice.ctuAddresses.empty() || slice.ctuAddresses[0] != 0) return 0;

  // First slice of a new picture.
  const VvcPicHeader& ph = *slice.picHeader;
  parser_.store.activatePpsAndSps(ph.ph_pic_parameter_set_id, slice.isIrap());
  freeSeiList(pendingSei_);
  havePicture_ = true;
  ++result_.codedPictures;

  const int type = slice.nalUnitType;
  bool output = ph.ph_pic_output_flag;
  // The range test relies on the enum order, with both IDR types and CRA lying between these
  // bounds. sequenceStart_ is read here before it is cleared below: a CRA opening the sequence has
  // its RASL pictures skipped, while a later CRA keeps them.
  if (type >= NAL_IDR_W_RADL && type <= NAL_CRA) {
    craSkipsRasl_ = type == NAL_CRA && sequenceStart_;
    waitingForRandomAccess_ = false;
  } else if (type == NAL_GDR) {
    craSkipsRasl_ = false;
  }
  if (waitingForRandomAccess_) {
    // The decoder discards every picture up to the first IDR or CRA picture
    // (a GDR picture and the pictures that recover from it included) and
    // says so once; the sequence has not started yet.
    if (!randomAccessWarningShown_) {
      vvcd_log_print(kLogWarning,
                     "\n[%s] Warning: this is not a valid random access point and the data is "
                     "discarded until the first CRA picture",
                     kLogTag);
      randomAccessWarningShown_ = true;
    }
    ++result_.discardedBeforeRandomAccess;
    output = false;
  } else if (type == NAL_RASL && craSkipsRasl_) {
    ++result_.skippedRasl;
    output = false;
  } else if (!output) {
    // Reached only when neither reason above applied, so each coded picture adds to exactly one of
    // four counts: output, discarded, skipped RASL or not output by flag.
    ++result_.notOutputByFlag;
  }
  // Stays set across discarded pictures. With GDR, trailing, CRA, the first two are discarded and
  // the CRA still counts as the sequence start.
  if (!waitingForRandomAccess_) sequenceStart_ = false;
  if (output) ++result_.outputPictures;

  // Later slice headers are parsed against this POC, so it is updated for discarded pictures too.
  if (slice.temporalId == 0 && type != NAL_RASL && type != NAL_RADL && !ph.ph_non_ref_pic_flag)
    prevTid0Poc_ = slice.poc;

  // Taken from the first coded picture even if that picture is discarded.
  if (!result_.haveFirstPicture) {
    result_.haveFirstPicture = true;
    const VvcSps& sps = *slice.sps;
    const VvcPps& pps = *slice.pps;
    result_.profile = sps.profileTierLevel.general_profile_idc;
    result_.highTier = sps.profileTierLevel.general_tier_flag;
    result_.level = sps.profileTierLevel.general_level_idc;
    result_.chromaFormat = sps.sps_chroma_format_idc;
    result_.bitDepth = sps.bitDepth;
    result_.codedWidth = pps.pps_pic_width_in_luma_samples;
    result_.codedHeight = pps.pps_pic_height_in_luma_samples;
    const int cf = sps.sps_chroma_format_idc & 3;
    const VvcWindow& w = pps.conformanceWindow;
    // Window offsets count in units that depend on the chroma format: with a unit of 2, a coded
    // height of 1088 and a bottom offset of 4 give 1088 - 2 * 4 = 1080. The 64-bit arithmetic lets
    // an oversized window go negative and become 0 below instead of wrapping.
    const int64_t width = static_cast<int64_t>(pps.pps_pic_width_in_luma_samples) -
                          static_cast<int64_t>(m_winUnitX[cf]) * (int64_t{w.left} + w.right);
    const int64_t height = static_cast<int64_t>(pps.pps_pic_height_in_luma_samples) -
                           static_cast<int64_t>(m_winUnitY[cf]) * (int64_t{w.top} + w.bottom);
    result_.width = width > 0 ? static_cast<uint32_t>(width) : 0;
    result_.height = height > 0 ? static_cast<uint32_t>(height) : 0;
  }
  return 0;
}

}  // namespace vvc

namespace {

const char* profileName(int profile) {
  switch (profile) {
    case 1: return "Main 10";
    case 17: return "Multilayer Main 10";
    case 33: return "Main 10 4:4:4";
    case 49: return "Multilayer Main 10 4:4:4";
    case 65: return "Main 10 Still Picture";
    case 97: return "Main 10 4:4:4 Still Picture";
    default: return "unknown";
  }
}

const char* chromaName(int idc) {
  static const char* const kNames[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  return kNames[idc & 3];
}

}  // namespace

namespace vvc {

// After a read error *bytes keeps what was read so far, so callers must go by the return value.
bool readProbeFile(const char* path, std::vector<uint8_t>* bytes, FILE* err) {
  bytes->clear();
  FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    std::fprintf(err, "error=cannot open %s\n", path ? path : "(null)");
    return false;
  }
  uint8_t buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  // fread returns 0 at end of file and on error alike; ferror tells them apart and must be asked
  // before the file is closed.
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) {
    std::fprintf(err, "error=cannot read %s\n", path);
    return false;
  }
  return true;
}

}  // namespace vvc

// Returns 2 when the file cannot be read, otherwise the 0 or 1 of the stream report.
extern "C" int vvc_probe(const char* path, FILE* out, FILE* err) {
  std::vector<uint8_t> bytes;
  if (!vvc::readProbeFile(path, &bytes, err)) return 2;
  return vvc::probeStreamBytes(bytes.data(), bytes.size(), out, err);
}

int vvc::probeStreamBytes(const uint8_t* data, size_t size, FILE* out, FILE* err) {
  // Stream diagnostics go to the error stream so `out` holds only key=value lines.
  vvc::setDiagnosticStream(err);
  vvc::VvcStreamScanner scanner;
  const int status = scanner.scan(data, size);
  // The diagnostic target outlives this call, so it is reset rather than left pointing at the
  // caller's stream.
  vvc::setDiagnosticStream(nullptr);
  const vvc::VvcScanResult& r = scanner.result();

  // Printed even when a later unit failed, as the first picture's properties were already
  // recorded.
  if (r.haveFirstPicture) {
    std::fprintf(out, "profile=%s\n", profileName(r.profile));
    std::fprintf(out, "profile_idc=%d\n", r.profile);
    std::fprintf(out, "tier=%s\n", r.highTier ? "High" : "Main");
    // The level number holds 16 per major and 3 per minor step: 83 gives 83 / 16 = 5 and 3 / 3 =
    // 1, printed as 5.1.
    std::fprintf(out, "level=%d.%d\n", r.level / 16, (r.level % 16) / 3);
    std::fprintf(out, "chroma_format=%s\n", chromaName(r.chromaFormat));
    std::fprintf(out, "bit_depth=%d\n", r.bitDepth);
    std::fprintf(out, "coded_width=%u\n", r.codedWidth);
    std::fprintf(out, "coded_height=%u\n", r.codedHeight);
    std::fprintf(out, "width=%u\n", r.width);
    std::fprintf(out, "height=%u\n", r.height);
  }
  std::fprintf(out, "coded_pictures=%u\n", r.codedPictures);
  std::fprintf(out, "output_pictures=%u\n", r.outputPictures);
  if (status != 0) {
    if (r.refusedFeature != nullptr) std::fprintf(out, "refused=%s\n", r.refusedFeature);
    else std::fprintf(out, "error=%s NAL unit failed\n", vvc::nalUnitTypeName(r.failedNalType));
    std::fprintf(out, "message=%s\n", r.failureLine.c_str());
    return 1;
  }
  // A stream that parses without failure but holds no picture, such as parameter sets alone, still
  // counts as an error.
  if (!r.haveFirstPicture) {
    std::fprintf(out, "error=no picture in the stream\n");
    return 1;
  }
  return 0;
}
