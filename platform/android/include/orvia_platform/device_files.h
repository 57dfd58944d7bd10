// The device's own files as the libraries open them. Every process that links
// this library has the C library's opens (fopen, open and their 64-bit names)
// wrapped: a device file that this machine lacks, or has with other contents,
// is answered, in this order, by a test override; a fixture file named by the
// environment; the real path.
//   /proc/cpuinfo                ORVIA_PROC_CPUINFO   (path of a file)
//   /sys/devices/soc0/chip_name  ORVIA_SOC0_CHIP_NAME (path of a file)
// The libraries themselves open the device paths as they would on a phone.
#pragma once

#include <optional>
#include <string>

namespace orvia::platform {

// A file's contents; without a value the file cannot be opened.
struct FileProbe {
    std::optional<std::string> text;
};

// What opening `device_path` gives from now on; std::nullopt removes the
// override. Any absolute path can be overridden.
void override_device_file(const std::string& device_path, std::optional<FileProbe> probe);
void reset_device_files();

inline void override_proc_cpuinfo(std::optional<FileProbe> probe) {
    override_device_file("/proc/cpuinfo", std::move(probe));
}
inline void override_soc0_chip_name(std::optional<FileProbe> probe) {
    override_device_file("/sys/devices/soc0/chip_name", std::move(probe));
}

}  // namespace orvia::platform
