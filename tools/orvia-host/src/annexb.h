// Splits a raw VVC Annex B byte stream into access units: FFmpeg of this
// generation has no VVC demuxer, so the tool feeds decoders itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvia_host {

struct ByteRange {
    size_t offset;
    size_t size;
};

// Access units in stream order, each from its first start code (with any
// leading zero bytes) up to the next access unit. A new access unit starts at
// an access-unit delimiter, and at the first NAL unit of a picture (a
// parameter set, prefix APS or SEI, picture header, or a slice that carries its
// own picture header) once the current unit holds a slice of the same or a
// lower layer. Bytes before the first start code are skipped.
std::vector<ByteRange> splitAccessUnits(const uint8_t* data, size_t size);

// Why the first bytes of a file cannot begin a VVC Annex B byte stream, or
// null when they can: the stream must open with zero bytes and a start code
// (00 00 01), and the NAL unit header after it must be a VVC one (forbidden
// and reserved bits zero, a layer id up to 55, a TemporalId plus one above
// zero). Other files (pictures, containers, H.264 or HEVC streams) fail one of
// these at once.
const char* notVvcAnnexB(const uint8_t* data, size_t size);

}  // namespace orvia_host
