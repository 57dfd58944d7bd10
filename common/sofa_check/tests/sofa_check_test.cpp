// The SOFA check against damaged copies of the KEMAR file: every case names
// the value it refused, and the undamaged edits and the file itself pass.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <mysofa.h>

#include "orvia_common/sofa_check.h"
#include "orvia_common/sofa_fixture.h"

namespace {

// `patch` names the .sofapatch file, the rebuilt file and the test's suffix, so it may hold only
// letters, digits and underscores. `said` is compared whole.
struct Case {
    const char* patch;
    const char* said;  // empty: accepted
};

class SofaCheck : public ::testing::TestWithParam<Case> {};

TEST_P(SofaCheck, RefusesNonFiniteOrHugeNumbersByName) {
    const Case& c = GetParam();
    const std::string path = ::testing::TempDir() + "/" + c.patch + ".sofa";
    // Fatal, because without the rebuilt file there is nothing to test; the helper's text then
    // shows the reason.
    ASSERT_EQ(orvia_test::writeSofaFixture(SOFA_BASE, std::string(SOFA_PATCHES) + "/" + c.patch + ".sofapatch",
                                           path),
              "");
    // The fixture is what it claims: libmysofa reads it, and the damaged
    // value sits where the generator put it.
    int err = 0;
    std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)> h(mysofa_load(path.c_str(), &err), mysofa_free);
    ASSERT_NE(h, nullptr) << err;
    // Sample 5 of measurement 3, receiver 0, laid out as the check reads it: with R = 2 and N =
    // 512 this is index 3077, and 3077 / 512 = 6, 6 / 2 = 3, 6 % 2 = 0.
    const float ir = h->DataIR.values[(3 * h->R + 0) * h->N + 5];
    const float azimuth = h->SourcePosition.values[2 * 3 + 0];
    const std::string name = c.patch;
    // A name without a branch here goes on with its damaged value unverified, so a new patch needs
    // its own branch.
    if (name == "ir_nan") {
        EXPECT_TRUE(std::isnan(ir));
    } else if (name == "ir_inf") {
        EXPECT_TRUE(std::isinf(ir));
    } else if (name == "ir_huge") {
        EXPECT_EQ(ir, 1e30f);
    } else if (name == "ir_silent") {
        // Altered, but finite and within the bound, so the check must accept it.
        EXPECT_EQ(ir, 0.5f);
    } else if (name == "position_nan") {
        EXPECT_TRUE(std::isnan(azimuth));
    }
    EXPECT_EQ(orvia::sofaFileFault(path), c.said);
}

// The value and the bound are printed with %g, hence 1e+30 and 1e+06 in the expected text.
INSTANTIATE_TEST_SUITE_P(
    Damaged, SofaCheck,
    ::testing::Values(Case{"ir_nan", "Data.IR value 5 of measurement 3, receiver 0 is NaN"},
                      Case{"ir_inf", "Data.IR value 5 of measurement 3, receiver 0 is infinite"},
                      Case{"ir_huge", "Data.IR value 5 of measurement 3, receiver 0 is huge (1e+30; a response "
                                      "sample beyond 1e+06 is no measurement)"},
                      Case{"position_nan", "SourcePosition value 0 of measurement 2 is NaN"},
                      Case{"ir_silent", ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.patch); });

TEST(SofaCheckFile, TheDebianFileIsAcceptedAndOtherFilesNamed) {
    EXPECT_EQ(orvia::sofaFileFault(SOFA_BASE), "");
    // Any non-empty answer will do, since the wording depends on the error libmysofa returns.
    EXPECT_NE(orvia::sofaFileFault("/nonexistent/x.sofa"), "");
    const std::string text = ::testing::TempDir() + "/text.sofa";
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not an HRTF\n", f);
    std::fclose(f);
    EXPECT_NE(orvia::sofaFileFault(text).find("not a SOFA file libmysofa can read"), std::string::npos);
}

}  // namespace
