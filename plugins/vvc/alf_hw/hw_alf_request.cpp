/*
 * Translates one picture's ALF syntax into the two records, first the planes and geometry, then
 * one entry per CTU with its flags and filter pointers. The pointers lead into the picture's
 * planes and the ALF tables without copying, so both must stay alive and unchanged until the
 * library has finished.
 */
#include "hw_alf_request.h"

#include <cstring>

void clearHwAlfRequest(HwAlfRequest* request) {
  for (HwAlfCtuEntry& e : request->ctu) {
    const uint8_t keep = e.zero;
    std::memset(&e, 0, sizeof e);
    e.zero = keep;
  }
}

int fillHwAlfRequest(const HwAlfPicture& pic, int firstCol, int firstRow, int ctuCount,
                     HwAlfRequest* req, HwAlfTable* table) {
  const int S = pic.ctuSize;
  const int cols = (pic.width + S - 1) / S;
  const int x = firstCol * S, y = firstRow * S;
  for (int c = 0; c < 3; ++c) {
    // Input and output name the same planes, so the filtered samples replace the picture.
    req->inOrigin[c] = req->outOrigin[c] = pic.plane[c];
    req->inStride[c] = req->outStride[c] = static_cast<uint16_t>(pic.stride[c]);
  }
  req->x = static_cast<uint16_t>(x);
  req->y = static_cast<uint16_t>(y);
  req->ctuCount = static_cast<uint16_t>(ctuCount);
  req->ctuWidth = static_cast<uint16_t>(S < pic.width - x ? S : pic.width - x);
  req->ctuHeight = static_cast<uint16_t>(S < pic.height - y ? S : pic.height - y);
  req->requestWord = kHwAlfRequestWord;

  table->bitDepth = static_cast<uint16_t>(pic.bitDepth);
  table->bitDepthLuma = table->bitDepthChroma = pic.bitDepth;
  table->ctbWidth = table->ctbHeight = S;
  table->width = pic.width;
  // For 1920x1080 with CTUs of 128, 135 / 15 gives 9 rows, which cover 1152 lines, and the height
  // is cut to 1080.
  const int rows = cols > 0 ? ctuCount / cols : 0;
  const int covered = y + rows * req->ctuHeight;
  table->height = pic.height < covered ? pic.height - y : covered;
  table->poc = pic.poc;

  const VVCD_ALF_SliceAlf& sl = *pic.slice;
  const VVCD_ALF_Tables& t = *pic.tables;
  const int count = ctuCount < kHwAlfMaxCtus ? ctuCount : kHwAlfMaxCtus;
  for (int i = 0; i < count; ++i) {
    const int col = firstCol + i % cols, row = firstRow + i / cols;
    const VVCD_AlfCtuParam& p = pic.ctuParams[row * cols + col];
    // What the slice switched off is off for every CTU, whatever was stored.
    const uint8_t luma = sl.lumaEnabled && p.ctbFlag[0];
    const uint8_t cb = sl.cbEnabled && p.ctbFlag[1], cr = sl.crEnabled && p.ctbFlag[2];
    const uint8_t ccCb = sl.ccCbEnabled ? p.ccIdc[0] : 0, ccCr = sl.ccCrEnabled ? p.ccIdc[1] : 0;
    HwAlfCtuEntry& e = req->ctu[i];
    e.ccCbIdc = ccCb;
    e.ccCrIdc = ccCr;
    e.lumaFlag = luma;
    // Bit 0 is the chroma ALF flag and bit 1 says that cross-component filtering is on, so both
    // together give 3.
    e.cbFlag = static_cast<uint8_t>(cb + (ccCb ? 2 : 0));
    e.crFlag = static_cast<uint8_t>(cr + (ccCr ? 2 : 0));
    e.cbAlt = p.altIdx[0];
    e.crAlt = p.altIdx[1];
    e.zero = 0;
    // Fixed and APS sets share one numbering: apsIdx 1 gives 17, while a fixed set keeps its own
    // index.
    e.lumaFilterSet = static_cast<uint16_t>(p.useApsFlag ? 16 + p.apsIdx : p.fixedFilterIdx);

    // A fixed set leaves both null. The choice follows useApsFlag alone, even when lumaFlag is 0.
    table->lumaCoeff[i] = nullptr;
    table->lumaClip[i] = nullptr;
    if (p.useApsFlag) {
      const int id = p.lumaApsId & 7;  // the slice's luma APS at the CTU's index
      table->lumaCoeff[i] = &t.lumaSets[id];
      table->lumaClip[i] = &t.lumaClips[id];
    }
    const int chromaId = sl.chromaApsId & 7;
    // Null when the component's own ALF is off, even if cross-component filtering is on.
    table->cbCoeff[i] = cb ? t.chromaCoeff[chromaId][p.altIdx[0] & 7] : nullptr;
    table->cbClip[i] = cb ? t.chromaClip[chromaId][p.altIdx[0] & 7] : nullptr;
    table->crCoeff[i] = cr ? t.chromaCoeff[chromaId][p.altIdx[1] & 7] : nullptr;
    table->crClip[i] = cr ? t.chromaClip[chromaId][p.altIdx[1] & 7] : nullptr;
    // Index 0 means off, so index 2 selects filter 1 of the APS.
    req->ccCbCoeff[i] = ccCb ? t.ccAlfCb[sl.ccCbApsId & 7][(ccCb - 1) & 3] : nullptr;
    req->ccCrCoeff[i] = ccCr ? t.ccAlfCr[sl.ccCrApsId & 7][(ccCr - 1) & 3] : nullptr;
  }
  return 0;
}
