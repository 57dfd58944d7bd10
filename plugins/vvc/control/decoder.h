// The decoder instance of one handle: NAL dispatch, parameter-set
// activation, slice decoding control, the picture buffer with reference
// marking, and the slice-parse tasks on the worker pool. Everything here runs
// on the thread that feeds NAL units, except the slice-parse tasks.
//
// A picture whose slices have all been parsed goes to a free frame context
// (one or two), where the worker pool reconstructs it while the next pictures
// are parsed; a parsed picture whose references are all complete may start
// before earlier pictures that still wait for theirs. The frame contexts'
// finished pictures are completed here in decode order.
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "aps_payload.h"
#include "decoder_ctx.h"
#include "frame_context.h"
#include "header_parser.h"
#include "hw_alf_binding.h"
#include "image_cache_pool.h"
#include "nal_driver.h"
#include "output_selection.h"
#include "parsed_picture_queue.h"
#include "picture.h"
#include "picture_recon.h"
#include "ref_pic_lists.h"
#include "ref_scaling.h"
#include "worker_thread_pool.h"

namespace vvc {

class VvcDecoder;

// The slice parser the parse tasks work with: the pool and one block-decoder
// parse context per pool thread (at least one).
struct SliceParser {
  WorkerThreadPool* pool = nullptr;
  int threads = 0;
  std::vector<VVCD_DECODER_Ctx*> contexts;
  VvcDecoder* decoder = nullptr;
};

// What became of one picture, handed out when it is finished.
struct VvcPictureReport {
  int32_t poc = 0;
  uint64_t decodingOrder = 0;
  int32_t nalUnitType = 0;
  int32_t layerId = 0;
  uint32_t ctuCount = 0;
  uint32_t parsedCtus = 0;  // CTUs whose parse ended without failure
  uint32_t slices = 0;
  uint32_t failedSlices = 0;
  bool lastSliceSeen = false;  // a slice ended with the picture's last CTU
  bool noOutputBeforeRecovery = false;  // of its picture header (IRAP and GDR pictures)
  bool decodeOk = false;       // every slice parsed to its end and the picture is whole
  int32_t hashType = -1;       // of the picture's decoded picture hash SEI, -1 none
  uint32_t hashMessages = 0;
  bool reconstructed = false;  // every CTU predicted, transformed and filtered
  uint32_t interCus = 0;       // CUs that needed inter or IBC prediction
  uint32_t unpredictedCus = 0; // of those, CUs no stage predicted
  bool hashChecked = false;    // compared with its decoded picture hash SEI
  bool hashMismatch = false;
};

class VvcDecoder {
 public:
  VvcDecoder();
  virtual ~VvcDecoder();
  VvcDecoder(const VvcDecoder&) = delete;
  VvcDecoder& operator=(const VvcDecoder&) = delete;

  // poolMode: pictures the buffer may hold beyond the DPB size (2 with worker
  // threads, 0 without); threads: pool threads (0: tasks run on the caller);
  // frameContexts: 1 or 2; schedulingMode: of the worker pool. 0, or -3 when
  // a context cannot be allocated.
  int create(int poolMode, int secondArgument, int threads, int frameContexts,
             int schedulingMode);
  // Stops the pool and releases everything create made and every picture.
  void destroy();

  // NAL dispatch. `pictureComplete` is set when the unit was a slice that
  // ended with its picture's last CTU.
  int decode(VvcNalUnit& nal, int* skipCounter, int pocThreshold, int targetOlsIdx,
             bool* pictureComplete);
  int decodeExtradata(VvcNalUnit& nal, vvc_sps_info* sps, vvc_pps_info* pps);

