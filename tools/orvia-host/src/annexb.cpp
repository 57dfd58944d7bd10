#include "annexb.h"

namespace orvia_host {
namespace {

// VVC NAL unit types (ITU-T H.266 Table 5).
enum : int {
    kMaxVcl = 11,
    kOpi = 12,
    kDci = 13,
    kVps = 14,
    kSps = 15,
    kPps = 16,
    kPrefixAps = 17,
    kPh = 19,
    kAud = 20,
    kPrefixSei = 23,
    kRsvNvcl26 = 26,
    kUnspec28 = 28,
    kUnspec29 = 29,
};

struct Nal {
    size_t start;    // first byte of the start code (including a leading zero)
    size_t payload;  // first byte after the start code
};

std::vector<Nal> findNals(const uint8_t* data, size_t size) {
    std::vector<Nal> nals;
    size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            size_t start = i;
            while (start > 0 && data[start - 1] == 0 &&
                   (nals.empty() || start - 1 >= nals.back().payload))
                --start;
            nals.push_back(Nal{start, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    return nals;
}

bool startsPicture(int type, const uint8_t* payload, size_t left) {
    switch (type) {
    case kOpi: case kDci: case kVps: case kSps: case kPps: case kPrefixAps:
    case kPh: case kAud: case kPrefixSei: case kRsvNvcl26: case kUnspec28: case kUnspec29:
        return true;
    default:
        // A slice whose first header bit says it carries the picture header.
        return type <= kMaxVcl && left > 2 && (payload[2] & 0x80) != 0;
    }
}

}  // namespace

std::vector<ByteRange> splitAccessUnits(const uint8_t* data, size_t size) {
    std::vector<ByteRange> units;
    std::vector<Nal> nals = findNals(data, size);
    if (nals.empty()) return units;

    size_t unitStart = nals[0].start;
    int lastVclLayer = -1;  // layer of the last slice in the current unit, -1: none yet
    for (const Nal& nal : nals) {
        size_t left = size - nal.payload;
        if (left < 2) continue;  // truncated header: stays in the current unit
        const uint8_t* p = data + nal.payload;
        int layer = p[0] & 0x3f;
        int type = p[1] >> 3;
        // A delimiter always opens a unit; other picture starts only once the
        // unit holds a slice of this or a higher layer.
        bool newUnit = type == kAud ? nal.start > unitStart
                                    : lastVclLayer >= 0 && layer <= lastVclLayer &&
                                          startsPicture(type, p, left);
        if (newUnit) {
            units.push_back(ByteRange{unitStart, nal.start - unitStart});
            unitStart = nal.start;
            lastVclLayer = -1;
        }
        if (type <= kMaxVcl) lastVclLayer = layer;
    }
    units.push_back(ByteRange{unitStart, size - unitStart});
    return units;
}

const char* notVvcAnnexB(const uint8_t* data, size_t size) {
    if (size == 0) return "it is empty";
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    if (zeros < 2 || zeros == size || data[zeros] != 1)
        return "it does not start with an Annex B start code (00 00 01)";
    const size_t header = zeros + 1;
    if (size < header + 2) return "it ends inside its first NAL unit header";
    const uint8_t b0 = data[header], b1 = data[header + 1];
    const bool forbiddenOrReserved = (b0 & 0xc0) != 0;
    const int layerId = b0 & 0x3f;
    const int temporalIdPlus1 = b1 & 7;
    if (forbiddenOrReserved || layerId > 55 || temporalIdPlus1 == 0)
        return "its first NAL unit header is not a VVC one";
    return nullptr;
}

}  // namespace orvia_host
