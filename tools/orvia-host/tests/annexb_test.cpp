#include "annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvia_host {
namespace {

// A NAL unit with a 4-byte start code: layer, type, then payload bytes.
void nal(std::vector<uint8_t>* s, int type, std::vector<uint8_t> payload = {0x00},
         int layer = 0, bool longStartCode = true) {
    if (longStartCode) s->push_back(0);
    s->insert(s->end(), {0, 0, 1});
    s->push_back(static_cast<uint8_t>(layer));
    s->push_back(static_cast<uint8_t>(type << 3 | 1));
    s->insert(s->end(), payload.begin(), payload.end());
}

// Which NAL types each unit holds.
std::vector<std::vector<int>> typesPerUnit(const std::vector<uint8_t>& s) {
    std::vector<std::vector<int>> out;
    for (const ByteRange& u : splitAccessUnits(s.data(), s.size())) {
        std::vector<int> types;
        for (size_t i = u.offset; i + 4 < u.offset + u.size; ++i)
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(s[i + 4] >> 3);
        out.push_back(types);
    }
    return out;
}

constexpr int TRAIL = 0, IDR = 8, VPS = 14, SPS = 15, PPS = 16, APS = 17, SUFFIX_APS = 18, PH = 19,
              AUD = 20, EOS = 21, PSEI = 23, SSEI = 24;
const std::vector<uint8_t> kSliceWithoutPh = {0x00, 0x11};
const std::vector<uint8_t> kSliceWithPh = {0x80, 0x11};

TEST(AnnexB, PictureHeadersAndParameterSetsOpenUnits) {
    std::vector<uint8_t> s;
    nal(&s, SPS);
    nal(&s, PPS);
    nal(&s, PH);
    nal(&s, IDR, kSliceWithoutPh);
    nal(&s, IDR, kSliceWithoutPh);  // second slice of the same picture
    nal(&s, SSEI);
    nal(&s, SUFFIX_APS);
    nal(&s, PH);
    nal(&s, TRAIL, kSliceWithoutPh);
    nal(&s, PSEI);
    nal(&s, APS);
    nal(&s, PH);
    nal(&s, TRAIL, kSliceWithoutPh, 0, false);
    nal(&s, EOS);
    EXPECT_EQ(typesPerUnit(s), (std::vector<std::vector<int>>{
                                   {SPS, PPS, PH, IDR, IDR, SSEI, SUFFIX_APS},
                                   {PH, TRAIL},
                                   {PSEI, APS, PH, TRAIL, EOS}}));
}

TEST(AnnexB, SlicesCarryingTheirPictureHeaderOpenUnits) {
    std::vector<uint8_t> s;
    nal(&s, IDR, kSliceWithPh);
    nal(&s, TRAIL, kSliceWithPh);
    nal(&s, TRAIL, kSliceWithPh);
    EXPECT_EQ(typesPerUnit(s), (std::vector<std::vector<int>>{{IDR}, {TRAIL}, {TRAIL}}));
}

TEST(AnnexB, DelimitersAlwaysOpenUnitsAndHigherLayersStayInTheUnit) {
    std::vector<uint8_t> s;
    nal(&s, AUD);
    nal(&s, PH);
    nal(&s, IDR, kSliceWithoutPh, 0);
    nal(&s, PH, {0x00}, 1);
    nal(&s, IDR, kSliceWithoutPh, 1);  // the picture of layer 1 in the same unit
    nal(&s, AUD);
    nal(&s, PH);
    nal(&s, TRAIL, kSliceWithoutPh);
    EXPECT_EQ(typesPerUnit(s), (std::vector<std::vector<int>>{{AUD, PH, IDR, PH, IDR},
                                                               {AUD, PH, TRAIL}}));
}

TEST(AnnexB, UnitsCoverTheStreamFromTheFirstStartCode) {
    std::vector<uint8_t> s = {0xde, 0xad};  // garbage before the first start code
    nal(&s, PH);
    nal(&s, TRAIL, kSliceWithoutPh);
    nal(&s, PH);
    nal(&s, TRAIL, kSliceWithoutPh);
    s.push_back(0);  // trailing zero
    std::vector<ByteRange> units = splitAccessUnits(s.data(), s.size());
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].offset, 2u);
    EXPECT_EQ(units[0].offset + units[0].size, units[1].offset);
    EXPECT_EQ(units[1].offset + units[1].size, s.size());
}

