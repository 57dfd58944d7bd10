// The two primitives of the container format, over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "srqiv/model_key.h"

namespace srqiv {

using Sha256Digest = std::array<uint8_t, 32>;

bool sha256(const uint8_t* data, size_t length, Sha256Digest* digest);

// AES-128 in ECB mode over whole 16-byte blocks, block i of `in` to block i
// of `out`; `length` must be a multiple of 16.
bool aes128_ecb(bool encrypt, const ModelKey& key, const uint8_t* in, size_t length, uint8_t* out);

}  // namespace srqiv
