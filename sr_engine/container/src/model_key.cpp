#include "srqiv/model_key.h"

#include <cstdlib>
#include <cstring>

namespace srqiv {
namespace {

// Generated at configure time from the build's key file, outside the source tree.
const uint8_t kBuiltInKey[16] = {
#include "srqiv_model_key.inc"
};

}  // namespace

std::optional<ModelKey> parse_model_key(const char* text, size_t length) {
    if (text == nullptr) return std::nullopt;
    if (length == 17 && text[16] == '\n') length = 16;
    if (length != 16) return std::nullopt;
    ModelKey key;
    std::memcpy(key.data(), text, 16);
    return key;
}

std::optional<ModelKey> model_key() {
    if (const char* setting = std::getenv("SRQIV_MODEL_KEY"))
        return parse_model_key(setting, std::strlen(setting));
    ModelKey key;
    std::memcpy(key.data(), kBuiltInKey, 16);
    return key;
}

}  // namespace srqiv
