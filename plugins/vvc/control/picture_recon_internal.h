// Private to the picture reconstruction (picture_recon*.cpp): the buffers
// planned per sequence (PictureReconstructor::Impl), one worker thread's
// scratch (ReconLane), what the CTU jobs of a picture read (PictureView) and
// their state (PictureRun), and the steps the files hand one another.
//
// Threads: the decoder's thread plans and sets each picture up (start); the
// worker pool's threads run the CTU-region jobs, each job on the lane of its
// thread; the picture's final step runs as its last pool task (on the
// decoder's thread when there are no pool threads).
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "ctu_jobs.h"
#include "decoder_contexts.h"
#include "frame_context.h"
#include "image_cache_pool.h"
#include "hw_alf_binding.h"
#include "inter_headers.h"
#include "inter_ibc.h"
#include "inter_predict.h"
#include "large_block.h"
#include "log.h"
#include "output_geometry.h"
#include "pic_geometry.h"
#include "picture.h"
#include "picture_recon.h"
#include "pps.h"
#include "sps.h"
#include "worker_thread_pool.h"

namespace vvc {
namespace picrecon {

inline int bits(uint64_t word, VVCD_BitField f) { return static_cast<int>(VVCD_GetBits(word, f)); }

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, AlignedFree>;

// The picture-wide maps written over whole pictures.
template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

inline Block alignedBlock(size_t bytes) {
  const size_t rounded = (bytes + 127) / 128 * 128;
  return Block(static_cast<uint8_t*>(std::aligned_alloc(128, rounded == 0 ? 128 : rounded)));
}

// Inter records of one slice of the picture being reconstructed: the motion
// and prediction parameters with views of its reference pictures, and where
// each reference index lands in the picture's stored-motion table.
struct InterSliceState {
  const vvc::VvcSlice* header = nullptr;
  VVCD_InterMotionParams motion{};
  VVCD_InterPredSlice pred{};
  VVCD_InterRefPic refs[2][16]{};
  VVCD_InterRefineFlags refine{};
  VVCD_ProfFlags prof{};
  int8_t stored[2][16]{};
  bool forwardMap = false;  // luma mapping of the inter prediction
};

struct ReconLane;
struct PictureRun;

}  // namespace picrecon

struct PictureReconstructor::Impl {
  ~Impl();
  // Geometry the buffers were planned for.
  int width = 0, height = 0, ctuSize = 0, wCtu = 0, hCtu = 0, bitDepth = 0;
  bool alfEnabled = false;  // the sequence's ALF switch
  bool planned = false;

  // The frame context's block-decoder context: its module block holds the
  // per-thread intra, inter and transform contexts of the lanes, the loop
  // filter's and the ALF's (set up for the geometry and thread count).
  VVCD_DECODER_Ctx* modules = nullptr;

  // The LMCS tables are built with this context (each lane has its own for
  // the blocks).
  picrecon::Block iqtBlock;
  VVCD_IQT_Context* iqt = nullptr;

  // Loop filters (the kernels of the module block's loop-filter context).
  const VVCD_LPF_Kernels* lpf = nullptr;
  VVCD_LPF_SeqParams seq{};
  picrecon::LargeVector<VVCD_LPF_CtuEdgeInfo> edges;  // per CTU, then zero and scratch
  std::vector<VVCD_LPF_DeblockOffsets> offsets;
  std::vector<int8_t> qpY, qpCb, qpCr;
  std::vector<uint8_t> bdpcmY, bdpcmC;
  std::vector<uint8_t> deblockOff;  // per CTU: its slice disables deblocking
  int unitsPerRow = 0, unitRows = 0;

  std::vector<VVCD_LPF_SaoCtu> saoCtus;

  VVCD_ALF_Context* alf = nullptr;  // the module block's; null without ALF
  std::unique_ptr<HwAlfRequest> hwRequest;  // made at the first hardware picture
  std::unique_ptr<HwAlfTable> hwTable;
  std::vector<VVCD_AlfCtuParam> alfParams;
  std::vector<VVCD_ALF_SliceAlf> sliceAlf;
  std::vector<const VVCD_ALF_SliceAlf*> sliceAlfOfCtu;

