/*
 * Pins how OrviaJSONItem reads option text: which texts count as valid, and how the typed getters
 * convert a value or fall back to the caller's default. The parameterized tests parse the same
 * kOptions text for each row and look up one key, so a new conversion case needs a row and perhaps
 * an entry in that text.
 */
#include <orvia_host/OrviaJSONItem.h>

#include <gtest/gtest.h>

namespace {

TEST(OrviaJSONItem, ValidOnlyForAJsonObject) {
    EXPECT_TRUE(OrviaJSONItem("{}").isValid());
    EXPECT_TRUE(OrviaJSONItem(" {\"a\": 1}\n").isValid());
    // Arrays, numbers and strings are valid JSON but are refused because the top level must be an
    // object. The last text shows that nothing may follow the object.
    for (const char* bad : {"", "not json", "[1,2]", "42", "\"text\"", "{\"a\":", "{} trailing"})
        EXPECT_FALSE(OrviaJSONItem(bad).isValid()) << bad;
}

TEST(OrviaJSONItem, InvalidTextAnswersDefaults) {
    OrviaJSONItem json("not json");
    EXPECT_FALSE(json.hasItem("a"));
    EXPECT_EQ(json.getString("a", "d"), "d");
    EXPECT_EQ(json.getInt("a", 7), 7);
    EXPECT_EQ(json.getDouble("a", 1.5), 1.5);
    EXPECT_TRUE(json.getBool("a", true));
}

const char* kOptions = R"({
  "modelPath": "/data/hrtf.sofa", "yaw": 30, "pitch": "-12.5", "roll": 0.25,
  "enable": true, "off": false, "n": null, "big": 1e20, "words": "twelve",
  "list": [1, 2], "obj": {"k": "v"}, "Key": 1, "empty": ""
})";

struct StringCase {
    const char* key;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the key in place of the struct's
// raw bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.key; }

template <typename Case>
std::string keyName(const testing::TestParamInfo<Case>& info) {
    // The index keeps test names unique even if a key appears twice; the second string row becomes
    // yaw_1.
    return std::string(info.param.key) + "_" + std::to_string(info.index);
}

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, GetStringGivesTextsAndJsonOfOtherValues) {
    OrviaJSONItem json(kOptions);
    ASSERT_TRUE(json.isValid());
    // The default stands in only for a missing key. A null that is present gives "null", and an
    // empty text stays empty.
    EXPECT_EQ(json.getString(GetParam().key, "<default>"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, JsonString,
                         testing::Values(StringCase{"modelPath", "/data/hrtf.sofa"},
                                         StringCase{"yaw", "30"}, StringCase{"pitch", "-12.5"},
                                         StringCase{"roll", "0.25"}, StringCase{"enable", "true"},
                                         StringCase{"n", "null"}, StringCase{"list", "[1,2]"},
                                         StringCase{"obj", "{\"k\":\"v\"}"},
                                         StringCase{"empty", ""},
                                         StringCase{"missing", "<default>"},
                                         StringCase{"key", "<default>"}),
                         keyName<StringCase>);

struct NumberCase {
    const char* key;
    int asInt;
    double asDouble;
    bool asBool;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.key; }

class JsonNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumber, TypedGettersConvertOrFallBack) {
    OrviaJSONItem json(kOptions);
    const NumberCase& c = GetParam();
    // The default of -99 tells a fallback from a value that really converted to 0.
    EXPECT_EQ(json.getInt(c.key, -99), c.asInt);
    EXPECT_DOUBLE_EQ(json.getDouble(c.key, -99.0), c.asDouble);
    // The default here is true, so words, n, list and missing show the fallback, while off shows a
    // real conversion.
    EXPECT_EQ(json.getBool(c.key, true), c.asBool);
}

// Integers are cut toward zero (-12.5 gives -12) and clamped to the int range (1e20 gives
// 2147483647). The bool does not go through the integer: 0.25 is 0 as an int but still true.
INSTANTIATE_TEST_SUITE_P(Values, JsonNumber,
                         testing::Values(NumberCase{"yaw", 30, 30.0, true},
                                         NumberCase{"pitch", -12, -12.5, true},
                                         NumberCase{"roll", 0, 0.25, true},
                                         NumberCase{"enable", 1, 1.0, true},
                                         NumberCase{"off", 0, 0.0, false},
                                         NumberCase{"big", 2147483647, 1e20, true},
                                         NumberCase{"words", -99, -99.0, true},
                                         NumberCase{"n", -99, -99.0, true},
                                         NumberCase{"list", -99, -99.0, true},
                                         NumberCase{"missing", -99, -99.0, true}),
                         keyName<NumberCase>);

TEST(OrviaJSONItem, HasItemIsCaseSensitiveAndTopLevelOnly) {
    OrviaJSONItem json(kOptions);
    EXPECT_TRUE(json.hasItem("Key"));
    EXPECT_FALSE(json.hasItem("KEY"));
    EXPECT_TRUE(json.hasItem("n"));
    // The key k exists only inside obj.
    EXPECT_FALSE(json.hasItem("k"));
}

}  // namespace
