// libalf.vore.so for this machine: the vendor ALF library's entry points over
// the project's own CPU loop filter. A processor reads the request and table
// records of one picture (alf_vore/vore_alf_records.h), rebuilds from them what the CPU
// filter needs (per-CTU ALF syntax, the coefficient and clipping sets the
// table points at) and filters the picture in place, CTU by CTU in raster
// order, as the hardware would. The picture's result is ready when
// voreDoProcess returns; voreSyncLastFrameResultExt then only confirms it.
//
// For tests, from the environment: ORVIA_ALF_VORE_VERSION (the version number
// reported, default 1) and ORVIA_ALF_VORE_FAIL (a comma-separated list of
// create, init, process, sync: those calls fail). voreTestProcessedPictures
// (not a vendor entry point) counts the pictures filtered in this process, so
// that a test can tell that a decoder really took the hardware road.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "alf_ctu.h"
#include "alf_vore/vore_alf_records.h"

#define VORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_processedPictures{0};

bool failing(const char* call) {
  const char* list = std::getenv("ORVIA_ALF_VORE_FAIL");
  if (list == nullptr) return false;
  const size_t n = std::strlen(call);
  for (const char* p = list; (p = std::strstr(p, call)) != nullptr; p += n)
    if ((p == list || p[-1] == ',') && (p[n] == 0 || p[n] == ',')) return true;
  return false;
}

struct Processor {
  bool ready = false;
  VVCD_ALF_Tables tables;
  VVCD_ALF_WorkArea work;
  std::vector<VVCD_AlfCtuParam> params;
  std::vector<const VVCD_ALF_SliceAlf*> slices;
  std::vector<int32_t> zeros;
  VVCD_ALF_SliceAlf slice;
  std::mutex mutex;  // one picture at a time
};

// Same classes as the decoder's conversion of luma APSs: whether the set clips
// at all, and the range its coefficients fit.
void lumaSetTraits(const AlfLumaCoeffSet& set, const AlfLumaClipSet& clip, int bitDepth,
                   uint8_t* noClip, uint8_t* coeffRange) {
  bool within42 = true, within63 = true, anyClip = false;
  int maxClip = 0;
  for (int k = 0; k < 25; ++k)
    for (int i = 0; i < 12; ++i) {
      const int c = set.compact[0][k][i];
      within42 = within42 && c >= -42 && c <= 42;
      within63 = within63 && c >= -63 && c <= 63;
      const int v = clip.compact[0][k][i];
      anyClip = anyClip || v != (1 << bitDepth) - 1;
      maxClip = v > maxClip ? v : maxClip;
    }
  *noClip = anyClip ? 0 : 1;
  *coeffRange = within42 ? 1 : (maxClip <= 128 || within63) ? 2 : 0;
}

