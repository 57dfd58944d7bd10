// libFuzzer target over the SR model container: the input is a deciphered
// payload. It is parsed for each back-end request as an exact-size copy (a
// read past the payload shows under ASan), then sealed with the model key
// and loaded whole through the registered-image road (digest, deciphering,
// the padded payload's parse). A payload that parses must give a container
// whose every field the back ends can use, the loader must agree with the
// parser, and a refusal must say why.
#include <android/log.h>
#include <orvia_platform/log_capture.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "srqiv/container_writer.h"
#include "srqiv/model_container.h"
#include "srqiv/model_key.h"

namespace {

struct Request {
    int selector;
    bool is_hiai;
};
constexpr Request kRequests[] = {{srqiv::kSelectCommonEntry, false},
                                 {srqiv::kSelectBackendEntry, false},
                                 {srqiv::kSelectBackendEntry, true}};

// What a loaded container promises the back ends.
bool sound(const srqiv::SRModelContainer& c) {
    if (c.channel_count != 1 && c.channel_count != 4) return false;
    if (c.model_pad < 0 || c.model_pad > srqiv::kMaxModelPad) return false;
    if (!(c.kernel_input_scale >= 0.0f && c.kernel_input_scale <= 1.0f)) return false;
    if (c.dcnn_element_kind > 1 || c.dcnn_byte_offset < 0 || c.dcnn_element_count < 0) return false;
    const int64_t end = int64_t(c.dcnn_byte_offset) + int64_t(c.dcnn_element_count) * (c.dcnn_element_kind ? 2 : 4);
    if (end > int64_t(c.main_network.size())) return false;
    if (!c.has_second_network && !c.second_network.empty()) return false;
    return c.spec_name == "hnq";
}

bool refusal_logged() {
    for (const auto& e : orvia::platform::log_captured())
        if (e.priority >= ANDROID_LOG_ERROR) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvia::platform::log_set_echo(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    srqiv::SRModelContainer parsed[3];
    for (int r = 0; r < 3; ++r) {
        orvia::platform::log_clear();
        srqiv::parse_model_container(parsed[r], size ? exact.get() : nullptr, size, kRequests[r].selector,
                                     kRequests[r].is_hiai);
        if (parsed[r].valid ? !sound(parsed[r]) : !refusal_logged()) __builtin_trap();
    }

    // The whole loader on the sealed payload. Zero padding to whole blocks
    // never turns a payload that parses into one that does not.
    const std::optional<srqiv::ModelKey> key = srqiv::model_key();
    if (!key) __builtin_trap();
    const std::vector<uint8_t> sealed = srqiv::seal_model_container(std::vector<uint8_t>(data, data + size), *key);
    _qiv_register_model_(sealed.data(), sealed.size());
    for (int r = 0; r < 3; ++r) {
        orvia::platform::log_clear();
        std::shared_ptr<srqiv::SRModelContainer> loaded =
            srqiv::load_model_container(nullptr, kRequests[r].selector, kRequests[r].is_hiai);
        if (loaded == nullptr) {
            if (parsed[r].valid || !refusal_logged()) __builtin_trap();
            continue;
        }
        if (!sound(*loaded)) __builtin_trap();
        if (parsed[r].valid && (loaded->main_network != parsed[r].main_network ||
                                loaded->second_network != parsed[r].second_network ||
                                loaded->kernel_network != parsed[r].kernel_network ||
                                loaded->dcnn_byte_offset != parsed[r].dcnn_byte_offset ||
                                loaded->dcnn_element_count != parsed[r].dcnn_element_count ||
                                loaded->quant_params != parsed[r].quant_params))
            __builtin_trap();
    }
    _qiv_register_model_(nullptr, 0);
    orvia::platform::log_clear();
    return 0;
}
