#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "orvia_test/temp_files.h"
#include "test_support.h"

namespace srqiv::testing {
namespace {

ModelKey make_key() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device random;
    ModelKey key;
    for (uint8_t& c : key) c = static_cast<uint8_t>(alphabet[random() % 64]);
    std::string text(key.begin(), key.end());
    setenv("SRQIV_MODEL_KEY", text.c_str(), 1);
    return key;
}

// Set before main, while the process has one thread.
const ModelKey g_key = make_key();

}  // namespace

const ModelKey& test_key() { return g_key; }

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
    path_ = orvia_test::writeTempFile("srqiv_container_", bytes.data(), bytes.size());
    if (path_.empty()) {
        std::perror(("cannot write a container in " + orvia_test::tempDir()).c_str());
        std::abort();
    }
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

std::vector<uint8_t> network_bytes(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

PackageContents sample_package() {
    PackageContents contents;
    contents.converter_version = "1.2.0";
    auto entry = [](uint8_t kind, uint8_t seed, bool four_channel) {
        BackendContents b;
        b.kind = kind;
        b.model_config = ModelConfigContents{four_channel, 0.25f, kind, "{\"kind\":" + std::to_string(kind) + "}"};
        // A range inside the main network (40 + seed bytes): 20 + 3 x seed bytes.
        b.dcnn = DcnnContents{"dcnn_" + std::to_string(seed), 4 + seed, 8 + seed, 1};
        b.main_network = network_bytes(40 + seed, seed);
        b.kernel_network = network_bytes(24 + seed, static_cast<uint8_t>(seed + 100));
        if (kind == 5) b.second_network = network_bytes(16 + seed, static_cast<uint8_t>(seed + 200));
        return b;
    };
    contents.backends = {entry(4, 1, false), entry(3, 2, true), entry(5, 3, true), entry(3, 4, false)};
    return contents;
}

}  // namespace srqiv::testing
