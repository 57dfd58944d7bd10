// The SR model container: a SHA-256 digest of the rest, then an AES-128 (ECB)
// enciphered FlatBuffers payload with the model configuration and the network
// bytes of several back ends. Containers come from a file or from the image
// the model container library registers when it is loaded; either way they are
// untrusted input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
// Registers an in-memory container image used when a model path cannot be
// opened. The image is not copied; the caller keeps it mapped.
__attribute__((visibility("default"))) void _qiv_register_model_(const void* image, size_t length);
}

namespace srqiv {

// Selectors of the back-end entry (init_instance's last argument).
constexpr int kSelectCommonEntry = 1;
constexpr int kSelectBackendEntry = 0;

// The widest border a model may ask its input to be padded with: the back
// ends pad every frame by it, and the networks' own reach is a few pixels.
constexpr int32_t kMaxModelPad = 64;

struct SRModelContainer {
    virtual ~SRModelContainer() = default;

    // Network parts exactly as stored (every byte complemented). The second
    // network exists only in entries of kind 5.
    std::vector<uint8_t> main_network;
    std::vector<uint8_t> second_network;
    bool has_second_network = false;
    std::vector<uint8_t> kernel_network;

    bool valid = false;
    int32_t channel_count = 1;  // 4 or 1
    float kernel_input_scale = 0.0f;  // in [0, 1]
    int32_t model_pad = 0;
    std::string quant_params;
    bool watermark = false;
    std::string spec_name;  // "hnq" once an entry matched
    std::string dcnn_tensor_name;
    int32_t dcnn_byte_offset = 0;
    int32_t dcnn_element_count = 0;
    uint8_t dcnn_element_kind = 0;
};

// The registered image (null, 0 when none).
struct ModelImage {
    const uint8_t* data = nullptr;
    size_t length = 0;
};
ModelImage registered_model_image();

// Reads, verifies, deciphers and parses the container at `path`, or the
// registered image when the path cannot be opened. Null on any failure.
std::shared_ptr<SRModelContainer> load_model_container(const char* path, int selector, bool is_hiai);

// Parses a deciphered payload of `length` bytes into `out` and sets `valid`.
void parse_model_container(SRModelContainer& out, const uint8_t* payload, size_t length,
                           int selector, bool is_hiai);

}  // namespace srqiv