int process(Processor* p, const HwAlfRequest* req, const HwAlfTable* table) {
  const int S = table->ctbWidth, width = table->width, height = table->height;
  const int bitDepth = table->bitDepthLuma;
  if ((bitDepth != 8 && bitDepth != 10) || S <= 0 || S > 128 || (S & (S - 1)) != 0 || width <= 0 ||
      height <= 0 || req->x != 0 || req->y != 0)
    return -2;
  const int cols = (width + S - 1) / S, rows = (height + S - 1) / S;
  if (cols * rows != req->ctuCount || req->ctuCount > kHwAlfMaxCtus) return -2;
  VVCD_ALF_Context ctx;
  if (VVCD_ALF_InitContext(&ctx, &p->tables, bitDepth) != 0) return -3;

  // One slice record for the picture: every tool on, the CTUs say what runs.
  VVCD_ALF_SliceAlf& slice = p->slice;
  slice = VVCD_ALF_SliceAlf{};
  slice.lumaEnabled = slice.cbEnabled = slice.crEnabled = 1;
  slice.ccCbEnabled = slice.ccCrEnabled = 1;
  const AlfLumaCoeffSet* lumaSlots[8] = {};
  int lumaSlotCount = 0;
  const int16_t* chromaSlots[8] = {};
  const int16_t* ccSlots[2][4] = {};
  const int n = req->ctuCount;
  p->params.assign(static_cast<size_t>(n), VVCD_AlfCtuParam{});
  for (int i = 0; i < n; ++i) {
    const HwAlfCtuEntry& e = req->ctu[i];
    VVCD_AlfCtuParam& prm = p->params[static_cast<size_t>(i)];
    prm.ctbFlag[0] = e.lumaFlag & 1;
    prm.ctbFlag[1] = e.cbFlag & 1;
    prm.ctbFlag[2] = e.crFlag & 1;
    prm.altIdx[0] = e.cbAlt & 7;
    prm.altIdx[1] = e.crAlt & 7;
    prm.ccIdc[0] = (e.cbFlag & 2) ? e.ccCbIdc : 0;
    prm.ccIdc[1] = (e.crFlag & 2) ? e.ccCrIdc : 0;
    if (prm.ctbFlag[0] && e.lumaFilterSet >= 16) {
      const auto* set = static_cast<const AlfLumaCoeffSet*>(table->lumaCoeff[i]);
      const auto* clip = static_cast<const AlfLumaClipSet*>(table->lumaClip[i]);
      if (set == nullptr || clip == nullptr) return -4;
      int slot = 0;
      while (slot < lumaSlotCount && lumaSlots[slot] != set) ++slot;
      if (slot == lumaSlotCount) {
        if (lumaSlotCount == 8) return -4;
        lumaSlots[lumaSlotCount++] = set;
        p->tables.lumaSets[slot] = *set;
        p->tables.lumaClips[slot] = *clip;
        lumaSetTraits(*set, *clip, bitDepth, &slice.noClip[slot], &slice.coeffRange[slot]);
      }
      prm.useApsFlag = 1;
      prm.apsIdx = static_cast<uint8_t>(e.lumaFilterSet - 16);
      prm.lumaApsId = static_cast<uint8_t>(slot);
    } else if (prm.ctbFlag[0]) {
      if (e.lumaFilterSet >= 16) return -4;
      prm.fixedFilterIdx = static_cast<uint8_t>(e.lumaFilterSet);
    }
    // Chroma alternatives and CC-ALF filters, by the index the CTU names.
    for (int c = 0; c < 2; ++c) {
      if (!prm.ctbFlag[1 + c]) continue;
      const int16_t* coeff = c == 0 ? table->cbCoeff[i] : table->crCoeff[i];
      const int16_t* clip = c == 0 ? table->cbClip[i] : table->crClip[i];
      if (coeff == nullptr || clip == nullptr) return -4;
      const int alt = prm.altIdx[c];
      if (chromaSlots[alt] == nullptr) {
        chromaSlots[alt] = coeff;
        std::memcpy(p->tables.chromaCoeff[0][alt], coeff, sizeof p->tables.chromaCoeff[0][alt]);
        std::memcpy(p->tables.chromaClip[0][alt], clip, sizeof p->tables.chromaClip[0][alt]);
      } else if (chromaSlots[alt] != coeff) {
        return -4;  // one chroma APS per picture
      }
    }
    for (int c = 0; c < 2; ++c) {
      if (prm.ccIdc[c] == 0) continue;
      const int16_t* coeff = c == 0 ? req->ccCbCoeff[i] : req->ccCrCoeff[i];
      const int f = (prm.ccIdc[c] - 1) & 3;
      if (coeff == nullptr) return -4;
      if (ccSlots[c][f] == nullptr) {
        ccSlots[c][f] = coeff;
        std::memcpy(c == 0 ? p->tables.ccAlfCb[0][f] : p->tables.ccAlfCr[0][f], coeff,
                    sizeof p->tables.ccAlfCb[0][f]);
      } else if (ccSlots[c][f] != coeff) {
        return -4;
      }
    }
  }
  p->slices.assign(static_cast<size_t>(n), &slice);
  p->zeros.assign(static_cast<size_t>(n), 0);
  VVCD_ALF_Frame frame{};
  frame.width = width;
  frame.height = height;
  frame.ctuSize = S;
  frame.widthInCtus = cols;
  frame.heightInCtus = rows;
  for (int c = 0; c < 3; ++c) {
    frame.plane[c] = req->outOrigin[c];
    frame.stride[c] = req->outStride[c];
    if (req->inOrigin[c] != req->outOrigin[c] || req->inStride[c] != req->outStride[c]) return -2;
  }
  frame.loopFilterAcrossSlices = frame.loopFilterAcrossTiles = 1;
  frame.sliceIdx = p->zeros.data();
  frame.tileIdx = p->zeros.data();
  frame.ctuParams = p->params.data();
  frame.slice = p->slices.data();
  for (int a = 0; a < n; ++a)
    if (VVCD_ALF_ProcessCtu(&ctx, &frame, &p->work, a) != 0) return -5;
  return 0;
}

}  // namespace

VORE_EXPORT int voreCreateAlfProcessor(void** processor, const char* token) {
  if (processor == nullptr) return -1;
  *processor = nullptr;
  // The vendor's tokens are 16 lowercase hexadecimal digits.
  if (token == nullptr || std::strlen(token) != 16) return -1;
  for (const char* t = token; *t; ++t)
    if (!std::isxdigit(static_cast<unsigned char>(*t)) || std::isupper(static_cast<unsigned char>(*t))) return -1;
  if (failing("create")) return -1;
  *processor = new (std::nothrow) Processor;
  return *processor != nullptr ? 0 : -1;
}

VORE_EXPORT int voreInitProcessor(void* processor) {
  if (processor == nullptr || failing("init")) return -1;
  static_cast<Processor*>(processor)->ready = true;
  return 0;
}

VORE_EXPORT int voreGetVersion(void) {
  const char* v = std::getenv("ORVIA_ALF_VORE_VERSION");
  return v != nullptr && *v ? std::atoi(v) : 1;
}

VORE_EXPORT int voreDoProcess(void* processor, void* request, void* table, int word, void*, void*) {
  auto* p = static_cast<Processor*>(processor);
  if (p == nullptr || !p->ready || request == nullptr || table == nullptr) return -1;
  const auto* req = static_cast<const HwAlfRequest*>(request);
  const auto* tab = static_cast<const HwAlfTable*>(table);
  if (word != kHwAlfRequestWord || req->requestWord != kHwAlfRequestWord) return -1;
  if (failing("process")) return -6;
  std::lock_guard<std::mutex> lock(p->mutex);
  const int status = process(p, req, tab);
  if (status == 0) g_processedPictures.fetch_add(1, std::memory_order_relaxed);
  return status;
}

VORE_EXPORT int voreTestProcessedPictures(void) {
  return g_processedPictures.load(std::memory_order_relaxed);
}

VORE_EXPORT int voreSyncLastFrameResultExt(void* processor, int poc) {
  auto* p = static_cast<Processor*>(processor);
  (void)poc;  // nothing is pending: every submission finished in voreDoProcess
  return p == nullptr || failing("sync") ? -1 : 0;
}

VORE_EXPORT int voreDestoryAlfProcessor(void* processor) {
  delete static_cast<Processor*>(processor);
  return 0;
}
