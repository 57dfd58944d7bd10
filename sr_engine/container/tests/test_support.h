// Shared by the container tests: the run-time key of this test process,
// temporary files, a sample package and log checks.
#pragma once

#include <orvia_platform/log_capture.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crafted_containers.h"
#include "srqiv/container_writer.h"
#include "srqiv/model_key.h"

namespace srqiv::testing {

// A random key, set as SRQIV_MODEL_KEY before main runs.
const ModelKey& test_key();

// A file that removes itself.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

inline int count_logged(const std::string& text) {
    int n = 0;
    for (const auto& e : orvia::platform::log_captured())
        if (e.tag == "QIVJNI" && e.text == text) ++n;
    return n;
}

}  // namespace srqiv::testing