  std::unique_ptr<VVCD_LmcsTables> lmcs;
  std::unique_ptr<VVCD_LPF_LmcsRecord> lmcsInv;
  picrecon::LargeVector<VVCD_LPF_CtuRecord> lmcsCtus;
  std::vector<VVCD_LPF_SliceLmcs> sliceLmcs;
  VVCD_LPF_PicLuma picLuma{};

  // The picture's explicit scaling list: 28 matrices (G x G raster in the
  // first bytes, G = 2, 4 or 8) and their DC values.
  alignas(64) uint8_t scalingMatrix[28][64];
  uint8_t scalingDc[28];
  // Inter prediction and intra block copy.
  picrecon::LargeVector<VVCD_MotionEntry> motion;  // per 4x4 unit, CTU-major
  std::vector<picrecon::InterSliceState> slices;   // per slice of the picture
  std::vector<int32_t> sliceOfCtu;       // index into slices, per CTU
  // The reference pictures of every slice as the deblocking motion tests
  // compare them.
  std::vector<VVCD_LPF_RefPics> lpfRefs;
  VVCD_InterMotionView motionView{};
  VVCD_PlaneView dst[3]{};
  VVCD_StoredMotion* field = nullptr;
  int32_t fieldWidthIn8 = 0;
  bool ibcEnabled = false;
  bool anyInter = false;  // the picture has inter or IBC CUs
  VVCD_IbcBufferView ibc{};  // geometry of the CTU rows' buffers

  // CTU-region jobs: one lane of scratch per worker thread, the history
  // lists and intra-block-copy buffer of every CTU row (rows are
  // reconstructed at once, each left to right), and the picture's job state.
  std::vector<std::unique_ptr<picrecon::ReconLane>> lanes;
  const void* laneBlock = nullptr;  // the module block the lanes' contexts are in
  std::vector<VVCD_HmvpLut> rowLut, rowIbcLut;
  picrecon::Block ibcRows;
  size_t ibcRowBytes = 0;
  std::unique_ptr<picrecon::PictureRun> run;
};

namespace picrecon {

using Impl = PictureReconstructor::Impl;

// What one worker thread reconstructs CTUs with: its own prediction,
// transform, inter and ALF scratch, the history lists and intra-block-copy
// buffer of the CTU row it is in, and the picture-wide records by reference.
struct ReconLane {
  explicit ReconLane(PictureReconstructor::Impl& m)
      : motion(m.motion), slices(m.slices), sliceOfCtu(m.sliceOfCtu), motionView(m.motionView),
        dst(m.dst), field(m.field), fieldWidthIn8(m.fieldWidthIn8), ibcEnabled(m.ibcEnabled),
        scalingMatrix(m.scalingMatrix), scalingDc(m.scalingDc) {}
  ReconLane(const ReconLane&) = delete;
  ReconLane& operator=(const ReconLane&) = delete;

  // Picture-wide, shared by every lane.
  LargeVector<VVCD_MotionEntry>& motion;
  std::vector<InterSliceState>& slices;
  std::vector<int32_t>& sliceOfCtu;
  VVCD_InterMotionView& motionView;
  VVCD_PlaneView (&dst)[3];
  VVCD_StoredMotion*& field;
  int32_t& fieldWidthIn8;
  bool& ibcEnabled;
  uint8_t (&scalingMatrix)[28][64];
  uint8_t (&scalingDc)[28];

