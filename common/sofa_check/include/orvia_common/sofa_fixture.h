// Test support: rebuilds a damaged SOFA fixture from Debian's KEMAR file and
// a patch written by common/sofa_check/tests/make_bad_sofa.py (a header line
// "base NAME SIZE size SIZE", then lines "offset hex-bytes"). Header-only;
// only tests include it.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvia_test {

// Writes the patched file to `out`; an empty result means success, otherwise
// the text says why the fixture could not be made (a different base file).
inline std::string writeSofaFixture(const std::string& base, const std::string& patch, const std::string& out) {
    std::ifstream in(base, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream p(patch);
    std::string word, name;
    size_t baseSize = 0, size = 0;
    if (!(p >> word >> name >> baseSize >> word >> size)) return "unreadable patch " + patch;
    if (bytes.size() != baseSize)
        return base + " holds " + std::to_string(bytes.size()) + " bytes, the patch was made for " +
               std::to_string(baseSize);
    bytes.resize(size);
    size_t offset = 0;
    std::string hex;
    while (p >> offset >> hex) {
        if (hex.size() % 2 != 0 || offset + hex.size() / 2 > bytes.size()) return "bad patch line in " + patch;
        for (size_t i = 0; i < hex.size() / 2; ++i)
            bytes[offset + i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return o ? std::string() : "cannot write " + out;
}

}  // namespace orvia_test
