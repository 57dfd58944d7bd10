// A picture of the decoded picture buffer: geometry and sample memory, the
// per-CTU parse records and progress bytes, its slices with their reference
// lists, the parse state of the block decoder, and the flags through which
// slice parsing, reference marking and completion cooperate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "aps.h"
#include "aps_payload.h"
#include "ctu_records.h"
#include "nal_unit.h"
#include "pic_header.h"
#include "pps.h"
#include "sei.h"
#include "slice.h"
#include "sps.h"
#include "vps.h"
#include "worker_thread_pool.h"

namespace vvc {

class VvcPicture;
struct ImageCacheEntry;
struct SliceParser;

constexpr int kMaxRefEntries = 17;

// The slice-parse task's parameter.
struct SliceParseJob {
  SliceParser* parser = nullptr;
  struct VvcPictureSlice* slice = nullptr;
  int32_t firstRow = 0;
  int32_t lastRow = 0;
};

// One slice of a picture: its own copy of the header (reference structures,
// weights and ALF references are per slice), its reference pictures, the
// slice data and what its parse task reports.
struct VvcPictureSlice {
  VvcSlice header;
  VvcPicture* picture = nullptr;
  VvcPicture* refPicList[2][kMaxRefEntries] = {};
  uint8_t refIsLongTermEntry[2][kMaxRefEntries] = {};
  // Reference scaling ratios (x, y; 16384 is 1:1) per list and entry, and
  // the pictures the entries named before scaling.
  int32_t refScale[2][kMaxRefEntries][2] = {};
  VvcPicture* unscaledRefPicList[2][kMaxRefEntries] = {};
  // RBSP of the slice NAL unit with zero slack after it; the slice data
  // starts at header.sliceDataByteOffset.
  std::shared_ptr<const std::vector<uint8_t>> rbsp;
  uint32_t rbspSize = 0;  // without the slack
  // The parameter sets and APSs the header points at, kept alive while the
  // slice may still be parsed.
  std::shared_ptr<const VvcSps> spsRef;
  std::shared_ptr<const VvcPps> ppsRef;
  std::shared_ptr<const VvcVps> vpsRef;
  // ALF APSs by id (null where the slice uses none), LMCS and scaling list.
  std::shared_ptr<const VvcAps> alfAps[8];
  // The block decoder's records of the slice's ALF APSs, copied when the
  // slice is accepted: a later APS with the same id must not change a slice
  // that may still be parsed.
  std::unique_ptr<VVCD_ApsRecord[]> alfApsRecords;
  const VVCD_ApsRecord* alfApsById[8] = {};
  std::shared_ptr<const VvcAps> lmcsAps;
  std::shared_ptr<const VvcAps> scalingAps;
  // The block decoder's record of the picture's LMCS APS, copied like the
  // ALF records (null without luma mapping).
  std::shared_ptr<const VVCD_ApsRecord> lmcsApsRecord;
  bool startsPicture = false;
  SliceParseJob job;
  // Written by the parse task, read after the picture's tasks are done.
  int32_t parseStatus = 0;
  int32_t parsedCtus = 0;
  bool parsed = false;
};

// What a picture was decoded with (shared references keep the sets alive).
struct PicDecodeState {
  VvcPicture* picture = nullptr;
  VvcPictureSlice* currentSlice = nullptr;
  std::shared_ptr<const VvcSps> sps;
  std::shared_ptr<const VvcPps> pps;
  std::shared_ptr<VvcPicHeader> picHeader;
  std::shared_ptr<const VvcAps> alfAps[8];
  std::shared_ptr<const VvcAps> lmcsAps;
  std::shared_ptr<const VvcAps> scalingAps;
  std::shared_ptr<const VvcVps> vps;
  // The PPS's picture geometry (CTU grid) at the picture's first slice.
  std::shared_ptr<const PicGeometry> geometry;
};

class VvcPicture {
 public:
  VvcPicture();
  ~VvcPicture();
  VvcPicture(const VvcPicture&) = delete;
  VvcPicture& operator=(const VvcPicture&) = delete;

  // Geometry and sample memory.
  uint32_t width = 0, height = 0;
  uint8_t bytesPerSample = 1;
  int32_t lumaStride = 0, cbStride = 0, crStride = 0;
  uint8_t* lumaOrigin = nullptr;
  uint8_t* cbOrigin = nullptr;
  uint8_t* crOrigin = nullptr;
  uint8_t* lumaBase = nullptr;
  uint8_t* cbBase = nullptr;
  uint8_t* crBase = nullptr;
  ImageCacheEntry* bufferSlot = nullptr;
  uint8_t* motionField = nullptr;
  // The picture a scaled reference was made from (the picture itself once
  // it has been decoded or generated; null before).
  VvcPicture* unscaledPicture = nullptr;
  uint8_t* ctuWorkBlock = nullptr;
  uint32_t ctuSize = 0, ctuColumns = 0, ctuRows = 0;
  size_t workBlockSize = 0;
  uint8_t refIsLongTerm[2][18] = {};
  // What the reference indices of the stored motion field name, per list:
  // the POC of the picture and whether it was a long-term reference (one
  // table for the whole picture, whatever its slices' lists).
  int32_t motionRefPoc[2][18] = {};
  uint8_t motionRefLongTerm[2][18] = {};
  int32_t motionRefCount[2] = {};
  int32_t lumaAlfShift[2] = {};
  int32_t chromaAlfShift[2] = {};
  // The conformance window of the PPS the picture was decoded with (offsets
  // in chroma units): what of the picture is output.
  VvcWindow confWindow;