  // The lane's own: its thread's contexts in the module block, and scratch.
  VVCD_INTRA_Context* intra = nullptr;
  VVCD_IQT_Context* iqt = nullptr;
  VVCD_InterMc* mc = nullptr;
  alignas(64) int16_t residual[2][64 * 64];
  VVCD_HmvpLut lut{}, ibcLut{};
  VVCD_IbcBufferView ibc{};
  // CIIP: the inter prediction kept while the intra part is made, and the
  // intra part (CUs of at most 64x64 luma samples).
  alignas(64) uint8_t ciipInter[3][64 * 64 * 2];
  alignas(64) uint8_t ciipIntra[3][64 * 64 * 2];
  VVCD_ALF_WorkArea alfWork;
  ReconOutcome outcome;  // CUs of the current picture reconstructed on this lane
};


// Everything the per-CTU drivers read, resolved once per picture.
struct PictureView {
  const VvcSps* sps;
  const VvcPps* pps;
  const VvcPicHeader* ph;
  VVCD_ParseState* ps;
  VVCD_INTRA_Picture pic;
  int bytes;
  bool lmcsOn;  // luma mapping in the picture
  const VVCD_LmcsTables* lmcs;
  bool scalingOn;  // the picture has an explicit scaling list
};

inline uint8_t* planeAt(const VVCD_INTRA_Picture& pic, int c, int x, int y, int bytes) {
  return static_cast<uint8_t*>(pic.plane[c]) +
         (static_cast<ptrdiff_t>(y) * pic.stride[c] + x) * bytes;
}

struct CtuJobParam {
  PictureRun* run;
  int32_t row, group, groupWidth, groups;
};

// One picture's reconstruction as CTU-region jobs: what every job reads,
// the progress grid, the job parameters and the first failure.
struct PictureRun {
  Impl* m = nullptr;
  VvcPicture* picture = nullptr;
  PictureView v{};
  VVCD_LPF_EdgeFrame ef{};
  VVCD_LPF_MotionTable motionTable{};  // what the deblocking motion tests read
  VVCD_LPF_DeblockFrame deblock{};
  VVCD_LPF_SaoFrame sao{};
  VVCD_ALF_Frame alf{};
  bool saoOn = false, alfAny = false, alfInJobs = false, anyInter = false;
  // The vendor library is to filter the picture once every job is done.
  bool hwCandidate = false;
  // The picture's geometry and format are the hardware's (whatever its ALF
  // switches): its inter prediction first waits for the hardware results of
  // its references.
  bool hwEligible = false;
  HwAlfBinding* hw = nullptr;
  std::atomic<uint64_t>* hwPictures = nullptr;
  // Flags of the pictures every job waits for (bit 0 set while busy).
  std::vector<std::atomic<uint8_t>*> after;
  // Set by the final step, read once the picture's reconstructing flag is
  // seen clear.
  ReconOutcome outcome;
  CtuRegionLayout layout;
  CtuJobContext jobs;
  std::vector<CtuJobParam> jobParams;                           // row x groups
  std::vector<std::vector<std::atomic<uint8_t>*>> dependencies;  // per region
  std::vector<std::atomic<uint8_t>*> finalDependency;           // of the final task
  std::vector<std::pair<int, int>> order;
  // Set at the first failure, or when a CU cannot be predicted: every job
  // then finishes at once and the picture is not good.
  std::atomic<bool> abort{false};
  std::atomic<int> status{0};

  void fail(int s) {
    int expected = 0;
    if (s != 0) status.compare_exchange_strong(expected, s, std::memory_order_acq_rel);
    abort.store(true, std::memory_order_release);
  }
};

// The picture's size and CTU grid, which every filter's frame record carries.
template <typename Frame>
void setFrameGrid(const VVCD_ParseState& ps, Frame* f) {
  f->width = ps.pictureWidth;
  f->height = ps.pictureHeight;
  f->ctuSize = ps.ctuSize;
  f->widthInCtus = ps.widthInCtus;
  f->heightInCtus = ps.heightInCtus;
}

// Transform units and prediction of a CTU (picture_recon_tu.cpp).

// The CU of luma transform unit i of a CTU, after the checks of the unit's
// place that every pass over the units makes (*offset: the coefficients of
// the units before it); a negative status after a logged failure.
int32_t lumaTuCu(const PictureView& v, const VVCD_CtuRecord& ctu, int i, int32_t* offset);
// Whether a CTU record can be walked: it has a slice, and its unit counts fit.
bool validCtu(const VVCD_ParseState& ps, const VVCD_CtuRecord& ctu);
// Prediction and residuals of one CTU: its luma transform blocks in parse
// order, then its chroma blocks (CCLM reads the CU's reconstructed luma).
int reconstructCtu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, ReconOutcome& out);

// Inter CUs (not intra, not IBC) of a CTU in decoding order: `fn(cu)` once
// per CU; the first non-zero result (or a broken TU-to-CU map) stops it.
template <typename Fn>
int forEachInterCu(const PictureView& v, const VVCD_CtuRecord& ctu, Fn fn) {
  int32_t offset = 0, lastCu = -1;
  for (int i = 0; i < ctu.lumaTuCount; ++i) {
    const int32_t index = lumaTuCu(v, ctu, i, &offset);
    if (index < 0) return index;
    if (index == lastCu) continue;
    lastCu = index;
    VVCD_CuEntry& cu = ctu.cuEntries[index];
    if (bits(cu.modeBits, vvcd_mode::predMode) != 0) continue;
    const int s = fn(cu);
    if (s != 0) return s;
  }
  return 0;
}

// Motion and inter prediction of a CTU's CUs (picture_recon_inter.cpp).

// Motion of the inter CUs of a CTU (not IBC), in decoding order with the
// history list of its CTU row: the CUs' motion depends on the motion of the
// CUs left and above only, so it is derived ahead of the CTU's prediction.
int deriveCtuMotion(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu);
// Inter prediction of every inter CU of a CTU (their motion derived): it
// reads only reference pictures, so it needs no neighbour of the CTU.
int predictCtu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, ReconOutcome& out);
// IBC coding units: the block vector (in decoding order, with the IBC
// history list of the CTU row), then the luma prediction from the IBC
// buffer; the chroma follows with the chroma blocks (which read the chroma
// of the CUs before them).
int predictIbcCu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, VVCD_CuEntry& cu);

