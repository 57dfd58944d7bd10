/*
 * Checks where the device probes take their answers from: an override set in the process, then an
 * environment variable, then the machine itself. For the file probes the variable holds the path
 * of a fixture, while the half-precision flag is read from its variable directly. Overrides and
 * variables last for the whole process, so the test fixture drops them after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "orvia_platform/device_probe.h"

namespace op = orvia::platform;

namespace {

class DeviceProbe : public ::testing::Test {
protected:
    void TearDown() override {
        op::override_proc_cpuinfo(std::nullopt);
        op::override_soc0_chip_name(std::nullopt);
        op::override_cpu_fp16(std::nullopt);
        unsetenv("ORVIA_PROC_CPUINFO");
        unsetenv("ORVIA_SOC0_CHIP_NAME");
        unsetenv("ORVIA_CPU_FP16");
    }
    std::string write_fixture(const std::string& name, const std::string& text) {
        std::string path = ::testing::TempDir() + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a probe opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

}  // namespace

TEST_F(DeviceProbe, FixtureFilesReplaceTheDeviceFilesUnchanged) {
    const std::string cpuinfo =
        "processor\t: 0\nBogoMIPS\t: 38.40\nHardware\t: Qualcomm Technologies, Inc SM8250\n";
    setenv("ORVIA_PROC_CPUINFO", write_fixture("cpuinfo", cpuinfo).c_str(), 1);
    setenv("ORVIA_SOC0_CHIP_NAME", write_fixture("chip_name", "SM_LAHAINA\n").c_str(), 1);
    std::string text;
    ASSERT_TRUE(op::read_proc_cpuinfo(&text));
    EXPECT_EQ(text, cpuinfo);
    ASSERT_TRUE(op::read_soc0_chip_name(&text));
    EXPECT_EQ(text, "SM_LAHAINA\n");  // the line break is part of the file
}

TEST_F(DeviceProbe, MissingFixtureReadsAsAnUnopenableFile) {
    setenv("ORVIA_SOC0_CHIP_NAME", "/nonexistent/chip_name", 1);
    std::string text = "untouched";
    EXPECT_FALSE(op::read_soc0_chip_name(&text));
    // An empty FileProbe is itself an override and stands for a file that cannot be opened;
    // nullopt would remove the override instead and let the machine's own file be read.
    op::override_proc_cpuinfo(op::FileProbe{});
    EXPECT_FALSE(op::read_proc_cpuinfo(&text));
}

TEST_F(DeviceProbe, OverrideWinsOverEnvironment) {
    // Nothing can be read from this path, so a successful read must have come from the override.
    setenv("ORVIA_PROC_CPUINFO", "/nonexistent", 1);
    op::override_proc_cpuinfo(op::FileProbe{"Hardware\t: MT6877\n"});
    std::string text;
    ASSERT_TRUE(op::read_proc_cpuinfo(&text));
    EXPECT_EQ(text, "Hardware\t: MT6877\n");
}

TEST_F(DeviceProbe, RealSourcesOfThisMachine) {
    std::string text;
    EXPECT_TRUE(op::read_proc_cpuinfo(&text));  // Linux always has /proc/cpuinfo
    EXPECT_NE(text.find("processor"), std::string::npos);
#if !defined(__aarch64__)
    EXPECT_FALSE(op::cpu_has_fp16_arith());  // no Arm half-precision arithmetic here
#endif
}

TEST_F(DeviceProbe, HalfPrecisionFlagFromEnvironmentOrOverride) {
    setenv("ORVIA_CPU_FP16", "1", 1);
    EXPECT_TRUE(op::cpu_has_fp16_arith());
    setenv("ORVIA_CPU_FP16", "0", 1);
    EXPECT_FALSE(op::cpu_has_fp16_arith());
    // The variable still says 0 here, so a true answer shows that the override is consulted first.
    op::override_cpu_fp16(true);
    EXPECT_TRUE(op::cpu_has_fp16_arith());
}
