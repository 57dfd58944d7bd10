/*
 * Creates one random key per test process and publishes it in the environment during static
 * initialisation, so that test_key() and code reading the variable agree. It also writes the
 * temporary container files, aborting when that fails.
 */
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
    // The last argument replaces any value inherited from the caller's environment, which would
    // differ from the returned key.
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

}  // namespace srqiv::testing
