// Reference picture scaling: the horizontal and vertical ratio between a
// reference picture's scaling window and the current picture's (H.266
// RefPicScale, 14 fractional bits: 16384 is 1:1), with the bitstream
// constraints on those windows, and the per-slice table of scaled
// references. Prediction here never resamples: every reference is its own
// scaled picture, and the slice decoding refuses a reference whose size
// differs from the current picture's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace vvc {

class VvcSps;
class VvcPps;
class VvcPicture;
struct VvcPictureSlice;

// The 1:1 ratio.
constexpr int32_t kRprUnitScale = 1 << 14;

// Scaled pictures made for one slice's references (none is ever made while
// every reference is its own scaled picture); owned by the decoder.
using ScaledRefTable = std::array<std::unique_ptr<VvcPicture>, 16>;

// Ratios of the reference `ref` (its size and its PPS's scaling window)
// against the current picture of `sps` and `pps`. Both ratios are written
// even when a check fails. 0, or -1 (logged) when the windows break one of
// the constraints: at most twice as large a reference, at most eight times
// smaller, the maximum picture size, the scaling window's offsets.
int getRprScaling(const VvcSps& sps, const VvcPps& pps, const VvcPicture& ref, int32_t* xScale,
                  int32_t* yScale);

// Links the slice's picture to itself as its unscaled picture; for an inter
// slice, computes the ratio of every active entry of list 0 (and of list 1
// for a B slice) into slice.refScale, keeps the entries' pictures in
// slice.unscaledRefPicList and links each scaled reference back to its
// picture. 0, or the failing check's status (logged).
int scaleRefPicList(VvcPictureSlice& slice, ScaledRefTable& table);

// Destroys every scaled picture of the table and clears its entries.
void releaseScaledRefs(VvcPictureSlice& slice, ScaledRefTable& table);

}  // namespace vvc
