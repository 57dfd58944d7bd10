/*
 * Exercises loading end to end: packages are built and sealed with the container writer, then
 * loaded from a temporary file or from the registered image. Failures are told apart by the
 * captured log, since the loader returns a null pointer for all of them. The log, the registered
 * image and the key variable are shared by the whole process, so the fixture resets them around
 * the tests. A last group checks key parsing alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "srqiv/container_crypto.h"
#include "srqiv/container_writer.h"
#include "srqiv/model_container.h"
#include "test_support.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace srqiv {
namespace {

using testing::count_logged;
using testing::sample_package;
using testing::TempFile;
using testing::test_key;

std::vector<uint8_t> sample_container(const ModelKey& key = test_key()) {
    return seal_model_container(build_model_payload(sample_package()), key);
}

// Replaces the digest so that it matches the (changed) rest.
void redigest(std::vector<uint8_t>& container) {
    Sha256Digest digest;
    // A fatal assertion leaves only this helper, not the test that called it; the test then goes
    // on with the old digest.
    ASSERT_TRUE(sha256(container.data() + 32, container.size() - 32, &digest));
    std::copy(digest.begin(), digest.end(), container.begin());
}

class LoadTest : public ::testing::Test {
protected:
    // The tests count log lines exactly, so lines from an earlier test must be gone.
    void SetUp() override {
        orvia::platform::log_set_echo(false);
        orvia::platform::log_clear();
        _qiv_register_model_(nullptr, 0);
    }
    // A failed assertion can end a test before it withdraws its image, leaving a pointer to a
    // destroyed vector. The key is put back because some tests change or unset the variable, and
    // later ones seal with test_key.
    void TearDown() override {
        _qiv_register_model_(nullptr, 0);
        std::string key(test_key().begin(), test_key().end());
        setenv("SRQIV_MODEL_KEY", key.c_str(), 1);
    }
};

TEST_F(LoadTest, ContainerFileLoadsTheChosenEntry) {
    TempFile file(sample_container());
    // Selector 0 with is_hiai picks the entry of kind 5, the kind that carries a second network.
    auto container = load_model_container(file.path(), 0, true);
    ASSERT_TRUE(container);
    EXPECT_TRUE(container->valid);
    EXPECT_TRUE(container->has_second_network);
    EXPECT_EQ(container->dcnn_tensor_name, "dcnn_3");
    EXPECT_TRUE(orvia::platform::log_captured().empty());
}

TEST_F(LoadTest, UnopenablePathFallsBackToTheRegisteredImage) {
    for (const char* path : {"", "/nonexistent/model.kbm"}) {
        orvia::platform::log_clear();
        _qiv_register_model_(nullptr, 0);
        // With nothing registered, both the failed file and the missing image are logged.
        EXPECT_FALSE(load_model_container(path, 1, false));
        EXPECT_EQ(count_logged("Model file path is missing, try to load local model.\n"), 1);
        EXPECT_EQ(count_logged("No model registered before.\n"), 1);

        const std::vector<uint8_t> image = sample_container();
        _qiv_register_model_(image.data(), image.size());
        // Equal addresses show that registration keeps the caller's pointer and makes no copy.
        EXPECT_EQ(registered_model_image().data, image.data());
        EXPECT_EQ(registered_model_image().length, image.size());
        orvia::platform::log_clear();
        auto container = load_model_container(path, 1, false);
        ASSERT_TRUE(container);
        EXPECT_EQ(container->dcnn_tensor_name, "dcnn_2");
        auto log = orvia::platform::log_captured();
        // Exactly two lines: the unreadable path is logged as an error (6), the use of the image
        // as information (4).
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].priority, 6);
        EXPECT_EQ(log[0].text, "Model file path is missing, try to load local model.\n");
        EXPECT_EQ(log[1].priority, 4);
        EXPECT_EQ(log[1].text, "Load registered model.\n");
        // A null path is refused before fopen and takes the same fallback.
        EXPECT_TRUE(load_model_container(nullptr, 1, false));
        _qiv_register_model_(nullptr, 0);  // the image goes out of scope
    }
    EXPECT_FALSE(load_model_container(nullptr, 1, false));
}

TEST_F(LoadTest, RegisteredImageThatDoesNotParseSaysSo) {
    PackageContents contents = sample_package();
    // Major version 7 is refused because the parser accepts only versions below 2. Digest and key
    // are right, so the failure comes from the parser.
    contents.converter_version = "7";
    const std::vector<uint8_t> image = seal_model_container(build_model_payload(contents), test_key());
    _qiv_register_model_(image.data(), image.size());
    EXPECT_FALSE(load_model_container("", 1, false));
    EXPECT_EQ(count_logged("Fail to load registered model.\n"), 1);
    // The same bytes from a file fail without that line.
    orvia::platform::log_clear();
    TempFile file(image);
    EXPECT_FALSE(load_model_container(file.path(), 1, false));
    EXPECT_EQ(count_logged("Model version is not compatible with current SDK.\n"), 1);
    EXPECT_EQ(count_logged("Fail to load registered model.\n"), 0);
}

TEST_F(LoadTest, DamagedBytesAreCaughtByTheDigest) {
    std::vector<uint8_t> container = sample_container();
    // One changed bit is enough: the stored digest no longer matches, and the load stops before
    // deciphering.
    container[container.size() / 2] ^= 0x01;
    TempFile flipped(container);
    EXPECT_FALSE(load_model_container(flipped.path(), 1, false));
    EXPECT_EQ(count_logged("model bytes be damaged\n"), 1);

    // All are shorter than the 32-byte digest. Length 0 is a file that reads successfully, so it
    // is reported as damaged and does not lead to the registered image.
    for (size_t length : {0, 1, 31}) {
        orvia::platform::log_clear();
        TempFile short_file(std::vector<uint8_t>(container.begin(), container.begin() + length));
        EXPECT_FALSE(load_model_container(short_file.path(), 1, false)) << length;
        EXPECT_EQ(count_logged("model bytes be damaged\n"), 1) << length;
    }
}

TEST_F(LoadTest, LengthAfterTheDigestMustBeWholeBlocks) {
    std::vector<uint8_t> container = sample_container();
    container.push_back(0);
    // Without a fresh digest the load would stop at the digest check and never reach the
    // block-length check. The extra byte leaves a remainder of 1 after division by 16.
    redigest(container);
    TempFile file(container);
    EXPECT_FALSE(load_model_container(file.path(), 1, false));
    EXPECT_EQ(count_logged("Wrong file length\n"), 1);
    EXPECT_EQ(count_logged("model bytes be damaged\n"), 0);
}

TEST_F(LoadTest, DigestOfNothingGivesAnEmptyPayload) {
    // 32 bytes are a digest with nothing after it. Once it matches, zero blocks are deciphered
    // successfully, and it is the parser that refuses the empty payload.
    std::vector<uint8_t> container(32);
    redigest(container);
    TempFile file(container);
    EXPECT_FALSE(load_model_container(file.path(), 1, false));
    EXPECT_EQ(count_logged("Input buff error\n"), 1);
}

TEST_F(LoadTest, AnotherKeyYieldsNoContainer) {
    ModelKey other = test_key();
    // Changes one bit of the key. The digest still matches, as it covers the enciphered bytes, so
    // the error comes from the FlatBuffers verifier on the garbled payload.
    other[0] ^= 0x20;
    TempFile file(sample_container(other));
    EXPECT_FALSE(load_model_container(file.path(), 1, false));
    EXPECT_EQ(count_logged("Input buff error\n"), 1);
}

TEST_F(LoadTest, KeySettingMustBeSixteenCharacters) {
    TempFile file(sample_container());
    // The longer texts have 15 and 17 characters; the 17th is not a line break, so it is not
    // dropped. A variable that is set but malformed is an error and does not bring in the built-in
    // key.
    for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0"}) {
        orvia::platform::log_clear();
        setenv("SRQIV_MODEL_KEY", bad, 1);
        EXPECT_FALSE(load_model_container(file.path(), 1, false)) << bad;
        EXPECT_EQ(count_logged("Model key setting is invalid.\n"), 1);
        // No captured line may contain the key text.
        for (const auto& e : orvia::platform::log_captured()) {
            std::string key(test_key().begin(), test_key().end());
            EXPECT_EQ(e.text.find(key), std::string::npos);
        }
    }
}

TEST_F(LoadTest, WithoutTheSettingTheBuiltInKeyIsUsed) {
    const std::string text = orvia_test::readFileText(orvia_test::buildPath(SRQIV_BUILD_KEY_FILE));
    ASSERT_FALSE(text.empty()) << "the build's key file is missing";
    // Uses the same parser as the setting, so the key file may end in one line break.
    std::optional<ModelKey> built_in = parse_model_key(text.data(), text.size());
    ASSERT_TRUE(built_in);
    // If the two keys were equal, the refusal expected at the end could not happen.
    ASSERT_NE(*built_in, test_key());

    // Removed, not just changed: the built-in key is used only when getenv finds no variable.
    unsetenv("SRQIV_MODEL_KEY");
    TempFile file(sample_container(*built_in));
    EXPECT_TRUE(load_model_container(file.path(), 1, false));
    // The counterpart: a container sealed with test_key no longer opens, so the earlier setting
    // has no lasting effect.
    TempFile test_keyed(sample_container());
    EXPECT_FALSE(load_model_container(test_keyed.path(), 1, false));
}

TEST(ModelKey, ParsesSixteenCharactersWithOneOptionalLineBreak) {
    EXPECT_TRUE(parse_model_key("0123456789abcdef", 16));
    EXPECT_TRUE(parse_model_key("0123456789abcdef\n", 17));
    // Just one line break is dropped, and only as the 17th character, so 18 characters fail even
    // though both extras are breaks.
    EXPECT_FALSE(parse_model_key("0123456789abcdef\n\n", 18));
    EXPECT_FALSE(parse_model_key("0123456789abcdefX", 17));
    EXPECT_FALSE(parse_model_key("0123456789abcde", 15));
    // Null is refused before the text is read, whatever length is claimed.
    EXPECT_FALSE(parse_model_key(nullptr, 16));
    auto key = parse_model_key("ABCDEFGHIJKLMNOP", 16);
    ASSERT_TRUE(key);
    // The key bytes are the character codes themselves, in order; the text is not read as
    // hexadecimal digits.
    EXPECT_EQ((*key)[0], 'A');
    EXPECT_EQ((*key)[15], 'P');
}

}  // namespace
}  // namespace srqiv
