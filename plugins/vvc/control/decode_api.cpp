// The decoder library's exported interface: the object behind a handle, which
// feeds a call's bytes to the decoder instance, takes pictures out in output
// order and copies each into the buffer the caller's output callback hands
// over (cropped to the conformance window).
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder.h"
#include "kemvvc_decode_api.h"
#include "log.h"
#include "nal_driver.h"
#include "output_geometry.h"

namespace vvc {

class VvcDecodeApi {
 public:
  virtual ~VvcDecodeApi() = default;

  int init(const vvc_decode_params& params, kemvvc_output_callback output);
  int decode(const uint8_t* data, size_t size, vvc_decode_frame* frame);
  int extradata(vvc_stream_info* info);
  void xDiscardPending();
  // Tears the decoder down; the number of decoded picture hash mismatches.
  uint32_t destroy();

 private:
  // Outputs the next picture due (flush: any waiting picture); true when one
  // was delivered. `hold` (optional) tells why none was.
  bool xWriteOutput(bool flush, OutputHold* hold = nullptr);
  // The forcing rule at the end of a decode call with worker threads: once a
  // picture has been output (or too many wait before the first output), the
  // call finishes pictures until one leaves or none can.
  void forceOutput();
  void xDrainOutput();
  // Copies the picture's display area into the planes the output callback
  // filled in; 0, or -1 for an empty display area.
  int xCopyOutputPicture(const VvcPicture& picture);