  // Decode step of one NAL unit: `read`, the block decoder's header check,
  // the dispatch, then admission and completion of pictures. 0 or the status.
  int decodeNalUnit(VvcNalUnit& nal);
  // The same for a unit the NAL unit driver has already read;
  // `pictureComplete` (optional) is set when the unit completed a picture.
  int decodePreparedNalUnit(VvcNalUnit& nal, bool* pictureComplete = nullptr);
  // The block decoder's own reading of the unit's two header bytes
  // (VVCD_CABAC_ParseNalu), which refuses the forbidden and reserved bits,
  // layer ids of 56 and more, types 26 to 31 and a zero
  // nuh_temporal_id_plus1. 0, or the status after the failure line "decode".
  int readNalUnitHeaderAgain(const VvcNalUnit& nal);
  // The extradata step of a unit the NAL unit driver has read: the block
  // decoder's header check, then the extradata dispatch, with the parameter
  // sets going into the stream information, whose seen flags are raised for
  // the kinds the unit held (never cleared). 0, or the status after the
  // failure line "decode_extradata".
  int decodeExtradataNalUnit(VvcNalUnit& nal, vvc_stream_info* info);
  // Attaches the bytes of a decode call to the decoder's block-decoder
  // context (null, 0: detaches them). 0, or -3 without a context.
  int attachCallInput(const uint8_t* data, size_t size);
  // The block-decoder context of the decoder itself (null before create).
  const VVCD_DECODER_Ctx* blockDecoderContext() const { return decoderCtx_; }
  // Feeds an Annex B byte stream piece by piece; 0 or the first failure.
  int decodeBytes(const uint8_t* data, size_t size);
  // End of stream: every picture in flight is parsed and finished.
  void flush();
  // A seek: every picture in flight is finished first (none is output), then
  // every picture of the buffer is released and the decoder waits for a
  // random-access point with its output state as at the stream's start.
  // Parameter sets and APSs stay: the stream after a seek need not repeat
  // them (a container carries them once, beside the stream).
  void discardAllPictures();

  // Called (on the feeding thread) for every finished picture.
  std::function<void(const VvcPictureReport&)> onPictureFinished;

  // State visible to tests.
  const std::list<std::unique_ptr<VvcPicture>>& pictures() const { return pictures_; }
  VvcPicture* currentPicture() const { return currentPicture_; }
  VvcHeaderParser& parser() { return parser_; }
  int32_t randomAccessPoc() const { return randomAccessPoc_; }
  size_t pendingPrefixSeiCount() const { return pendingPrefixSei_.size(); }
  int threadCount() const { return threads_; }
  size_t parseContextCount() const { return sliceParser_.contexts.size(); }
  uint64_t picturesFinished() const { return picturesFinished_; }
  const VVCD_ApsTable& apsTable() const { return apsTable_; }
  ImageCachePool& imageCaches() { return imageCaches_; }
  bool vpsSeen = false, spsSeen = false, ppsSeen = false, apsSeen = false;
  // Finished pictures are reconstructed (off: parsing only, as the parse
  // tests and tools that only count pictures want).
  bool reconstructPictures = true;
  // Finished pictures wait for output (the exported interface takes them out
  // with xSelectOutputPicture); off, nothing waits for output.
  bool keepForOutput = false;
  int hashCheck = 0;
  uint32_t hashMismatches = 0;
  // Hardware ALF wanted (use_mvpu, 0 or 1) and the lowest vendor library
  // version accepted (-1: any); read by create, which binds the library once
  // per frame context. Any library failure clears useMvpu for good.
  int32_t useMvpu = 0;
  int32_t enableSubmoduleVersionNum = -1;

  // Picture buffer (exposed for the reference-list tests).
  VvcPicture* XGetCachedPic(const VvcSps& sps, const VvcPps& pps, int temporalLayer,
                            int layerId, const VvcVps* vps);
  int xCreateUnavailablePicture(const VvcPps& pps, int32_t poc, bool longTerm, int temporalId,
                                int layerId, bool interLayer);
  PictureList pictureList() const;

