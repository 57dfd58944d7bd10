// Writes the container fuzz target's seeds: deciphered payloads.
//
//   srqiv_container_fuzz_seeds <seed dir> <key file> [<container>...]
//
// The payload of each given container (sealed with the key in <key file>,
// as the container writer seals fixtures at build time), the sample package
// of the container tests, and the crafted payloads the parser refuses: every
// field case of the tests, entries of unknown kinds, and model bytes whose
// lengths overrun or wrap.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "crafted_containers.h"
#include "srqiv/container_crypto.h"
#include "srqiv/container_writer.h"
#include "srqiv/model_key.h"

namespace {

using srqiv::PackageContents;

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out.flush());
}

// The payload of a sealed container (with its zero padding), or nothing when
// the digest or the deciphering fails.
bool open_sealed(const std::vector<uint8_t>& container, const srqiv::ModelKey& key, std::vector<uint8_t>* payload) {
    if (container.size() < 32 || (container.size() - 32) % 16 != 0) return false;
    srqiv::Sha256Digest digest;
    if (!srqiv::sha256(container.data() + 32, container.size() - 32, &digest) ||
        !std::equal(digest.begin(), digest.end(), container.begin()))
        return false;
    payload->resize(container.size() - 32);
    return srqiv::aes128_ecb(false, key, container.data() + 32, payload->size(), payload->data());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <seed dir> <key file> [<container>...]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<uint8_t> key_text;
    if (!read_file(argv[2], &key_text)) {
        std::fprintf(stderr, "cannot read the key file %s\n", argv[2]);
        return 1;
    }
    const std::optional<srqiv::ModelKey> key =
        srqiv::parse_model_key(reinterpret_cast<const char*>(key_text.data()), key_text.size());
    if (!key) {
        std::fprintf(stderr, "%s does not hold a 16-character key\n", argv[2]);
        return 1;
    }
    int written = 0;
    auto put = [&](const std::string& name, const std::vector<uint8_t>& payload) {
        if (!write_file(dir + "/" + name + ".bin", payload)) {
            std::fprintf(stderr, "cannot write %s/%s.bin\n", dir.c_str(), name.c_str());
            return false;
        }
        ++written;
        return true;
    };

    for (int i = 3; i < argc; ++i) {
        std::vector<uint8_t> container, payload;
        if (!read_file(argv[i], &container) || !open_sealed(container, *key, &payload)) {
            std::fprintf(stderr, "%s is not a container sealed with the key in %s\n", argv[i], argv[2]);
            return 1;
        }
        if (!put("container_" + std::to_string(i - 2), payload)) return 1;
    }

    if (!put("sample_package", srqiv::build_model_payload(srqiv::testing::sample_package()))) return 1;
    for (const srqiv::testing::FieldCase& c : srqiv::testing::field_cases()) {
        PackageContents contents = srqiv::testing::sample_package();
        c.mutate(contents.backends[1]);
        if (!put(std::string("field_") + c.name, srqiv::build_model_payload(contents))) return 1;
    }

    struct Structural {
        const char* name;
        void (*mutate)(PackageContents&);
    };
    const Structural structural[] = {
        {"unknown_kinds",
         [](PackageContents& p) {
             for (auto& b : p.backends) b.kind = uint8_t(7);
         }},
        {"entries_without_kind",
         [](PackageContents& p) {
             for (auto& b : p.backends) b.kind.reset();
         }},
        // Lengths that sum past the bytes, and ones that wrap in 32 bits.
        {"model_bytes_one_short",
         [](PackageContents& p) {
             p.backends[1].raw_model_bytes = srqiv::pack_model_bytes(p.backends[1]);
             p.backends[1].raw_model_bytes->pop_back();
         }},
        {"model_bytes_lengths_wrap",
         [](PackageContents& p) {
             p.backends[1].raw_model_bytes =
                 std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0x08, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
             p.backends[2].raw_model_bytes = std::vector<uint8_t>{
                 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
         }},
        {"converter_version_two", [](PackageContents& p) { p.converter_version = "2.0"; }},
        {"no_runtime_config", [](PackageContents& p) { p.with_runtime_config = false; }},
        {"entry_without_config_or_dcnn",
         [](PackageContents& p) {
             p.backends[1].model_config.reset();
             p.backends[0].dcnn.reset();
         }},
    };
    for (const Structural& s : structural) {
        PackageContents contents = srqiv::testing::sample_package();
        s.mutate(contents);
        if (!put(std::string("crafted_") + s.name, srqiv::build_model_payload(contents))) return 1;
    }
    std::printf("%d container fuzz seeds in %s\n", written, dir.c_str());
    return 0;
}
