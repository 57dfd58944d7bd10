/*
 * Reads processor and chip facts for code that chooses a branch by device. The two file probes
 * share read_probe, while the half-precision flag goes through the same order with a yes or no
 * value. The overrides are globals under one mutex, which is released before a file is read or
 * cpuinfo is asked.
 */
#include "orvia_platform/device_probe.h"

#include <cpuinfo.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace orvia::platform {
namespace {

std::mutex g_mutex;
// No outer value means no override; an outer value without text stands for a file that cannot be
// opened.
std::optional<FileProbe> g_cpuinfo, g_soc0;
std::optional<bool> g_fp16;

bool read_file(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    // An empty file still counts as read: nothing is copied and the text comes out empty.
    s << in.rdbuf();
    *text = s.str();
    return true;
}

bool read_probe(const std::optional<FileProbe>& override_probe, const char* env,
                const char* device_path, std::string* text) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (override_probe) {
            if (!override_probe->text) return false;
            *text = *override_probe->text;
            return true;
        }
    }
    const char* fixture = std::getenv(env);
    return read_file(fixture && *fixture ? fixture : device_path, text);
}

}  // namespace

bool read_proc_cpuinfo(std::string* text) {
    return read_probe(g_cpuinfo, "ORVIA_PROC_CPUINFO", "/proc/cpuinfo", text);
}

bool read_soc0_chip_name(std::string* text) {
    return read_probe(g_soc0, "ORVIA_SOC0_CHIP_NAME", "/sys/devices/soc0/chip_name", text);
}

bool cpu_has_fp16_arith() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_fp16) return *g_fp16;
    }
    const char* env = std::getenv("ORVIA_CPU_FP16");
    // Only the first character counts, so 0 gives false and 1 gives true.
    if (env && *env) return *env != '0';
    // cpuinfo has to be initialised before it is queried; if that fails, the answer is false.
    if (!cpuinfo_initialize()) return false;
    return cpuinfo_has_arm_neon_fp16_arith();  // false on processors other than Arm
}

void override_proc_cpuinfo(std::optional<FileProbe> probe) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cpuinfo = std::move(probe);
}

void override_soc0_chip_name(std::optional<FileProbe> probe) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_soc0 = std::move(probe);
}

void override_cpu_fp16(std::optional<bool> has_fp16) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fp16 = has_fp16;
}

}  // namespace orvia::platform