  // Picture state.
  uint8_t bitDepth = 8;
  int32_t nalUnitType = 0;
  std::atomic<bool> decodeOk{true};
  int64_t pts = 0, dts = 0;
  bool retained = false;
  bool referenced = false;
  bool reconstructed = false;
  bool neededForOutput = true;
  bool longTerm = false;
  bool interLayer = false;
  bool topField = false;
  bool isField = false;
  bool outputAtOnce = false;
  // Parsed whole but not reconstructable here (CUs no stage can predict, a
  // set-up refused), or predicted from such a picture: never output.
  bool unsupported = false;
  int32_t skipCount = 0;
  int32_t poc = 0;
  int32_t temporalId = -1;
  int32_t maxNumReorderPics = 0, maxDecPicBuffering = 0;
  int32_t layerId = -1;
  uint64_t decodingOrder = 0;
  int32_t widthInCtus = 0, heightInCtus = 0;
  std::vector<VvcSubPic> subPictures;

  // Per-CTU progress: set to 1 for every CTU when the picture's first slice
  // is accepted, cleared (release) when the CTU has been parsed.
  std::unique_ptr<std::atomic<uint8_t>[]> ctuParsePending;
  std::unique_ptr<std::atomic<uint8_t>[]> regionJobPending;
  uint32_t progressSize = 0;
  std::vector<std::atomic<uint8_t>*> sliceTaskFlags;

  std::atomic<bool> pendingAdmission{true};
  std::atomic<uint8_t> parsing{1};  // cleared after the last CTU is parsed
  std::atomic<bool> workBuffersPending{true};
  std::mutex workBuffersMutex;
  std::condition_variable workBuffersCond;
  PoolBarrier reconstructing;  // flag 1 until the picture is finished
  PoolBarrier ctuJobBarrier;
  // On a frame context, its reconstruction started and the picture not yet
  // completed (decoder thread only).
  bool inFrameContext = false;
  // `reconstructing` flags of the reference pictures still in reconstruction
  // when this picture started: its region jobs wait for them.
  std::vector<std::atomic<uint8_t>*> referenceJobFlags;
  PoolBarrier parseBarrier;    // counts the picture's queued slice-parse tasks
  // Slice tasks submitted and slice tasks finished.
  int32_t slicesSubmitted = 0;
  std::atomic<int32_t> slicesFinished{0};
  std::mutex parseDoneMutex;  // with parseDoneCond: a slice task finished
  std::condition_variable parseDoneCond;
  bool lastSliceSeen = false;  // a slice ended with the picture's last CTU
  bool closed = false;         // no further slice will join the picture

  std::unique_ptr<PicDecodeState> cs;
  std::deque<std::unique_ptr<VvcPictureSlice>> slices;
  SeiMessageList seiMessages;

  // The block decoder's parse state of this picture (one parse at a time).
  VVCD_ParseState parseState{};

  // Sets the size, strides and CTU grid; frees nothing.
  void setGeometry(uint32_t lumaWidth, uint32_t lumaHeight, uint32_t ctbSize, uint32_t columns,
                   uint32_t rows, uint8_t sampleBytes);
  // Deletes the decoding state, slices, SEI messages, progress arrays and the
  // CTU work block (sample memory stays with its image-cache entry).
  void releaseBuffers();
  // Prepares a new or recycled picture for the picture about to be decoded.
  void initForDecoding(const PicDecodeState& state);
  // Sets every progress byte of the picture's CTUs to 1 (release).
  void resetProgress();
  // Number of CTUs whose parse-progress byte is clear.
  uint32_t parsedCtuCount() const;
  uint32_t ctuCount() const { return static_cast<uint32_t>(widthInCtus) * heightInCtus; }
  // Every picture the slices' active reference entries name is a good
  // picture (reconstructed with decodeOk set). A picture predicted from one
  // that is not is not good either.
  bool referencesGood() const;
  // Some picture the slices' active reference entries name is unsupported.
  bool referencesUnsupported() const;
  // All submitted slice tasks have finished.
  bool slicesDone() const {
    return slicesFinished.load(std::memory_order_acquire) == slicesSubmitted;
  }
  void clearSlices() { slices.clear(); }
};

}  // namespace vvc
