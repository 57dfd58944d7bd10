/*
 * Checks the chip cost in three steps: which chip and cost a described device yields, how a cost
 * and frame size compare with the budget, and that the process-wide answer is settled once. The
 * first and last feed device texts through the probe fixture, while the middle one calls
 * chip_too_slow with plain numbers.
 */
#include <ostream>
#include <string>

#include "probe_fixture.h"
#include "srqiv/device_detection.h"

namespace srqiv {
namespace {

using testing::cpuinfo_with;
using testing::DeviceProbeTest;

struct CostCase {
    const char* name;
    std::optional<std::string> cpuinfo_chip;  // nullopt: no Hardware line
    std::optional<std::string> soc0;
    const char* chip;
    float cost;
};

// Googletest prints parameters through this operator, so a failing case shows its name rather than
// raw bytes.
std::ostream& operator<<(std::ostream& os, const CostCase& c) { return os << c.name; }

class ChipCostOfDevice : public DeviceProbeTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(ChipCostOfDevice, NamesTheChipAndItsCost) {
    const CostCase& c = GetParam();
    device(c.cpuinfo_chip ? cpuinfo_with(*c.cpuinfo_chip) : "processor : 0\n", c.soc0);
    ChipCost found = determine_chip_cost();
    EXPECT_EQ(found.chip, c.chip);
    EXPECT_EQ(found.cost, c.cost);
    // A cost of 0 can only mean a missing row, since every row of the table is positive; that must
    // log exactly one line.
    EXPECT_EQ(count_logged("Can't find cpu cost information.\n"), c.cost == 0.0f ? 1 : 0);
}

// Where two names match, list order decides: "Qualcomm SM7250 768G" yields SM7250 at 35, not 768G
// at 25.
INSTANTIATE_TEST_SUITE_P(
    Chips, ChipCostOfDevice,
    ::testing::Values(
        CostCase{"QualcommSM8250", "Qualcomm Technologies, Inc SM8250", "", "SM8250", 25.0f},
        CostCase{"QualcommSM8450", "Qualcomm Technologies, Inc SM8450", "", "SM8450", 10.0f},
        CostCase{"Snapdragon768G", "Qualcomm SM7250 768G", "", "SM7250", 35.0f},
        CostCase{"MediaTek", "MT6891Z/CZA", "", "MT6891", 20.0f},
        CostCase{"MediaTekWithoutRow", "MT6893", "", "MT6893", 0.0f},
        // "990 5G" contains the earlier entry "990".
        CostCase{"Kirin990In5G", "Kirin 990 5G", "", "990", 25.0f},
        CostCase{"Kirin985", "Hisilicon Kirin 985", "", "985", 45.0f},
        CostCase{"Kirin9000", "Kirin 9000", "", "9000", 25.0f},
        CostCase{"EightCxHasNoRow", "Snapdragon 8cx", "", "8cx", 0.0f},
        CostCase{"UnknownCpuinfoChipKeepsItsText", "Exynos 2100", "SM8250\n", "Exynos 2100", 0.0f},
        CostCase{"Soc0Lahaina", std::nullopt, "SM_LAHAINA\n", "SM_LAHAINA", 10.0f},
        // Several soc0 entries contained: the last in table order wins.
        CostCase{"Soc0LastEntryWins", std::nullopt, "SDM855 SM8250\n", "SM8250", 25.0f},
        CostCase{"Soc0Unknown", std::nullopt, "SM9999\n", "", 0.0f},
        CostCase{"NothingReadable", std::nullopt, std::nullopt, "", 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
    float cost;
    int width, height;
    bool too_slow;
};

class ChipTooSlow : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChipTooSlow, ComparesTheScaledCostWithTheFrameBudget) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(chip_too_slow(c.cost, c.width, c.height), c.too_slow)
        << c.cost << " " << c.width << "x" << c.height;
}

// The scaled cost is cost * pixels / 518400 and must exceed 33. For 25 at 1280 x 720 that is 25 *
// 921600 / 518400, about 44.4. At 16384 x 16384 a cost of 0.09 would scale to about 46.6, but
// costs below 0.1 are never too slow; 0.1 gives about 51.8 and is.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChipTooSlow,
    ::testing::Values(SizeCase{25.0f, 1280, 720, true},   // about 44.4
                      SizeCase{25.0f, 960, 540, false},   // 25
                      SizeCase{45.0f, 960, 540, true},    // 45
                      SizeCase{33.0f, 960, 540, false},   // exactly the budget is still in time
                      SizeCase{35.0f, 960, 540, true},
                      SizeCase{10.0f, 1920, 1080, true},  // 40
                      SizeCase{11.0f, 1280, 720, false},  // about 19.6
                      SizeCase{0.0f, 7680, 4320, false},  // no cost row: never too slow
                      SizeCase{0.09f, 16384, 16384, false},
                      SizeCase{0.1f, 16384, 16384, true},
                      // The pixel count wraps like a 32-bit product: 65536 x 65536 is 0.
                      SizeCase{45.0f, 65536, 65536, false}));

// The chip of the process is settled by the first call and never read again.
TEST_F(DeviceProbeTest, ProcessChipCostIsDeterminedOnce) {
    // This chip has no row, so the stored cost is 0 and even the largest frame passes.
    // lookup_chip_cost must not have run earlier in this process, or its stored cost would come
    // from another device.
    device(cpuinfo_with("Snapdragon 8cx"), "");
    EXPECT_FALSE(lookup_chip_cost(7680, 4320));
    // A fresh reading would give cost 45, which is over 33 at 960 x 540; the false below shows
    // that the first cost is still used.
    device(cpuinfo_with("Hisilicon Kirin 985"), "");
    EXPECT_FALSE(lookup_chip_cost(960, 540));
    EXPECT_EQ(count_logged("Can't find cpu cost information.\n"), 1);
}

}  // namespace
}  // namespace srqiv
