// Writing SR model containers: the payload from network files and a
// configuration, then the seal (padding, AES-128 ECB, SHA-256 digest). Every
// field can be left out, so that tests can write incomplete containers too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "srqiv/model_key.h"

namespace srqiv {

struct DcnnContents {
    std::string tensor_name;
    int32_t byte_offset = 0;
    int32_t element_count = 0;
    uint8_t element_kind = 0;  // 1: half floats, 0: 32-bit floats
};

struct ModelConfigContents {
    std::optional<bool> four_channel;
    std::optional<float> kernel_input_scale;
    std::optional<int32_t> model_pad;
    std::optional<std::string> quant_params;
};

struct BackendContents {
    std::optional<uint8_t> kind;  // 3 common, 4 NNAPI accelerator, 5 HiAI
    std::optional<ModelConfigContents> model_config = ModelConfigContents{};
    std::optional<DcnnContents> dcnn = DcnnContents{};
    // Networks in the engine's model format, as plain bytes; the writer stores
    // them complemented behind the length header. `second_network` is written
    // only for kind 5.
    std::vector<uint8_t> main_network;
    std::vector<uint8_t> second_network;
    std::vector<uint8_t> kernel_network;
    // When set, stored as the model bytes instead of header and networks.
    std::optional<std::vector<uint8_t>> raw_model_bytes;
    bool omit_model_bytes = false;
};

struct PackageContents {
    std::optional<std::string> converter_version = std::string("1.0.0");
    bool with_runtime_config = true;
    bool watermark = false;
    bool with_backends = true;
    std::vector<BackendContents> backends;
};

// The model-bytes vector of one entry: lengths, then the complemented parts.
std::vector<uint8_t> pack_model_bytes(const BackendContents& backend);
// The FlatBuffers payload, before padding and enciphering.
std::vector<uint8_t> build_model_payload(const PackageContents& contents);
// The container: digest, then the payload zero-padded to whole blocks and enciphered.
std::vector<uint8_t> seal_model_container(const std::vector<uint8_t>& payload, const ModelKey& key);

}  // namespace srqiv