  VvcDecoder decoder_;
  NalUnitDriver nalReader_;
  kemvvc_output_callback output_ = nullptr;
  vvc_decode_frame* frame_ = nullptr;
  uint64_t callCount_ = 0;
  int32_t useMvpu_ = 0;
  int32_t minSubmoduleVersion_ = -1;
  int32_t hashCheck_ = 0;
  int32_t threads_ = 0;
  int32_t frameContexts_ = 1;
  int32_t extraPictures_ = 0;
  uint8_t extraSwitch_ = 0;
  // The reorder depth of the forcing rule: 6 until the output stage has
  // looked at the picture buffer.
  int32_t numReorderCache_ = 6;
  int outputStatus_ = 0;  // -1 once a picture could not be output in this call
  bool outputThisCall_ = false;
};

int VvcDecodeApi::init(const vvc_decode_params& params, kemvvc_output_callback output) {
  if (static_cast<uint32_t>(params.threads) > 16)
    vvcd_log_print(kLogWarning, "[%s] threads must in range [0, 16]!\n", kLogTag);
  if (params.logCallback != nullptr) vvcd_set_log_callback(params.logCallback);
  hashCheck_ = params.hashCheck;
  // One rule for the thread count: outside 0..16 it is logged and clamped,
  // and everything else follows the clamped count. A negative count thus
  // decodes on the caller's thread exactly as 0 does: no worker threads, one
  // frame context, no parse-ahead (which only pays with threads to parse on).
  threads_ = params.threads < 0 ? 0 : (params.threads > 16 ? 16 : params.threads);
  int parseAhead = 0;
  if (threads_ > 0) {
    parseAhead = 2;
    frameContexts_ = params.frameContexts < 1 ? 1 : (params.frameContexts > 2 ? 2 : params.frameContexts);
  } else {
    frameContexts_ = 1;
  }
  if (static_cast<uint32_t>(params.use_mvpu) > 1) {
    vvcd_log_print(kLogError, "[%s] use_mvpu must 0 or 1!\n", kLogTag);
    return 1;
  }
  // The pool knows scheduling modes 0 to 5; anything else would leave it
  // scanning workers that never start, so it is refused here.
  if (params.scheduleMode < 0 || params.scheduleMode > 5) {
    vvcd_log_print(kLogError, "[%s] scheduleMode must in range [0, 5]!\n", kLogTag);
    return 1;
  }
  useMvpu_ = params.use_mvpu;
  if (params.enable_submodule_version_num > 0)
    minSubmoduleVersion_ = params.enable_submodule_version_num;
  decoder_.useMvpu = useMvpu_;
  decoder_.enableSubmoduleVersionNum = minSubmoduleVersion_;
  if (decoder_.create(parseAhead, 0, threads_, frameContexts_, params.scheduleMode) != 0) return 1;
  decoder_.hashCheck = hashCheck_;
  decoder_.keepForOutput = true;
  output_ = output;
  extraPictures_ = params.extraPictures < 0 ? 0 : (params.extraPictures > 25 ? 25 : params.extraPictures);
  extraSwitch_ = params.extraSwitch;
  decoder_.outputState.earlyIdrOutput = extraSwitch_ != 0;
  nalReader_.warnOnEmptyUnit = true;
  return 0;
}

int VvcDecodeApi::xCopyOutputPicture(const VvcPicture& picture) {
  vvc_decode_frame& frame = *frame_;
  const VvcWindow& w = picture.confWindow;
  const int64_t left = 2 * int64_t{w.left}, top = 2 * int64_t{w.top};
  int64_t width = 0, height = 0;
  if (!croppedDisplaySize(picture.width, picture.height, w, 2, 2, &width, &height)) {
    vvcd_log_print(kLogError, "[%s] PIC error: width %d height %d\n", kLogTag,
                   static_cast<int>(width), static_cast<int>(height));
    return -1;
  }
  frame.poc = picture.poc;
  const int bytes = picture.bytesPerSample;
  const uint8_t* src[3] = {picture.lumaOrigin, picture.cbOrigin, picture.crOrigin};
  const int32_t stride[3] = {picture.lumaStride, picture.cbStride, picture.crStride};
  for (int c = 0; c < 3; ++c) {
    if (frame.plane[c] == nullptr) continue;
    const int sub = c == 0 ? 1 : 2;
    if (c > 0 && height <= 1) continue;
    const int32_t* shift = c == 0 ? picture.lumaAlfShift : picture.chromaAlfShift;
    const int64_t x0 = left / sub - shift[0], y0 = top / sub - shift[1];
    const int64_t rows = height / sub, cols = width / sub;
    for (int64_t y = 0; y < rows; ++y) {
      const uint8_t* s = src[c] + ((y0 + y) * stride[c] + x0) * bytes;
      std::memcpy(frame.plane[c] + y * frame.stride[c], s, static_cast<size_t>(cols * bytes));
    }
  }
  return 0;
}

bool VvcDecodeApi::xWriteOutput(bool flush, OutputHold* hold) {
  if (hold != nullptr) *hold = OutputHold::NothingWaiting;
  if (decoder_.pictures().empty()) return false;
  numReorderCache_ = decoder_.outputReorderDepth();
  VvcPicture* picture = decoder_.xSelectOutputPicture(numReorderCache_, flush, hold);
  if (picture == nullptr || frame_ == nullptr || output_ == nullptr) return false;
  const VvcSps& sps = *picture->cs->sps;
  int64_t width = 0, height = 0;
  vvc_decode_frame& f = *frame_;
  if (!croppedDisplaySize(picture->width, picture->height, picture->confWindow, 2, 2, &width,
                          &height)) {
    // An empty or negative display area has nothing to show: the picture is
    // dropped with an error line, never reported, and the call fails.
    vvcd_log_print(kLogError, "[%s] PIC error: width %d height %d\n", kLogTag,
                   static_cast<int>(width), static_cast<int>(height));
    decoder_.pictureOutput(*picture);
    outputStatus_ = -1;
    return false;
  }
  f.bitDepth = sps.bitDepth;
  f.outputBitDepth = sps.bitDepth;
  f.fieldKind = picture->isField ? (picture->topField ? 1 : 2) : 0;
  f.chromaFormat = sps.sps_chroma_format_idc;
  f.codedWidth = static_cast<int32_t>(sps.sps_pic_width_max_in_luma_samples);
  f.codedHeight = static_cast<int32_t>(sps.sps_pic_height_max_in_luma_samples);
  f.poc = picture->poc;
  f.width[0] = static_cast<int32_t>(width);
  f.height[0] = static_cast<int32_t>(height);
  f.width[1] = f.width[2] = static_cast<int32_t>(width / 2);
  f.height[1] = f.height[2] = static_cast<int32_t>(height / 2);
  f.pts = picture->pts;
  f.dts = picture->dts;
  f.planeCount = 3;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = nullptr;
    f.stride[c] = 0;
  }
  if (output_(&f) != 0) return false;  // no buffer: the picture waits
  if (xCopyOutputPicture(*picture) != 0) {
    decoder_.pictureOutput(*picture);
    outputStatus_ = -1;
    return false;
  }
  if (f.gotPicture != nullptr) *f.gotPicture = 1;
  decoder_.outputState.pictureOutput = true;
  outputThisCall_ = true;
  decoder_.pictureOutput(*picture);
  return true;
}

void VvcDecodeApi::forceOutput() {
  if (threads_ == 0 || outputThisCall_) return;
  OutputSelectionState& st = decoder_.outputState;
  const int64_t limit = int64_t{numReorderCache_} + frameContexts_ + st.extraTerm + extraPictures_ + 1;
  if (!st.pictureOutput && st.pictureCount <= limit) return;
  st.pictureCount = 0;
  // Each round finishes one more picture; a round in which only the start-up
  // delay held the picture back is repeated (the delay counts rounds). It
  // ends when nothing can change without more input.
  for (;;) {
    OutputHold hold = OutputHold::None;
    if (xWriteOutput(false, &hold) || outputStatus_ != 0) return;
    if (decoder_.finishNextPicture()) continue;
    if (hold != OutputHold::Delay) return;
  }
}

void VvcDecodeApi::xDrainOutput() {
  // End of stream: every picture is finished, one is output per call, and
  // output starts its first phase again.
  decoder_.flush();
  OutputSelectionState& st = decoder_.outputState;
  st.firstOutputPhase = true;
  st.pictureCount = 0;
  st.pictureOutput = false;
  xWriteOutput(true);
}

