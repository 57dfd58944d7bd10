// The surround and bass impulse responses, as int16 taps: copied at load from
// the block stored in the library and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using IrTable = std::vector<int16_t>;

extern IrTable StereoSurroundIrSet[4];   // 13000 taps, divisor 10000
extern IrTable Surround51IrSet[12];      // 8544 taps, divisor 20000
extern IrTable Surround71IrSet[16];      // 8640 taps, divisor 20000
extern IrTable BassIrPair[2];            // 6000 taps, divisor 24000 (both the same)
extern IrTable MegaBassIrSets[84];       // 7000 taps, divisor 20000; per mode: 7.1, 5.1, stereo

constexpr size_t kIrTapsTotal = 886768;