TEST(AnnexB, MalformedStreamsNeverReadPastTheEnd) {
    EXPECT_TRUE(splitAccessUnits(nullptr, 0).empty());
    std::vector<uint8_t> none = {1, 2, 3, 4, 5};
    EXPECT_TRUE(splitAccessUnits(none.data(), none.size()).empty());
    for (std::vector<uint8_t> s : {std::vector<uint8_t>{0, 0, 1}, std::vector<uint8_t>{0, 0, 1, 0},
                                   std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1},
                                   std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 1, 0}}) {
        // Each vector is an exact-size heap block: a sanitizer sees any overread.
        std::vector<ByteRange> units = splitAccessUnits(s.data(), s.size());
        ASSERT_EQ(units.size(), 1u);
        EXPECT_LE(units[0].offset + units[0].size, s.size());
    }
}

// The first bytes of files of other kinds against a VVC byte stream's: each
// case by the rule it breaks; real VVC starts (a conformance stream's first
// bytes, a short start code, many leading zeros) pass.
struct StartCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;  // null: may be VVC
};

const char kNoStartCode[] = "it does not start with an Annex B start code (00 00 01)";
const char kNotVvcHeader[] = "its first NAL unit header is not a VVC one";

class VvcStart : public testing::TestWithParam<StartCase> {};

TEST_P(VvcStart, TellsOtherFilesApart) {
    const StartCase& c = GetParam();
    const char* why = notVvcAnnexB(c.bytes.data(), c.bytes.size());
    if (c.why == nullptr) {
        EXPECT_EQ(why, nullptr) << why;
    } else {
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.why);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VvcStart,
    testing::Values(
        // An access-unit delimiter (type 20, TemporalId 0) and a VPS (type 14).
        StartCase{"aud_four_byte_start_code", {0, 0, 0, 1, 0x00, 0xa1, 0x10}, nullptr},
        StartCase{"vps_three_byte_start_code", {0, 0, 1, 0x00, 0x71}, nullptr},
        StartCase{"leading_zero_bytes", {0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x79}, nullptr},
        StartCase{"layer_55", {0, 0, 1, 0x37, 0x79}, nullptr},
        StartCase{"empty", {}, "it is empty"},
        StartCase{"text", {'h', 'e', 'l', 'l', 'o'}, kNoStartCode},
        StartCase{"wav", {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'}, kNoStartCode},
        StartCase{"zeros_only", std::vector<uint8_t>(64, 0), kNoStartCode},
        StartCase{"one_zero_then_one", {0, 1, 0, 0x79}, kNoStartCode},
        StartCase{"junk_before_start_code", {7, 0, 0, 1, 0x00, 0x79}, kNoStartCode},
        StartCase{"zeros_then_two", {0, 0, 0, 2, 0x00, 0x79}, kNoStartCode},
        // H.264 SPS (0x67) and HEVC VPS (0x40 0x01): the bit VVC keeps zero is set.
        StartCase{"h264_sps", {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e}, kNotVvcHeader},
        StartCase{"hevc_vps", {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01}, kNotVvcHeader},
        StartCase{"forbidden_bit", {0, 0, 1, 0x80, 0x79}, kNotVvcHeader},
        StartCase{"temporal_id_plus1_zero", {0, 0, 1, 0x00, 0x78}, kNotVvcHeader},
        StartCase{"layer_56", {0, 0, 1, 0x38, 0x79}, kNotVvcHeader},
        StartCase{"cut_header", {0, 0, 0, 1, 0x00}, "it ends inside its first NAL unit header"}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvia_host