  // Output order: the next picture due for output (reconstructed, needed for
  // output, smallest POC of the pictures before the next coded video
  // sequence), or null while the start-up delay or the reorder depth keeps it
  // back (output_selection.h). flush: every waiting picture is due.
  VvcPicture* xSelectOutputPicture(int32_t numReorder, bool flush, OutputHold* hold = nullptr);
  // The reorder depth the output stage works with: that of the oldest
  // picture waiting for output (else of the oldest picture).
  int32_t outputReorderDepth();
  // After a discard: the start-up delay, the first-output phase and the
  // picture counts start again; the next picture is a first picture.
  void resetOutputState();
  OutputSelectionState outputState;
  // Time stamps of the decode call in progress: every picture takes those of
  // the call that decodes its slices.
  int64_t callPts = 0, callDts = 0;
  // Waits for the earliest picture in reconstruction that can finish, and
  // completes it; false when no picture can make progress without more input.
  bool finishNextPicture();
  // The next admitted picture to start on a frame context, taken out of the
  // pending queue (parsed_picture_queue.h), after one more picture has been
  // admitted where there is room; null when none may start yet.
  VvcPicture* xTakeParsedPicture(bool parseAhead);
  // Completes the pictures the first `contexts` frame contexts have finished,
  // starts `picture` (null: none) on the lowest free one and fills the other
  // free ones with further pictures of the pending queue; a picture that
  // cannot start yet goes back to the front of the queue. With `force` and no
  // free context, it first waits for the earliest picture in reconstruction.
  // A parsed picture that cannot be reconstructed is completed at once.
  // Returns 0; `changed` (optional) counts pictures started or completed.
  int xDispatchToFrameContexts(VvcPicture* picture, int contexts, bool force,
                               int* changed = nullptr);
  // Marks the picture as output and gives back image memory that no picture
  // needs any more.
  void pictureOutput(VvcPicture& picture);
  // The frame contexts (create makes one or two) and the reconstruction
  // buffers of one (planned once per sequence geometry).
  size_t frameContextCount() const { return frameContextList_.size(); }
  const PictureReconstructor& reconstructor(size_t index = 0) const {
    return frameContextList_.at(index)->recon;
  }
  // Most pictures that were in reconstruction at once (for the tests).
  int maxPicturesInReconstruction() const { return maxInReconstruction_; }

 private:
  friend int sliceParseTask(int threadIndex, void* param);
  friend int sliceParseReady(int threadIndex, void* param);

  int dispatch(VvcNalUnit& nal, bool extradata, int* skipCounter, bool* pictureComplete,
               vvc_sps_info* spsInfo, vvc_pps_info* ppsInfo);
  int decodeAps(VvcNalUnit& nal);
  int xDecodeSlice(VvcNalUnit& nal, int* skipCounter, bool* pictureComplete);
  int xActivateParameterSets(VvcNalUnit& nal);
  int activateAPS(VvcPictureSlice& slice, bool firstSlice);
  void processPendingPrefixSei();
  void deriveSymmetricMvd(VvcPictureSlice& entry) const;
  int keepSliceData(VvcPictureSlice& slice, const VvcNalUnit& nal);
  void abandonSlice(VvcPictureSlice& slice);
  void releaseUnstartedPicture(VvcPicture& picture);
  int submitSliceParse(VvcPictureSlice& slice);
  void admitNextPicture();
  // Starts and finishes admitted pictures; with `drain` waits for all.
  void advancePictures(bool drain);
  void waitForParse(VvcPicture& picture);
  // Waits until the picture's first slice task has set up its buffers (or
  // every task of the picture has finished without doing so).
  void waitForWorkBuffers(VvcPicture& picture);
  // Reports a parsed picture and marks it reconstructed; `outcome` is what
  // its frame context gave (null: it was not reconstructed).
  void completeDecodedPicture(VvcPicture& picture, const ReconOutcome* outcome);
  // Whether the picture is to be reconstructed (its parse verdict is good).
  bool parseVerdict(VvcPicture& picture) const;
  // Completes the pictures the frame contexts have finished, in decode
  // order (a later picture waits while an earlier one is still busy, or
  // still open for its suffix SEI messages, or still finishing its parse).
  bool completeFinishedPictures();
  // Waits for the earliest picture in reconstruction and completes it;
  // false when none is, or when it is still open (more input must come).
  bool waitEarliestPicture();
  int busyFrameContexts() const;
  void finalizeIncompletePicture();
  void releaseAllPictures();
  // The random-access and slice state as create leaves it.
  void resetRandomAccess();
  size_t dpbCapacity(const VvcSps& sps, const VvcVps* vps, int temporalLayer) const;
  void collectDecodeOrder();

