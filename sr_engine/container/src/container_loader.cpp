/*
 * Turns a model file, or the registered image when the file cannot be read, into a parsed
 * container. The bytes pass a digest check, a block-length check and AES deciphering before the
 * parser sees them; a failed step logs a line and ends the load. A file that was read but fails
 * one of these steps does not fall back to the registered image.
 */
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "srqiv/container_crypto.h"
#include "srqiv/model_container.h"
#include "srqiv/model_key.h"
#include "srqiv/qiv_log.h"

namespace srqiv {
namespace {

constexpr size_t kDigestLength = 32;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool read_whole_file(const char* path, std::vector<uint8_t>* bytes) {
    if (path == nullptr) return false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return false;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    bytes->resize(static_cast<size_t>(size));
    // An empty file counts as read, and open_container then refuses it as shorter than a digest. A
    // short read returns false, which sends the caller to the registered image.
    return std::fread(bytes->data(), 1, bytes->size(), file.get()) == bytes->size();
}

// Digest check and deciphering; the payload keeps the padding of the last block.
bool open_container(const uint8_t* bytes, size_t length, std::vector<uint8_t>* payload) {
    Sha256Digest digest;
    // The first 32 bytes are the digest of the enciphered bytes after them. The length test comes
    // first because the subtraction would wrap for fewer than 32 bytes.
    if (length < kDigestLength || !sha256(bytes + kDigestLength, length - kDigestLength, &digest) ||
        CRYPTO_memcmp(digest.data(), bytes, kDigestLength) != 0) {
        QIV_LOGE("model bytes be damaged\n");
        return false;
    }
    const size_t enciphered = length - kDigestLength;
    if (enciphered % 16 != 0) {
        QIV_LOGE("Wrong file length\n");
        return false;
    }
    // The digest does not depend on the key, so a wrong key is not noticed here; it yields a
    // garbled payload that is left for the parser to refuse.
    std::optional<ModelKey> key = model_key();
    if (!key) {
        QIV_LOGE("Model key setting is invalid.\n");
        return false;
    }
    payload->resize(enciphered);
    if (!aes128_ecb(false, *key, bytes + kDigestLength, enciphered, payload->data())) {
        QIV_LOGE("Model decryption failed.\n");
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<SRModelContainer> load_model_container(const char* path, int selector, bool is_hiai) {
    std::vector<uint8_t> file_bytes;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    bool from_image = false;
    if (read_whole_file(path, &file_bytes)) {
        bytes = file_bytes.data();
        length = file_bytes.size();
    } else {
        QIV_LOGE("Model file path is missing, try to load local model.\n");
        ModelImage image = registered_model_image();
        if (image.data == nullptr) {
            QIV_LOGE("No model registered before.\n");
            return nullptr;
        }
        QIV_LOGI("Load registered model.\n");
        // Not copied: the registered bytes must stay alive until open_container has deciphered
        // them into payload.
        bytes = image.data;
        length = image.length;
        from_image = true;
    }

    std::vector<uint8_t> payload;
    if (!open_container(bytes, length, &payload)) return nullptr;

    auto container = std::make_shared<SRModelContainer>();
    // The parser copies networks and strings into the container, so payload may be freed on
    // return.
    parse_model_container(*container, payload.data(), payload.size(), selector, is_hiai);
    if (!container->valid) {
        if (from_image) QIV_LOGE("Fail to load registered model.\n");
        return nullptr;
    }
    return container;
}

}  // namespace srqiv
