// The 16-character key that enciphers model containers. It is a setting, never
// part of the source tree and never logged: the environment variable
// SRQIV_MODEL_KEY when set, else the key built into the library from the
// build's key file (see the container CMakeLists).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace srqiv {

using ModelKey = std::array<uint8_t, 16>;

// The 16 character codes of the key; nullopt when the setting is missing or
// is not exactly 16 characters.
std::optional<ModelKey> model_key();

// Parses a key text: exactly 16 characters, one trailing line break allowed.
std::optional<ModelKey> parse_model_key(const char* text, size_t length);

}  // namespace srqiv
