/*
 * Feeds made-up cpuinfo, soc0 and SDK property values to the device probes and checks what they
 * report. Each test starts with device(), which sets all three sources together, so an omitted SDK
 * argument means an unset property, not the host's own. The early tests pin down the raw readers;
 * the later ones check the Kirin test and the NNAPI choice, which depend on the same texts.
 * TearDown resets the files and properties after each test.
 */
#include <orvia_platform/properties.h>

#include <ostream>
#include <string>

#include "probe_fixture.h"
#include "srqiv/device_detection.h"

namespace srqiv {
namespace {

using testing::cpuinfo_with;
using testing::DeviceProbeTest;

class CpuinfoReaderTest : public DeviceProbeTest {};

// cpuinfo_with already supplies one Hardware line, so the appended one is a second; a reader that
// kept the last match would return "later line".
TEST_F(CpuinfoReaderTest, TakesTheTrimmedTextAfterTheFirstColonOfTheFirstHardwareLine) {
    device(cpuinfo_with("Qualcomm Technologies, Inc SM8250") + "Hardware\t: later line\n", "");
    EXPECT_EQ(read_cpuinfo_hardware(), "Qualcomm Technologies, Inc SM8250");
}

TEST_F(CpuinfoReaderTest, StopsAtTheSecondColon) {
    device("Hardware : Kirin 990 5G : extra\n", "");
    EXPECT_EQ(read_cpuinfo_hardware(), "Kirin 990 5G");
}

TEST_F(CpuinfoReaderTest, AnyLineContainingHardwareCountsEvenWithoutAColon) {
    // The second line has the word but no colon, and it still ends the search: the result is empty
    // and the MT6877 line below is not used.
    device("model name: x\nSomething Hardware without colon\nHardware: MT6877\n", "");
    EXPECT_EQ(read_cpuinfo_hardware(), "");
}

TEST_F(CpuinfoReaderTest, NoHardwareLineOrNoFileGivesEmpty) {
    device("processor : 0\nFeatures : fp\n", "");
    EXPECT_EQ(read_cpuinfo_hardware(), "");
    device(std::nullopt, std::nullopt);
    EXPECT_EQ(read_cpuinfo_hardware(), "");
    EXPECT_EQ(read_soc_chip_name(), "");
}

TEST_F(CpuinfoReaderTest, SocChipNameIsReadUnchanged) {
    device("", "SM_LAHAINA\n");
    // The newline stays, unlike in the trimmed cpuinfo text, so code comparing this name must
    // allow for it.
    EXPECT_EQ(read_soc_chip_name(), "SM_LAHAINA\n");
}

TEST_F(CpuinfoReaderTest, SdkLevelNeedsAPositiveDecimalValue) {
    struct Case {
        std::optional<std::string> value;
        int level;
    };
    // A leading blank is skipped and parsing ends at the first non-digit, so "29abc" gives 29.
    // Negative, non-numeric, empty and unset values all give 0, so callers cannot tell them apart.
    for (const Case& c : {Case{"30", 30}, Case{" 26", 26}, Case{"29abc", 29}, Case{"0", 0},
                          Case{"-31", 0}, Case{"abc", 0}, Case{"", 0}, Case{std::nullopt, 0}}) {
        device("", "", c.value);
        EXPECT_EQ(read_sdk_level(), c.level) << (c.value ? *c.value : "(unset)");
    }
}

// Half-precision arithmetic needs both the scalar ("fphp") and the vector
// ("asimdhp") capability on the processor's "Features" line.
struct Fp16Case {
    const char* name;
    std::optional<std::string> cpuinfo;  // nullopt: unreadable
    bool fp16;
};

std::ostream& operator<<(std::ostream& os, const Fp16Case& c) { return os << c.name; }

class Fp16Flag : public DeviceProbeTest, public ::testing::WithParamInterface<Fp16Case> {};

TEST_P(Fp16Flag, ComesFromTheFeaturesLine) {
    device(GetParam().cpuinfo, "");
    EXPECT_EQ(read_cpu_fp16_arith(), GetParam().fp16);
}

// Both words must match whole and on the right line: fphpx does not count as fphp, and asimdhp
// still counts with a newline directly after it. The names become test name suffixes, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cpuinfo, Fp16Flag,
    ::testing::Values(
        Fp16Case{"Both", cpuinfo_with("MT6877"), true},
        Fp16Case{"LastWordsOfTheLine", "processor\t: 0\nFeatures\t: fp asimd fphp asimdhp\n", true},
        Fp16Case{"ScalarOnly", "Features\t: fp asimd fphp cpuid\n", false},
        Fp16Case{"VectorOnly", "Features\t: fp asimd asimdhp cpuid\n", false},
        Fp16Case{"PrefixIsNotTheWord", "Features\t: fp asimd fphpx asimdhpx\n", false},
        Fp16Case{"OnlyTheFeaturesLineCounts", "flags\t\t: fphp asimdhp\nFeatures\t: fp asimd\n", false},
        Fp16Case{"NoFeaturesLine", "processor\t: 0\nHardware\t: MT6877\n", false},
        Fp16Case{"Unreadable", std::nullopt, false}),
    [](const ::testing::TestParamInfo<Fp16Case>& info) { return std::string(info.param.name); });

TEST_F(CpuinfoReaderTest, KirinIsRecognisedFromTheCpuinfoTextOnly) {
    device(cpuinfo_with("Kirin 990 5G"), "");
    EXPECT_TRUE(is_kirin_soc());
    device(cpuinfo_with("Qualcomm SM8250"), "");
    EXPECT_FALSE(is_kirin_soc());
    // The Kirin name now stands in soc0 alone, which must not be enough.
    device("", "Kirin 990\n");
    EXPECT_FALSE(is_kirin_soc());
}

// One device, and the NNAPI devices it is given (kernel device null: none).
struct NnapiCase {
    const char* name;
    std::optional<std::string> cpuinfo_chip;  // nullopt: no Hardware line
    std::optional<std::string> soc0;          // nullopt: unreadable
    std::optional<std::string> sdk;
    const char* kernel_device;
    const char* main_device;
    int folding;
};

std::ostream& operator<<(std::ostream& os, const NnapiCase& c) { return os << c.name; }

class NnapiDeviceChoice : public DeviceProbeTest, public ::testing::WithParamInterface<NnapiCase> {};

TEST_P(NnapiDeviceChoice, FollowsTheChipFamily) {
    const NnapiCase& c = GetParam();
    // A null chip gives a readable cpuinfo without a Hardware line, which is the case that lets
    // soc0 decide.
    device(c.cpuinfo_chip ? cpuinfo_with(*c.cpuinfo_chip) : "processor : 0\n", c.soc0, c.sdk);
    // Marker values that no row expects, so a refusal that still wrote to an output is caught.
    const char* kernel = "untouched";
    const char* main = "untouched";
    int folding = -7;
    bool chosen = select_nnapi_devices(&kernel, &main, &folding);
    if (!c.kernel_device) {
        EXPECT_FALSE(chosen);
        EXPECT_STREQ(kernel, "untouched");
        EXPECT_STREQ(main, "untouched");
        EXPECT_EQ(folding, -7);
        return;
    }
    ASSERT_TRUE(chosen);
    EXPECT_STREQ(kernel, c.kernel_device);
    EXPECT_STREQ(main, c.main_device);
    EXPECT_EQ(folding, c.folding);
}

// SDK 30 gives MediaTek mtk-mdla while 29 gives neuron-ann; an unset or negative level lands with
// 29, as it reads as 0. SM_LAHAINA in soc0 selects the Qualcomm pair only while cpuinfo names no
// chip, whereas MT6877 there selects nothing.
INSTANTIATE_TEST_SUITE_P(
    Chips, NnapiDeviceChoice,
    ::testing::Values(
        NnapiCase{"QualcommByCpuinfo", "Qualcomm Technologies, Inc SM8250", "", "30", "qti-gpu", "qti-dsp", 2},
        NnapiCase{"QualcommWithoutCostRow", "Snapdragon 8cx", "", "30", "qti-gpu", "qti-dsp", 2},
        NnapiCase{"QualcommBySoc0Name", std::nullopt, "SM_LAHAINA\n", "30", "qti-gpu", "qti-dsp", 2},
        // A cpuinfo chip text that is not Qualcomm keeps soc0 out of it.
        NnapiCase{"Soc0IgnoredWhenCpuinfoNamesAChip", "Unknown X1", "SM_LAHAINA\n", "30", nullptr, nullptr, 0},
        NnapiCase{"MediaTekOnSdk30", "MT6877V/ZA", "", "30", "mtk-mdla", "mtk-mdla", 1},
        NnapiCase{"MediaTekOnSdk29", "MT6877V/ZA", "", "29", "neuron-ann", "neuron-ann", 1},
        NnapiCase{"MediaTekWithUnreadableSdk", "MT6893", "", std::nullopt, "neuron-ann", "neuron-ann", 1},
        NnapiCase{"MediaTekWithNegativeSdk", "MT6893", "", "-5", "neuron-ann", "neuron-ann", 1},
        NnapiCase{"MediaTekOnlyThroughCpuinfo", std::nullopt, "MT6877\n", "30", nullptr, nullptr, 0},
        NnapiCase{"KirinHasNoNnapiDevices", "Kirin 990 5G", "", "30", nullptr, nullptr, 0},
        NnapiCase{"UnknownChip", "Exynos 2100", "", "30", nullptr, nullptr, 0},
        NnapiCase{"NothingReadable", std::nullopt, std::nullopt, "30", nullptr, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace srqiv
