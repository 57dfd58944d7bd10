// Puts the device's files and the SDK property under a test's control and
// gives them back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <orvia_platform/device_files.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>

#include <optional>
#include <string>

namespace srqiv::testing {

// std::nullopt: the file cannot be opened.
inline orvia::platform::FileProbe file(std::optional<std::string> text) {
    return orvia::platform::FileProbe{std::move(text)};
}

// A /proc/cpuinfo text whose "Hardware" line names `chip`.
inline std::string cpuinfo_with(const std::string& chip) {
    return "processor\t: 0\nBogoMIPS\t: 38.40\nFeatures\t: fp asimd fphp asimdhp\n\n"
           "Hardware\t: " + chip + "\nSerial\t\t: 0000000000000000\n";
}

class DeviceProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvia::platform::log_set_echo(false);
        orvia::platform::log_clear();
    }
    void TearDown() override {
        orvia::platform::reset_device_files();
        orvia::platform::reset_properties();
    }
    static void device(std::optional<std::string> cpuinfo, std::optional<std::string> soc0,
                       std::optional<std::string> sdk = std::nullopt) {
        orvia::platform::override_proc_cpuinfo(file(std::move(cpuinfo)));
        orvia::platform::override_soc0_chip_name(file(std::move(soc0)));
        if (sdk)
            orvia::platform::set_property("ro.build.version.sdk", *sdk);
        else
            orvia::platform::unset_property("ro.build.version.sdk");
    }
    static int count_logged(const std::string& text) {
        int n = 0;
        for (const auto& e : orvia::platform::log_captured())
            if (e.tag == "QIVJNI" && e.text == text) ++n;
        return n;
    }
};

}  // namespace srqiv::testing
