/*
 * Turns what the device says about itself in /proc/cpuinfo, sysfs and the system properties into
 * plain values. The readers go back to their source on each call and report an unreadable one as
 * false, 0 or an empty string. Only the half-precision flag is kept: it is computed during static
 * initialisation, and cpu_has_fp16 returns that copy.
 */
#include <sys/system_properties.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "srqiv/chip_tables.h"
#include "srqiv/device_detection.h"

namespace srqiv {
namespace {

// The whole file as the device gives it; false when it cannot be opened.
bool read_device_file(const char* path, std::string* text) {
    // Read in chunks to the end, since files under /proc do not report their real size beforehand.
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    text->clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    std::fclose(file);
    return true;
}

std::string trim(const std::string& s) {
    size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

// Copied once at load, like the processor description it comes from.
const bool g_cpu_has_fp16 = read_cpu_fp16_arith();

}  // namespace

bool cpu_has_fp16() { return g_cpu_has_fp16; }

bool read_cpu_fp16_arith() {
    std::string text;
    if (!read_device_file("/proc/cpuinfo", &text)) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        // The trimmed key must equal "Features", so the tab before the colon does not matter.
        if (colon == std::string::npos || trim(line.substr(0, colon)) != "Features") continue;
        bool scalar = false, vector = false;
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        while (words >> word) {
            scalar = scalar || word == "fphp";
            vector = vector || word == "asimdhp";
        }
        // The first "Features" line decides; those of further processors are not looked at.
        return scalar && vector;
    }
    return false;
}

int read_sdk_level() {
    char value[PROP_VALUE_MAX] = {};
    if (__system_property_get("ro.build.version.sdk", value) <= 0) return 0;
    long level = std::strtol(value, nullptr, 10);
    // The upper bound also catches overflow, where strtol returns LONG_MAX. "30" gives 30, "abc"
    // gives 0.
    return level > 0 && level <= 1000000 ? static_cast<int>(level) : 0;
}

std::string read_cpuinfo_hardware() {
    std::string text;
    if (!read_device_file("/proc/cpuinfo", &text)) return "";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Hardware") == std::string::npos) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return "";
        // The text ends at a second colon: in "Hardware: A: B" the colons are at 8 and 11, so two
        // characters are taken and trimmed to "A".
        size_t next = line.find(':', colon + 1);
        size_t length = next == std::string::npos ? std::string::npos : next - colon - 1;
        return trim(line.substr(colon + 1, length));
    }
    return "";
}

// A trailing newline is kept, which does not disturb the substring searches made on this text.
std::string read_soc_chip_name() {
    std::string text;
    if (!read_device_file("/sys/devices/soc0/chip_name", &text)) return "";
    return text;
}

bool is_kirin_soc() { return first_contained(kirin_chips, read_cpuinfo_hardware()) != nullptr; }

}  // namespace srqiv