// CIIP (picture_recon_ciip.cpp).

// The intra part of a CIIP CU (planar, over the whole CU) blended into its
// inter prediction, luma (component 0) or both chroma planes (1).
int ciipIntraPart(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, const VVCD_CuEntry& cu,
                  const VVCD_ChromaCuEntry* cuC, int component);

// Deblocking parameters and strengths (picture_recon_deblock.cpp).

// The edge frame of the picture (its records cleared) and the deblocking
// frame the deblocking stages read.
void setUpDeblocking(Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef,
                     VVCD_LPF_DeblockFrame& f);
// Deblocking parameters of CTU a: the raster per-4x4 maps of its units that
// the deblocking stages read (QPs, chroma without the bit-depth offset, and
// BDPCM flags) and its slice's offsets.
int deblockParamsCtu(Impl& m, const PictureView& v, int a);
// The deblocking edges of CTU a (transform edges, motion strengths, subblock
// edges), once it is reconstructed: IBC block vectors are final only then.
// The CTUs left of and above it have been derived (their edges reach into
// its record).
int deblockEdgesCtu(Impl& m, const PictureRun& run, int a);

// SAO, ALF and inverse luma mapping set-up (picture_recon_filters.cpp).

// SAO records of every CTU and the picture's SAO frame; false when no slice
// has SAO on.
bool setUpSao(Impl& m, const PictureView& v, const VvcPicture& picture, VVCD_LPF_SaoFrame& f);
// The picture's ALF through the vendor library, when the binding is on and
// the hardware takes the picture; false leaves it to the CPU filter (also
// after a failed submission, which turned the binding off). The library
// filters in place with the CPU filter's displacement.
bool hardwareAlf(Impl& m, const PictureView& v, const VvcPicture& picture, HwAlfBinding* hw,
                 int* status);
// ALF and CC-ALF records of the picture (per slice, per CTU) and its ALF
// frame; *any is false when no slice has any of the filters on.
int setUpAlf(Impl& m, const PictureView& v, VvcPicture& picture, VVCD_ALF_Frame& f, bool* any);
// The inverse luma mapping table and the per-CTU records of the picture.
void setUpInverseMap(Impl& m, const PictureView& v, VvcPicture& picture);

// The CTU-region jobs (picture_recon_jobs.cpp).

// Runs the picture's region jobs: queued on the pool's threads with the
// final task behind them (start returns at once), or with a pool without
// threads (or none) on this thread, pass after pass over the regions until
// all are finished, then the final step. Every job ends once the picture is
// abandoned, so neither road can wait for ever on a failed stage.
void scheduleCtuJobs(PictureRun& run, WorkerThreadPool* pool);

}  // namespace picrecon
}  // namespace vvc
