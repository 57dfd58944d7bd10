// The numbers of a SOFA HRTF file, checked before anything renders with it.
//
// libmysofa reads a file whose impulse responses or positions are NaN,
// infinite or absurdly large without a word; its loudness normalisation then
// spreads one such value over every filter, and a renderer built on the file
// writes NaN for every sample. A file like that is refused at load instead.
#pragma once

#include <string>

namespace orvia {

// Largest magnitude accepted for an impulse-response sample. Measured
// responses stay near 1 (the Debian KEMAR set peaks at 0.82), files scaled to
// 16-bit integers at 32768; above this bound the value is no measurement, and
// the float sums of squares libmysofa forms over a filter could overflow.
constexpr double kSofaMaxImpulseMagnitude = 1e6;

// Empty when the file at `path` loads with libmysofa, passes its own checks
// and holds only finite numbers in its impulse responses (each within
// kSofaMaxImpulseMagnitude), delays, sampling rate and positions; otherwise
// one line that names what is wrong, e.g. "Data.IR value 5 of measurement 3,
// receiver 1 is NaN".
std::string sofaFileFault(const std::string& path);

}  // namespace orvia
