// The vendor ALF library's records (libalf.vore.so, voreDoProcess): the
// request (planes, geometry and the CTUs' ALF syntax) and the table (bit
// depth, picture size, POC and, per CTU, pointers to the coefficient and
// clipping sets that CTU uses). Layouts are the library's: little-endian,
// 64-bit pointers, at most 135 CTUs of 128 (15 x 9: the largest picture the
// hardware takes, 1920 x 1152). A luma set is passed as the decoder holds it
// (its converted coefficient and clipping set for the picture's bit depth);
// the library reads it in that layout.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kHwAlfMaxCtus = 135;
constexpr int32_t kHwAlfRequestWord = 2;

#pragma pack(push, 1)
// One CTU: bytes 0..9.
struct HwAlfCtuEntry {
  uint8_t ccCbIdc;       // alf_ctb_cc_cb_idc
  uint8_t ccCrIdc;       // alf_ctb_cc_cr_idc
  uint8_t lumaFlag;      // alf_ctb_flag of luma
  uint8_t cbFlag;        // alf_ctb_flag of Cb, plus 2 with CC-ALF on Cb
  uint8_t crFlag;        // alf_ctb_flag of Cr, plus 2 with CC-ALF on Cr
  uint8_t cbAlt;         // alf_ctb_filter_alt_idx of Cb
  uint8_t crAlt;         // alf_ctb_filter_alt_idx of Cr
  uint8_t zero;
  uint16_t lumaFilterSet;  // 16 + alf_luma_prev_filter_idx, or alf_luma_fixed_filter_idx
};
#pragma pack(pop)
static_assert(sizeof(HwAlfCtuEntry) == 10, "CTU entry layout");

struct HwAlfRequest {
  void* inOrigin[3];         // 0
  uint16_t inStride[3];      // 24, samples
  uint16_t pad0;
  void* outOrigin[3];        // 32 (the same planes: filtering is in place)
  uint16_t outStride[3];     // 56
  uint16_t pad1;
  uint16_t x;                // 64, first CTU in samples
  uint16_t y;                // 66
  uint16_t ctuCount;         // 68
  uint16_t ctuWidth;         // 70, min(CtbSizeY, width - x)
  uint16_t ctuHeight;        // 72, min(CtbSizeY, height - y)
  HwAlfCtuEntry ctu[kHwAlfMaxCtus];            // 74
  const int16_t* ccCbCoeff[kHwAlfMaxCtus];     // 1424
  const int16_t* ccCrCoeff[kHwAlfMaxCtus];     // 2504
  uint8_t reserved[6284 - 3584];
  int32_t requestWord;       // 6284: 2
};
static_assert(offsetof(HwAlfRequest, inStride) == 24 && offsetof(HwAlfRequest, outOrigin) == 32 &&
                  offsetof(HwAlfRequest, outStride) == 56 && offsetof(HwAlfRequest, x) == 64 &&
                  offsetof(HwAlfRequest, ctuHeight) == 72 && offsetof(HwAlfRequest, ctu) == 74 &&
                  offsetof(HwAlfRequest, ccCbCoeff) == 1424 &&
                  offsetof(HwAlfRequest, ccCrCoeff) == 2504 &&
                  offsetof(HwAlfRequest, requestWord) == 6284 && sizeof(HwAlfRequest) >= 6288,
              "request layout");

struct HwAlfTable {
  uint16_t bitDepth;                                  // 0
  uint16_t pad[3];
  const void* lumaCoeff[kHwAlfMaxCtus];               // 8, null for a fixed filter set
  const void* lumaClip[kHwAlfMaxCtus];                // 1088
  const int16_t* cbCoeff[kHwAlfMaxCtus];              // 2168, null with Cb ALF off
  const int16_t* crCoeff[kHwAlfMaxCtus];              // 3248
  const int16_t* cbClip[kHwAlfMaxCtus];               // 4328
  const int16_t* crClip[kHwAlfMaxCtus];               // 5408
  int32_t bitDepthLuma;                               // 6488
  int32_t bitDepthChroma;                             // 6492
  int32_t ctbWidth;                                   // 6496
  int32_t ctbHeight;                                  // 6500
  int32_t width;                                      // 6504
  int32_t height;                                     // 6508
  int32_t poc;                                        // 6512
};
static_assert(offsetof(HwAlfTable, lumaCoeff) == 8 && offsetof(HwAlfTable, lumaClip) == 1088 &&
                  offsetof(HwAlfTable, cbCoeff) == 2168 && offsetof(HwAlfTable, crCoeff) == 3248 &&
                  offsetof(HwAlfTable, cbClip) == 4328 && offsetof(HwAlfTable, crClip) == 5408 &&
                  offsetof(HwAlfTable, bitDepthLuma) == 6488 && offsetof(HwAlfTable, poc) == 6512 &&
                  sizeof(HwAlfTable) >= 6516,
              "table layout");
