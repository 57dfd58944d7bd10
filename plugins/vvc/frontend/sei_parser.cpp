// SEI messages: frame-field information and decoded picture hash are kept,
// every other payload is skipped by its size.
#include <algorithm>
#include <memory>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Lists the prefix payload types that are skipped without a log line. It affects logging alone: a
// type outside the list is skipped as well, but with a warning.
bool isSilentPrefixType(uint32_t t) {
  switch (t) {
    case 0: case 1: case 4: case 5: case 19: case 45: case 129: case 130: case 133: case 137:
    case 144: case 145: case 147: case 148: case 149: case 150: case 153: case 154: case 155:
    case 156: case 203: case 204:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The result shares its pointers with the input list, so freeSeiList may be applied to just one of
// the two.
SeiMessageList collectSeiByType(const SeiMessageList& list, int payloadType) {
  SeiMessageList out;
  for (VvcSeiMessage* m : list)
    if (m->payloadType() == payloadType) out.push_back(m);
  return out;
}

// Moves the matching messages out in their original order. Each pointer leaves the source list, so
// the returned list can be freed on its own.
SeiMessageList takeSeiByType(SeiMessageList& list, int payloadType) {
  SeiMessageList out;
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->payloadType() == payloadType) {
      out.push_back(*it);
      // erase returns the following element, which is why this branch does not advance the
      // iterator itself.
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// The virtual destructor of VvcSeiMessage makes deletion through the base pointer correct.
// Clearing the list afterwards leaves no dangling pointers and makes a second call harmless.
void freeSeiList(SeiMessageList& list) {
  for (VvcSeiMessage* m : list) delete m;
  list.clear();
}

// Reads messages until at most one byte, the trailing bits, is left. Messages are appended to
// target, and those already added stay there if a later one fails.
int VvcHeaderParser::parseSEImessage(VvcNalUnit& nal, SeiMessageList& target) {
  VvcBitReader& bs = nal.payload;
  reader.setBitstream(&bs);
  if (!bs.byteAligned()) return VVC_FAIL(-1);
  do {
    const int status = parseSeiMessageBody(nal.nal_unit_type, target);
    // parseSeiMessageBody leaves the reader on a sub-stream that is destroyed when it returns, so
    // the reader must be pointed back at the unit before anything else uses it, even on failure.
    reader.setBitstream(&bs);
    if (status != 0) return status;
    if (!bs.byteAligned()) return VVC_FAIL(-1);
  } while (bs.bitsLeft() > 8);
  return 0;
}

int VvcHeaderParser::parseSeiMessageBody(int nalUnitType, SeiMessageList& target) {
  VvcBitReader* outer = reader.bitstream();
  // Type and size are each coded as a run of 0xFF bytes plus a final smaller byte, all added up:
  // 0xFF 0x05 gives 260. The run also ends when no whole byte is left.
  auto readSum = [outer]() {
    uint64_t sum = 0;
    uint32_t byte = 0;
    do {
      outer->readBits(8, &byte);
      sum += byte;
    } while (byte == 0xFF && outer->bitsLeft() >= 8);
    return sum;
  };
  const uint64_t payloadType = readSum();
  const uint64_t payloadSize = readSum();
  // A size beyond the unit yields a short payload whose reads give the
  // end-of-data value.
  const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(payloadSize * 8, outer->bitsLeft()));
  std::unique_ptr<VvcBitReader> payload = outer->extractSubStream(bits);
  reader.setBitstream(payload.get());
  SyntaxReader& r = reader;
  // Clamped so that a huge coded type cannot turn negative or wrap onto a known one.
  const int type = static_cast<int>(std::min<uint64_t>(payloadType, INT32_MAX));

  if (nalUnitType == NAL_PREFIX_SEI) {
    if (type == 168) {
      auto ffi = std::make_unique<VvcSeiFrameFieldInfo>();
      ffi->ffi_field_pic_flag = r.flag();
      if (ffi->ffi_field_pic_flag) {
        ffi->ffi_bottom_field_flag = r.flag();
        ffi->ffi_pairing_indicated_flag = r.flag();
        if (ffi->ffi_pairing_indicated_flag) ffi->ffi_paired_with_next_field_flag = r.flag();
      } else {
        ffi->ffi_display_fields_from_frame_flag = r.flag();
        if (ffi->ffi_display_fields_from_frame_flag) ffi->ffi_top_field_first_flag = r.flag();
        ffi->ffi_display_elemental_periods_minus1 = static_cast<int32_t>(r.uvlc());
      }
      ffi->ffi_source_scan_type = static_cast<int32_t>(r.code(2));
      ffi->ffi_duplicate_flag = r.flag();
      // Ownership passes to the list as a raw pointer; freeSeiList releases it later.
      target.push_back(ffi.release());
    } else if (!isSilentPrefixType(static_cast<uint32_t>(type))) {
      vvcd_log_print(kLogWarning, "[%s] Unknown prefix SEI message (payloadType = %d) was found!\n",
                     kLogTag, type);
    }
  } else {
    if (type == 132) {
      auto hash = std::make_unique<VvcSeiDecodedPictureHash>();
      hash->dph_sei_hash_type = static_cast<int32_t>(r.code(8));
      hash->dph_sei_single_component_flag = r.flag();
      r.code(7);  // dph_sei_reserved_zero_7bits
      // An unknown type is reported but the message is still kept, so users of the hash must check
      // the type.
      if (hash->dph_sei_hash_type > 2) printDiagnostic("Unknown hash type");
      // The digest fills the rest of the payload (only what the unit holds).
      const uint64_t available = bits / 8 >= 2 ? bits / 8 - 2 : 0;
      // The type byte, the flag and the 7 reserved bits take 2 bytes. A size of 50 gives 48 hash
      // bytes, three MD5 digests; if the unit holds just 20 bytes of that payload, 18 are read.
      const uint64_t hashBytes = payloadSize >= 2 ? std::min<uint64_t>(payloadSize - 2, available) : 0;
      hash->hash.reserve(hashBytes);
      for (uint64_t i = 0; i < hashBytes; ++i) hash->hash.push_back(static_cast<uint8_t>(r.code(8)));
      target.push_back(hash.release());
    } else if (type != 5 && type != 133) {
      vvcd_log_print(kLogWarning, "[%s] Unknown suffix SEI message (payloadType = %d) was found!\n",
                     kLogTag, type);
    }
  }
  // The rest of the payload (extension and trailing bits) is dropped with
  // the sub-bitstream.
  return 0;
}

}  // namespace vvc
