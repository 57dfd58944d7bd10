/*
 * Exercises parse_model_container on payloads built in memory. Most tests take sample_package(),
 * alter one entry or field, and let the fixture serialise it with build_model_payload and parse
 * it. They then compare the resulting container with the package it came from, or expect a refusal
 * together with its exact log line. Because the captured log is shared by the whole process, it
 * has to be cleared before a parse whose messages are counted. The parameterised tests near the
 * end run the shared field_cases() through the same refusal check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "srqiv/container_writer.h"
#include "srqiv/model_container.h"
#include "test_support.h"

namespace srqiv {
namespace {

using testing::count_logged;
using testing::network_bytes;
using testing::sample_package;

// The parser is expected to return each network with every bit flipped from what the package held.
// The operand of ~ is promoted to int, so the cast keeps just the low eight bits: 0x02 becomes
// 0xFD.
std::vector<uint8_t> complemented(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    for (uint8_t b : bytes) out.push_back(static_cast<uint8_t>(~b));
    return out;
}

class ParseTest : public ::testing::Test {
protected:
    // Lines captured in an earlier test would otherwise add to the counts made in this one.
    void SetUp() override {
        orvia::platform::log_set_echo(false);
        orvia::platform::log_clear();
    }
    // The default arguments pick backends[1] of the sample package, which is why most tests change
    // that entry. The payload buffer is freed on return, so the container has to own whatever a
    // test reads from it afterwards.
    SRModelContainer parse(const PackageContents& contents, int selector = 1, bool is_hiai = false) {
        // An exact-size heap copy, so that a read past the payload shows under ASan.
        std::vector<uint8_t> payload = build_model_payload(contents);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
        std::copy(payload.begin(), payload.end(), exact.get());
        SRModelContainer out;
        parse_model_container(out, exact.get(), payload.size(), selector, is_hiai);
        return out;
    }
    // Parses and expects a refusal with exactly this message.
    void expect_refused(const PackageContents& contents, const std::string& message, int selector = 1,
                        bool is_hiai = false) {
        // A test may expect the same message several times in a row; without clearing, the count
        // below would include earlier refusals.
        orvia::platform::log_clear();
        SRModelContainer out = parse(contents, selector, is_hiai);
        EXPECT_FALSE(out.valid) << message;
        // count_logged compares the whole text, so the expected message must include its trailing
        // newline. A message logged twice fails as well.
        EXPECT_EQ(count_logged(message), 1) << message;
        // A refusal must leave no network bytes behind, even when it comes from a check on another
        // field.
        EXPECT_TRUE(out.main_network.empty());
        EXPECT_TRUE(out.kernel_network.empty());
    }
};

struct Choice {
    int selector;
    bool is_hiai;
    uint8_t seed;  // which entry of the sample package (its networks carry the seed)
};

TEST_F(ParseTest, SelectorAndBackendChooseTheFirstMatchingEntry) {
    const PackageContents contents = sample_package();
    // The sample entries have kinds 4, 3, 5 and 3. Selector 1 takes seed 2 with either back end,
    // and since seed 4 has kind 3 too, this also shows that the earlier entry wins. Selector 0
    // takes kind 4 (seed 1) without HiAI and kind 5 (seed 3) with it.
    for (Choice c : {Choice{1, false, 2}, Choice{1, true, 2}, Choice{0, false, 1}, Choice{0, true, 3}}) {
        SCOPED_TRACE(::testing::Message() << "selector " << c.selector << " hiai " << c.is_hiai);
        // Seeds count from 1 in entry order, so seed 3 is backends[2].
        const BackendContents& want = contents.backends[c.seed - 1];
        SRModelContainer out = parse(contents, c.selector, c.is_hiai);
        ASSERT_TRUE(out.valid);
        EXPECT_EQ(out.spec_name, "hnq");
        EXPECT_EQ(out.main_network, complemented(want.main_network));
        EXPECT_EQ(out.kernel_network, complemented(want.kernel_network));
        EXPECT_EQ(out.has_second_network, *want.kind == 5);
        EXPECT_EQ(out.second_network, complemented(want.second_network));
        EXPECT_EQ(out.channel_count, *want.model_config->four_channel ? 4 : 1);
        // The sample package stores each entry's kind as its pad too, so a pad read from the wrong
        // entry shows up here.
        EXPECT_EQ(out.model_pad, *want.kind);
        EXPECT_EQ(out.kernel_input_scale, 0.25f);
        EXPECT_EQ(out.quant_params, *want.model_config->quant_params);
        EXPECT_EQ(out.dcnn_tensor_name, want.dcnn->tensor_name);
        EXPECT_EQ(out.dcnn_byte_offset, want.dcnn->byte_offset);
        EXPECT_EQ(out.dcnn_element_count, want.dcnn->element_count);
        EXPECT_EQ(out.dcnn_element_kind, 1);
        EXPECT_FALSE(out.watermark);
    }
}

TEST_F(ParseTest, UnknownSelectorMatchesNothing) {
    expect_refused(sample_package(), "Correspond backend is missing\n", 2);
    // expect_refused clears the log before its parse and not after it, so the second line logged
    // by that parse can still be counted.
    EXPECT_EQ(count_logged("no spec: \n"), 1);
    PackageContents no_kind = sample_package();
    // An entry without a kind must not pass for the common one that selector 1 looks for.
    for (auto& b : no_kind.backends) b.kind.reset();
    expect_refused(no_kind, "Correspond backend is missing\n", 1);
}

TEST_F(ParseTest, ConverterVersionAboveOneIsRefused) {
    struct Case {
        const char* version;
        bool accepted;
    };
    // The cases fit a rule that reads the first non-empty part between dots as a whole number and
    // refuses it above 1: "..1.7" gives 1, "02.1" gives 2, ".3" gives 3, and text without digits
    // counts as 0. The twenty nines exceed 64 bits and must still count as too large rather than
    // wrap to a small number.
    for (Case c : {Case{"1.9.3", true}, Case{"", true}, Case{"0.5", true}, Case{"..1.7", true},
                   Case{" -4.2", true}, Case{"abc", true}, Case{"1", true}, Case{"2.0", false},
                   Case{"02.1", false}, Case{".3", false}, Case{"99999999999999999999", false}}) {
        PackageContents contents = sample_package();
        contents.converter_version = c.version;
        orvia::platform::log_clear();
        EXPECT_EQ(parse(contents).valid, c.accepted) << '"' << c.version << '"';
        EXPECT_EQ(count_logged("Model version is not compatible with current SDK.\n"), c.accepted ? 0 : 1);
    }
}

TEST_F(ParseTest, KernelInputScaleIsClampedToTheUnitRange) {
    struct Case {
        std::optional<float> stored;
        float read;
    };
    // An absent scale reads as 0, like a negative one. NaN compares false with both bounds, so
    // this case makes sure that it does not slip through the clamp.
    for (Case c : {Case{-0.5f, 0.0f}, Case{1.7f, 1.0f}, Case{std::nullopt, 0.0f}, Case{0.5f, 0.5f},
                   Case{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                   Case{-std::numeric_limits<float>::infinity(), 0.0f}}) {
        PackageContents contents = sample_package();
        contents.backends[1].model_config->kernel_input_scale = c.stored;
        SRModelContainer out = parse(contents);
        ASSERT_TRUE(out.valid);
        EXPECT_EQ(out.kernel_input_scale, c.read);
    }
}

TEST_F(ParseTest, AbsentConfigFieldsReadTheirDefaults) {
    PackageContents contents = sample_package();
    // Here the records are present with their fields left at the defaults; a record that is absent
    // altogether is refused, as the next test shows. The sample entry had four channels, so the
    // count of 1 below cannot be a leftover.
    contents.backends[1].model_config = ModelConfigContents{};
    contents.backends[1].dcnn = DcnnContents{};
    contents.watermark = true;
    SRModelContainer out = parse(contents);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.channel_count, 1);
    EXPECT_EQ(out.model_pad, 0);
    EXPECT_EQ(out.quant_params, "");
    EXPECT_EQ(out.dcnn_tensor_name, "");
    EXPECT_TRUE(out.watermark);
}

TEST_F(ParseTest, MissingPiecesAreRefusedWithTheirMessages) {
    PackageContents s;

    // Each step starts from a fresh sample, since damage left from the step before could trigger
    // its message instead of the one under test.
    s = sample_package();
    s.converter_version.reset();
    expect_refused(s, "Converter Version Missing\n");

    s = sample_package();
    s.with_runtime_config = false;
    expect_refused(s, "Runtime Config Missing\n");

    s = sample_package();
    s.with_backends = false;
    expect_refused(s, "Backend is missing\n");

    s = sample_package();
    s.backends[1].model_config.reset();
    expect_refused(s, "Model Config Missing\n");

    s = sample_package();
    s.backends[1].dcnn.reset();
    expect_refused(s, "DCNN offset Missing\n");

    s = sample_package();
    // This leaves the field out of the payload. A field that is present but empty gets a different
    // message, "Number of bytes not match".
    s.backends[1].omit_model_bytes = true;
    expect_refused(s, "Model Bytes is missing\n");
}

TEST_F(ParseTest, ModelBytesMustHoldTheHeaderAndEveryPart) {
    // Kind 5: exactly 12 + main + second + kernel bytes parse, one less fails.
    PackageContents contents = sample_package();
    BackendContents& hiai = contents.backends[2];
    std::vector<uint8_t> exact = pack_model_bytes(hiai);
    // The header is three 4-byte lengths. With seed 3 the parts are 43, 19 and 27 bytes, so the
    // total is 12 + 89 = 101.
    ASSERT_EQ(exact.size(), 12 + hiai.main_network.size() + hiai.second_network.size() +
                                hiai.kernel_network.size());
    // Setting the raw bytes leaves the rest of the entry valid, so that only the length check can
    // decide the outcome.
    hiai.raw_model_bytes = exact;
    EXPECT_TRUE(parse(contents, 0, true).valid);
    hiai.raw_model_bytes->pop_back();
    expect_refused(contents, "Number of bytes not match\n", 0, true);

    // Extra bytes after the parts are allowed.
    hiai.raw_model_bytes = exact;
    hiai.raw_model_bytes->push_back(0);
    EXPECT_TRUE(parse(contents, 0, true).valid);

    // Kind 3 reads only two lengths and never has a second network.
    BackendContents& common = contents.backends[1];
    // Two lengths make an 8-byte header, so the entry with seed 2 packs to 8 + 42 + 26 = 76 bytes.
    common.raw_model_bytes = pack_model_bytes(common);
    SRModelContainer out = parse(contents);
    ASSERT_TRUE(out.valid);
    EXPECT_FALSE(out.has_second_network);
    common.raw_model_bytes->pop_back();
    expect_refused(contents, "Number of bytes not match\n");

    // Shorter than the header.
    common.raw_model_bytes = std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0};
    // Seven bytes are one short of the two lengths, so the second length cannot be read whole.
    expect_refused(contents, "Number of bytes not match\n");
    common.raw_model_bytes = std::vector<uint8_t>{};
    expect_refused(contents, "Number of bytes not match\n");
}

TEST_F(ParseTest, LengthsThatWrapIn32BitsAreRefused) {
    // 0xFFFFFFF8 + 8 + 8 wraps to 8 in 32 bits; the vector holds 8 + 8 bytes.
    PackageContents contents = sample_package();
    contents.backends[1].raw_model_bytes =
        std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0x08, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // The lengths are little-endian. A 32-bit total of 8 would look smaller than the 16 bytes
    // present, and the first network would then be taken as 4294967288 bytes long.
    expect_refused(contents, "Number of bytes not match\n");
    // Kind 5 with three lengths summing to 2^32 + 12.
    contents.backends[2].raw_model_bytes = std::vector<uint8_t>{
        0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The lengths are 0xFFFFFFFF, 13 and 0. With the 12-byte header the total is 2^32 + 24, which
    // would wrap to 24, exactly the size of this vector.
    expect_refused(contents, "Number of bytes not match\n", 0, true);
}

TEST_F(ParseTest, EmptyNetworksAreKeptAsEmptyParts) {
    PackageContents contents = sample_package();
    contents.backends[1].main_network.clear();
    contents.backends[1].kernel_network.clear();
    // An empty main network holds no DCNN weights.
    contents.backends[1].dcnn->byte_offset = 0;
    // The sample's range starts at byte 6 and holds 10 elements of 2 bytes, so it would end at
    // byte 26 and be refused against an empty network. Offset 0 with count 0 ends at 0 and fits.
    contents.backends[1].dcnn->element_count = 0;
    SRModelContainer out = parse(contents);
    ASSERT_TRUE(out.valid);
    EXPECT_TRUE(out.main_network.empty());
    EXPECT_TRUE(out.kernel_network.empty());
}

TEST_F(ParseTest, NullOrUnverifiablePayloadIsRefused) {
    SRModelContainer out;
    parse_model_container(out, nullptr, 0, 1, false);
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(count_logged("Input buff error\n"), 1);

    // A root offset pointing past the end.
    orvia::platform::log_clear();
    // Read as little-endian, the first four bytes give 0x7FFFFFF0, far beyond these eight bytes.
    std::vector<uint8_t> bogus = {0xF0, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    parse_model_container(out, bogus.data(), bogus.size(), 1, false);
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(count_logged("Input buff error\n"), 1);

    // A valid payload cut short.
    orvia::platform::log_clear();
    std::vector<uint8_t> payload = build_model_payload(sample_package());
    // The buffer itself is whole; only the size passed in is halved, so the parser has to judge by
    // that size.
    parse_model_container(out, payload.data(), payload.size() / 2, 1, false);
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(count_logged("Input buff error\n"), 1);
}

// Each field the payload cannot back used to load with success; each is
// refused now with the field named.
using testing::FieldCase;

// Inheriting from ParseTest gives every field case the same log reset and the same refusal check.
class FieldCheckTest : public ParseTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldCheckTest, FieldThePayloadCannotBackIsRefused) {
    PackageContents contents = sample_package();
    // The change must go to backends[1], because expect_refused parses with selector 1 by default.
    GetParam().mutate(contents.backends[1]);
    expect_refused(contents, GetParam().message);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, FieldCheckTest, ::testing::ValuesIn(testing::field_cases()),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// The limits themselves load: a range that ends exactly at the network's end,
// a count of 0 at its very end, the widest pad and a plain JSON object.
TEST_F(ParseTest, FieldsAtTheirLimitsLoad) {
    PackageContents contents = sample_package();
    BackendContents& b = contents.backends[1];
    // Elements of kind 1 take 2 bytes, so the range ends at 2 + 2 x 20 = 42, the size of the main
    // network.
    b.dcnn->byte_offset = 2;
    b.dcnn->element_count = 20;
    b.model_config->model_pad = kMaxModelPad;
    // White space around the object is accepted, whereas the stray brace in the
    // quant_with_trailing_bytes case is not.
    b.model_config->quant_params = " {\"inmap_scale\": 0.5} \n";
    SRModelContainer out = parse(contents);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.dcnn_byte_offset, 2);
    EXPECT_EQ(out.model_pad, kMaxModelPad);
    b.dcnn->byte_offset = 42;
    b.dcnn->element_count = 0;
    EXPECT_TRUE(parse(contents).valid);
}

}  // namespace
}  // namespace srqiv
