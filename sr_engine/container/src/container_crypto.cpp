/*
 * Wraps OpenSSL's EVP interface for the container code: a SHA-256 digest and AES-128 in ECB mode,
 * both reporting failure through a bool.
 */
#include "srqiv/container_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace srqiv {

bool sha256(const uint8_t* data, size_t length, Sha256Digest* digest) {
    unsigned int written = 0;
    return EVP_Digest(data, length, digest->data(), &written, EVP_sha256(), nullptr) == 1 &&
           written == digest->size();
}

bool aes128_ecb(bool encrypt, const ModelKey& key, const uint8_t* in, size_t length, uint8_t* out) {
    if (length % 16 != 0) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                  encrypt ? 1 : 0) != 1)
        return false;
    // Set after the init call and before any data. With padding on, deciphering would hold back
    // the last block, so written would fall short of piece, and enciphering would add an extra
    // block.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP counts in int; feed large inputs in pieces of whole blocks.
    const size_t max_piece = (static_cast<size_t>(std::numeric_limits<int>::max()) / 16) * 16;
    // A length of 0 skips the loop and still succeeds.
    for (size_t done = 0; done < length;) {
        size_t piece = std::min(length - done, max_piece);
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(written) != piece)
            return false;
        done += piece;
    }
    uint8_t tail_block[16];
    int tail = 0;
    // With whole blocks and no padding nothing is left over, so tail must be 0.
    return EVP_CipherFinal_ex(ctx.get(), tail_block, &tail) == 1 && tail == 0;
}

}  // namespace srqiv
