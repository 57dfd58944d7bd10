// Damaged and crafted containers: every outcome is a refusal or a container,
// never a crash or a read outside the buffers (run under the address sanitizer).
#include <gtest/gtest.h>

#include <random>

#include "srqiv/container_crypto.h"
#include "srqiv/container_writer.h"
#include "srqiv/model_container.h"
#include "test_support.h"

namespace srqiv {
namespace {

using testing::sample_package;
using testing::TempFile;
using testing::test_key;

class MutationTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvia::platform::log_set_echo(false);
        orvia::platform::log_clear();
        _qiv_register_model_(nullptr, 0);
    }
    void TearDown() override { _qiv_register_model_(nullptr, 0); }

    // Loads through the registered image: the loader reads exactly `bytes`.
    static std::shared_ptr<SRModelContainer> load_image(const std::vector<uint8_t>& bytes, int selector,
                                                        bool is_hiai) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        _qiv_register_model_(exact.get(), bytes.size());
        auto container = load_model_container("", selector, is_hiai);
        _qiv_register_model_(nullptr, 0);
        orvia::platform::log_clear();
        return container;
    }
};

TEST_F(MutationTest, EverySingleFlippedByteIsRefused) {
    const std::vector<uint8_t> container =
        seal_model_container(build_model_payload(sample_package()), test_key());
    ASSERT_TRUE(load_image(container, 1, false));
    for (size_t i = 0; i < container.size(); ++i) {
        std::vector<uint8_t> flipped = container;
        flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
        EXPECT_FALSE(load_image(flipped, 1, false)) << "byte " << i;
    }
}

TEST_F(MutationTest, TruncatedAndExtendedContainersAreRefused) {
    const std::vector<uint8_t> container =
        seal_model_container(build_model_payload(sample_package()), test_key());
    for (size_t length = 0; length < container.size(); ++length) {
        std::vector<uint8_t> cut(container.begin(), container.begin() + length);
        EXPECT_FALSE(load_image(cut, 1, false)) << length;
    }
    for (size_t extra : {1, 15, 16, 17, 4096}) {
        std::vector<uint8_t> longer = container;
        longer.resize(container.size() + extra, 0xA5);
        EXPECT_FALSE(load_image(longer, 1, false)) << extra;
    }
}

// Mutations of the deciphered payload, sealed again so that they pass the
// digest and reach the parser: byte flips, random bytes, truncations and
// extensions, also of the model-bytes header.
TEST_F(MutationTest, ResealedPayloadMutationsNeverCrash) {
    const std::vector<uint8_t> payload = build_model_payload(sample_package());
    std::mt19937 random(20261214);
    int accepted = 0, refused = 0;
    auto run = [&](const std::vector<uint8_t>& mutated) {
        // Straight into the parser with an exact-size buffer...
        std::unique_ptr<uint8_t[]> exact(new uint8_t[mutated.size() ? mutated.size() : 1]);
        std::copy(mutated.begin(), mutated.end(), exact.get());
        for (auto [selector, hiai] : {std::pair{1, false}, std::pair{0, true}, std::pair{0, false}}) {
            SRModelContainer out;
            parse_model_container(out, exact.get(), mutated.size(), selector, hiai);
            (out.valid ? accepted : refused)++;
        }
        // ...and through the whole loader.
        load_image(seal_model_container(mutated, test_key()), 0, true);
        orvia::platform::log_clear();
    };

    for (size_t i = 0; i < payload.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> m = payload;
            m[i] ^= mask;
            run(m);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> m = payload;
        switch (random() % 4) {
            case 0:  // a few random bytes anywhere
                for (int n = 1 + random() % 4; n > 0; --n) m[random() % m.size()] = static_cast<uint8_t>(random());
                break;
            case 1:  // a 32-bit value of extremes anywhere
                {
                    static const uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0};
                    size_t at = random() % (m.size() - 3);
                    uint32_t v = extremes[random() % 6];
                    for (int b = 0; b < 4; ++b) m[at + b] = static_cast<uint8_t>(v >> (8 * b));
                }
                break;
            case 2:  // truncated
                m.resize(random() % m.size());
                break;
            default:  // extended with random bytes
                for (int n = 1 + random() % 64; n > 0; --n) m.push_back(static_cast<uint8_t>(random()));
                break;
        }
        run(m);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);  // flips in unread bytes leave a valid package
}

}  // namespace
}  // namespace srqiv
