// What the engine learns about the device it runs on: the chip family (from
// the "Hardware" line of /proc/cpuinfo or the SoC chip name in sysfs), the
// Android SDK level, half-precision arithmetic, and from these the NNAPI
// devices to use and whether a frame size is too much for the chip.
#pragma once

#include <string>

namespace srqiv {

// Whether the processor has the Armv8.2 half-precision arithmetic, scalar and
// vector, copied once when the library loads from read_cpu_fp16_arith.
bool cpu_has_fp16();
// Reads it now: the "Features" line of /proc/cpuinfo, as the kernel lists the
// processor's capabilities, names both "fphp" and "asimdhp".
bool read_cpu_fp16_arith();

// The Android SDK level from "ro.build.version.sdk": the leading decimal value
// of the property, or 0 when it is unset, not a number or not positive.
int read_sdk_level();

// The chip text of the first /proc/cpuinfo line containing "Hardware" (the
// piece after its first colon, trimmed); "" when there is none.
std::string read_cpuinfo_hardware();
// The whole content of /sys/devices/soc0/chip_name; "" when unreadable.
std::string read_soc_chip_name();

bool is_kirin_soc();

// Writes the NNAPI device names for the kernel and main networks and the
// channel-folding factor when the chip is a known Qualcomm or MediaTek chip;
// false leaves the outputs untouched.
bool select_nnapi_devices(const char** kernel_device, const char** main_device,
                          int* channel_folding);

// The chip this process runs on, as the cost table names it, and its cost (the
// time of one 960 x 540 frame in units of the 33.0 frame budget; 0 when the
// chip has no row, which logs one error line).
struct ChipCost {
    std::string chip;
    float cost = 0.0f;
};
ChipCost determine_chip_cost();
// Whether a chip of this cost is too slow for a width x height frame.
bool chip_too_slow(float cost, int width, int height);
// The same with the chip of this process, determined once on first use.
bool lookup_chip_cost(int width, int height);

}  // namespace srqiv
