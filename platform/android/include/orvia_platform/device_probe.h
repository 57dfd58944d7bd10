// The device facts the libraries probe, each behind one function so that every
// chip branch can be exercised on any machine.
//
// Each probe answers, in this order: a test override; a fixture named by the
// environment; the real source of this machine.
//   read_proc_cpuinfo    ORVIA_PROC_CPUINFO  (path of a file)  /proc/cpuinfo
//   read_soc0_chip_name  ORVIA_SOC0_CHIP_NAME (path of a file) /sys/devices/soc0/chip_name
//   cpu_has_fp16_arith   ORVIA_CPU_FP16 (0 or 1)               cpuinfo's half-precision
//                                                                arithmetic flag
#pragma once

#include <optional>
#include <string>

namespace orvia::platform {

// The whole text of the file, unchanged; false when it cannot be opened.
bool read_proc_cpuinfo(std::string* text);
bool read_soc0_chip_name(std::string* text);
// Whether the CPU has Armv8.2 half-precision arithmetic (scalar and vector).
bool cpu_has_fp16_arith();

// Test overrides. A FileProbe without a value is a file that cannot be opened;
// std::nullopt removes the override.
struct FileProbe {
    std::optional<std::string> text;
};
void override_proc_cpuinfo(std::optional<FileProbe> probe);
void override_soc0_chip_name(std::optional<FileProbe> probe);
void override_cpu_fp16(std::optional<bool> has_fp16);

}  // namespace orvia::platform
