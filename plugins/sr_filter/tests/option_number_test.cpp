// Option values as numbers: the whole text, finite, in any locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "option_number.h"

namespace {

// Feeds texts to parse_option_number, whose result is empty for a refused text and otherwise holds
// the number, compared exactly. A table covers blanks, signs, overflow and trailing text, and a
// second test checks the decimal point under a comma locale.
struct NumberCase {
    const char* text;
    bool ok;
    double value;
};

class OptionNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(OptionNumber, ReadsTheWholeText) {
    const auto result = Orvia::parse_option_number(GetParam().text);
    ASSERT_EQ(result.has_value(), GetParam().ok) << '"' << GetParam().text << '"';
    if (result) {
        EXPECT_EQ(*result, GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OptionNumber,
    ::testing::Values(NumberCase{"25", true, 25.0}, NumberCase{"29.97", true, 29.97},
                      NumberCase{" 2.5 ", true, 2.5}, NumberCase{"+1", true, 1.0},
                      NumberCase{"-1", true, -1.0}, NumberCase{"0", true, 0.0},
                      NumberCase{"1e3", true, 1000.0}, NumberCase{"", false, 0},
                      NumberCase{"  ", false, 0}, NumberCase{"2,5", false, 0},
                      NumberCase{"25fps", false, 0}, NumberCase{"fps", false, 0},
                      NumberCase{"nan", false, 0}, NumberCase{"inf", false, 0},
                      NumberCase{"1e999", false, 0}, NumberCase{"+-1", false, 0},
                      NumberCase{"+", false, 0}, NumberCase{"0x10", false, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(OptionNumberLocale, DecimalPointWhateverTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the text that the returned
    // pointer names.
    const std::string saved = old ? old : "C";
    // A locale with a decimal comma, where present on the machine.
    const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    // An empty result compares unequal to 29.97, so a refusal fails here too.
    EXPECT_EQ(Orvia::parse_option_number("29.97"), 29.97);
    EXPECT_FALSE(Orvia::parse_option_number("29,97").has_value());
    // The locale belongs to the whole process, so later tests would otherwise run with the decimal
    // comma.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!switched) GTEST_LOG_(INFO) << "no de_DE locale here; checked in the C locale";
}

}  // namespace