int VvcDecodeApi::decode(const uint8_t* data, size_t size, vvc_decode_frame* frame) {
  if (callCount_ % 500 == 0) callCount_ = 0;
  frame_ = frame;
  outputStatus_ = 0;
  outputThisCall_ = false;
  decoder_.callPts = frame->pts;
  decoder_.callDts = frame->dts;
  int status = 0;
  // The call's bytes are the block decoder's input while the call runs.
  decoder_.attachCallInput(data, size);
  if (size == 0) {
    xDrainOutput();
  } else {
    // After each picture that the call completes, the output stage looks
    // for the next picture due.
    status = nalReader_.feed(data, size, [this](VvcNalUnit& nal) {
      bool pictureComplete = false;
      const int s = decoder_.decodePreparedNalUnit(nal, &pictureComplete);
      if (s == 0 && pictureComplete) xWriteOutput(false);
      return s;
    });
    if (status == 0) forceOutput();
  }
  decoder_.attachCallInput(nullptr, 0);
  ++callCount_;
  return status != 0 ? status : outputStatus_;
}

int VvcDecodeApi::extradata(vvc_stream_info* info) {
  if (info->data == nullptr || info->size <= 0) return 0;
  // The flags tell what this call's bytes held: what an earlier call saw
  // does not count, and a flag the caller set is never cleared.
  decoder_.vpsSeen = decoder_.spsSeen = decoder_.ppsSeen = decoder_.apsSeen = false;
  NalUnitDriver reader;
  reader.warnOnEmptyUnit = true;
  return reader.feed(info->data, static_cast<size_t>(info->size), [this, info](VvcNalUnit& nal) {
    return decoder_.decodeExtradataNalUnit(nal, info);
  });
}

void VvcDecodeApi::xDiscardPending() {
  // A flush (the player's seek) and close: the pictures in flight are
  // finished, none is output, the picture buffer is emptied, and decoding
  // starts again at the next random-access point as at the stream's start.
  decoder_.discardAllPictures();
  numReorderCache_ = 6;
  outputThisCall_ = false;
  nalReader_ = NalUnitDriver();
  nalReader_.warnOnEmptyUnit = true;
}

uint32_t VvcDecodeApi::destroy() {
  const uint32_t mismatches = decoder_.hashMismatches;
  decoder_.destroy();
  return mismatches;
}

}  // namespace vvc

using vvc::VvcDecodeApi;

extern "C" {

const char* kemvvc_decode_get_version(void) { return kVvcDecoderVersion; }

int kemvvc_decode_api_init(const vvc_decode_params* params, const char* /*text*/,
                           kemvvc_output_callback output, void** handle) {
  if (handle == nullptr) return 1;
  *handle = nullptr;
  if (params == nullptr) return 1;
  VvcDecodeApi* api = new (std::nothrow) VvcDecodeApi();
  if (api == nullptr) return 1;
  try {
    if (api->init(*params, output) != 0) {
      delete api;
      return 1;
    }
  } catch (...) {
    delete api;
    return 1;
  }
  *handle = api;
  return 0;
}

int kemvvc_decode_api_extradata(void* handle, vvc_stream_info* info) {
  if (handle == nullptr || info == nullptr) {
    vvcd_log_print(vvc::kLogError, "[%s] input param handle is NULL!\n", vvc::kLogTag);
    return 1;
  }
  try {
    return static_cast<VvcDecodeApi*>(handle)->extradata(info);
  } catch (...) {
    return vvc::logFailure("decode_extradata", __LINE__, -3);
  }
}

int kemvvc_decode_api_decode(void* handle, vvc_decode_frame* frame) {
  if (handle == nullptr || frame == nullptr) {
    vvcd_log_print(vvc::kLogError, "[%s] input param handle is NULL!\n", vvc::kLogTag);
    return 1;
  }
  const size_t size = frame->data == nullptr || frame->size <= 0 ? 0 : static_cast<size_t>(frame->size);
  try {
    return static_cast<VvcDecodeApi*>(handle)->decode(frame->data, size, frame);
  } catch (...) {
    return vvc::logFailure("decode", __LINE__, -3);
  }
}

int kemvvc_decode_api_flush(void* handle) {
  if (handle == nullptr) {
    vvcd_log_print(vvc::kLogError, "[%s] input param handle is NULL!\n", vvc::kLogTag);
    return 1;
  }
  try {
    static_cast<VvcDecodeApi*>(handle)->xDiscardPending();
  } catch (...) {
    return vvc::logFailure("flush", __LINE__, -3);
  }
  return 0;
}

int kemvvc_decode_api_close(void* handle) {
  if (handle == nullptr) {
    vvcd_log_print(vvc::kLogError, "[%s] input param handle is NULL!\n", vvc::kLogTag);
    return 1;
  }
  VvcDecodeApi* api = static_cast<VvcDecodeApi*>(handle);
  uint32_t mismatches = 0;
  try {
    api->xDiscardPending();
    mismatches = api->destroy();
  } catch (...) {
    mismatches = 1;
  }
  delete api;
  if (mismatches != 0) {
    std::printf("\n\n***ERROR*** A decoding mismatch occured: signalled md5sum does not match\n");
    return 1;
  }
  return 0;
}

}  // extern "C"