  VvcHeaderParser parser_;
  std::list<std::unique_ptr<VvcPicture>> pictures_;
  std::deque<VvcPicture*> picturesInDecoding_;
  std::deque<VvcPicture*> picturesInReconstruction_;
  ImageCachePool imageCaches_;

  int poolMode_ = 0;
  int secondArgument_ = 0;
  int frameContexts_ = 1;
  int threads_ = 0;
  int schedulingMode_ = 5;

  // Random access and slice state.
  int32_t randomAccessPoc_ = INT32_MAX;
  int32_t lastSlicePoc_ = INT32_MAX;
  int32_t lastSliceLayerId_ = INT32_MAX;
  int32_t prevTid0Poc_ = 0;
  uint32_t sliceIndexInPicture_ = 0;
  bool sliceStartsPicture_ = true;
  bool firstSliceOfSequence_[kMaxLayers] = {};
  bool lastSliceSkipped_ = false;
  int32_t skippedPoc_ = 0;
  bool craNoRaslOutput_[kMaxLayers] = {};
  bool randomAccessWarningShown_ = false;
  bool firstPicture_ = true;
  uint64_t decodingOrderCounter_ = 0;
  uint64_t picturesFinished_ = 0;

  std::unique_ptr<VvcPictureSlice> workingSlice_;
  VvcPicture* currentPicture_ = nullptr;
  // APSs the current picture header took at its first slice.
  std::shared_ptr<const VvcAps> phLmcsAps_;
  std::shared_ptr<const VvcAps> phScalingAps_;

  std::deque<std::unique_ptr<VvcNalUnit>> pendingPrefixSei_;
  SeiMessageList seiMessages_;

  // Block decoder: the decoder's own context and its APS store.
  VVCD_DECODER_Ctx* decoderCtx_ = nullptr;
  VVCD_ApsTable apsTable_ = {};
  std::unique_ptr<VVCD_ApsRecord[]> apsRecords_;
  bool apsRecordValid_[VVCD_APS_TABLE_SIZE] = {};  // the last APS with that index parsed

  SliceParser sliceParser_;
  // Scaled references of the slice being decoded (see ref_scaling.h).
  ScaledRefTable scaledRefs_;
  std::vector<std::unique_ptr<VvcFrameContext>> frameContextList_;
  int maxInReconstruction_ = 0;
  std::vector<VvcPicture*> outputOrder_;
  std::unique_ptr<WorkerThreadPool> pool_;
  NalUnitDriver driver_;
};

// Sets the picture's reorder depth and DPB size from the DPB parameters of
// its highest sub-layer: the VPS's for a multi-layer target output layer set,
// otherwise the SPS's.
void setPictureDpbLimits(VvcPicture& picture, const VvcSps& sps, const VvcVps* vps);

// The summary line of a completed picture at trace level: POC, layer,
// TemporalId, NAL unit type, slice type and QP of its first slice, then the
// POCs of both reference lists (the collocated one marked "c", a scaled
// reference with its horizontal and vertical ratios).
void logPictureSummary(const VvcPicture& picture);

// Slice-parse task body and the readiness check of a picture's first slice
// (parameter: the slice's SliceParseJob).
int sliceParseTask(int threadIndex, void* param);
int sliceParseReady(int threadIndex, void* param);


}  // namespace vvc
