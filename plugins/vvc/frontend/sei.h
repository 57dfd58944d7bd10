// SEI message records and lists. Only the frame-field information (prefix)
// and the decoded picture hash (suffix) are kept; every other payload is
// skipped by its size.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

namespace vvc {

class VvcSeiMessage {
 public:
  virtual ~VvcSeiMessage() = default;
  virtual int payloadType() const = 0;
};

class VvcSeiBufferingPeriod : public VvcSeiMessage {
 public:
  int payloadType() const override { return 0; }
};

class VvcSeiPictureTiming : public VvcSeiMessage {
 public:
  int payloadType() const override { return 1; }
};

class VvcSeiDecodedPictureHash : public VvcSeiMessage {
 public:
  int payloadType() const override { return 132; }
  int32_t dph_sei_hash_type = 0;  // 0 MD5, 1 CRC, 2 checksum
  uint8_t dph_sei_single_component_flag = 0;
  std::vector<uint8_t> hash;
};

class VvcSeiFrameFieldInfo : public VvcSeiMessage {
 public:
  int payloadType() const override { return 168; }
  uint8_t ffi_field_pic_flag = 0;
  uint8_t ffi_bottom_field_flag = 0;
  uint8_t ffi_pairing_indicated_flag = 0;
  uint8_t ffi_paired_with_next_field_flag = 0;
  uint8_t ffi_display_fields_from_frame_flag = 0;
  uint8_t ffi_top_field_first_flag = 0;
  int32_t ffi_display_elemental_periods_minus1 = 0;
  int32_t ffi_source_scan_type = 0;
  uint8_t ffi_duplicate_flag = 0;
};

using SeiFrameFieldInfo = VvcSeiFrameFieldInfo;
using SeiDecodedPictureHash = VvcSeiDecodedPictureHash;

// A list owns its messages only where freeSeiList is applied to it.
using SeiMessageList = std::list<VvcSeiMessage*>;

SeiMessageList collectSeiByType(const SeiMessageList& list, int payloadType);
SeiMessageList takeSeiByType(SeiMessageList& list, int payloadType);
void freeSeiList(SeiMessageList& list);

inline SeiMessageList getSeisByType(const SeiMessageList& l, int t) { return collectSeiByType(l, t); }
inline SeiMessageList extractSeisByType(SeiMessageList& l, int t) { return takeSeiByType(l, t); }
inline void deleteSeis(SeiMessageList& l) { freeSeiList(l); }

}  // namespace vvc
