// Small fixture of the residual-syntax tests: a one-CTU picture with its
// CTU record, entries, index and QP maps and coefficient buffers, and a CABAC
// decoder over bins written with the test encoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cabac.h"
#include "cabac_test_encoder.h"
#include "ctu_records.h"
#include "slice.h"

struct ResidualCtu {
  explicit ResidualCtu(int ctuSize = 128) : ps(new VVCD_ParseState()) {
    const int units = ctuSize * ctuSize / 16;
    ps->ctuSize = ctuSize;
    ps->ctuLog2Size = __builtin_ctz(static_cast<unsigned>(ctuSize));
    ps->widthInCtus = ps->heightInCtus = 1;
    ps->pictureWidth = ps->pictureHeight = ctuSize;
    ps->unitsPerCtu = units;
    ps->ctuRecords = &ctu;
    coeffY.assign(static_cast<size_t>(ctuSize * ctuSize), 0x5555);
    coeffCb.assign(static_cast<size_t>(ctuSize * ctuSize / 4), 0x5555);
    coeffCr.assign(static_cast<size_t>(ctuSize * ctuSize / 4), 0x5555);
    lumaTu.resize(static_cast<size_t>(units));
    chromaTu.resize(static_cast<size_t>(units));
    cus.resize(static_cast<size_t>(units));
    chromaCus.resize(static_cast<size_t>(units));
    cuIndexMap.assign(static_cast<size_t>(units), -1);
    chromaCuIndexMap.assign(static_cast<size_t>(units), -1);
    qpMapCb.assign(static_cast<size_t>(units), 0);
    qpMapCr.assign(static_cast<size_t>(units), 0);
    std::memset(&ctu, 0, sizeof(ctu));
    ctu.coeffY = coeffY.data();
    ctu.coeffCb = coeffCb.data();
    ctu.coeffCr = coeffCr.data();
    ctu.lumaTuEntries = lumaTu.data();
    ctu.chromaTuEntries = chromaTu.data();
    ctu.cuEntries = cus.data();
    ctu.chromaCuEntries = chromaCus.data();
    ctu.cuIndexMap = cuIndexMap.data();
    ctu.chromaCuIndexMap = chromaCuIndexMap.data();
    ctu.qpMapCb = qpMapCb.data();
    ctu.qpMapCr = qpMapCr.data();
    ctu.reconSlots[1] = ctu.qpMapCb;
    ctu.reconSlots[2] = ctu.qpMapCr;
    ctu.parseState = ps.get();
    ctu.sliceHeader = &slice;
  }

  std::unique_ptr<VVCD_ParseState> ps;
  VVCD_CtuRecord ctu;
  vvc::VvcSlice slice;
  std::vector<int16_t> coeffY, coeffCb, coeffCr;
  std::vector<VVCD_LumaTuEntry> lumaTu;
  std::vector<VVCD_ChromaTuEntry> chromaTu;
  std::vector<VVCD_CuEntry> cus;
  std::vector<VVCD_ChromaCuEntry> chromaCus;
  std::vector<int32_t> cuIndexMap, chromaCuIndexMap;
  std::vector<uint8_t> qpMapCb, qpMapCr;
};

// initType of a slice type (0 B, 1 P, 2 I) without cabac_init_flag.
inline int ResidualInitType(int sliceType) { return sliceType == 2 ? 0 : (sliceType == 1 ? 1 : 2); }

// The decoder side of a test stream: the bytes the encoder wrote (ended by a
// terminating bin), with zero padding after them.
class ResidualStream {
 public:
  ResidualStream(const BitWriter& bits, int sliceQp, int sliceType) : data_(bits.bytes()) {
    const size_t size = data_.size();
    data_.resize(size + 64, 0);
    std::memset(&cabac, 0, sizeof(cabac));
    VVCD_CABAC_BitStreamInit(&cabac, static_cast<uint32_t>(size), data_.data());
    startStatus = VVCD_CABAC_DecoderEngineInitQp(&cabac, sliceQp, 0, sliceType);
  }
  ResidualStream(const ResidualStream&) = delete;
  ResidualStream& operator=(const ResidualStream&) = delete;

  VVCD_CABAC_Ctx cabac;
  int startStatus = 0;

 private:
  std::vector<uint8_t> data_;
};
