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

}  // namespace orvia_host
