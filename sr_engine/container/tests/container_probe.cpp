// Loads containers with the engine's loader:
//   srqiv_container_probe <selector> <hiai: 0|1> <path>...
// One path: prints what the container holds, or "refused: " and the log
// lines. Several paths: one line per path, "<path>: loaded" or
// "<path>: refused: <first log line>".
// Exit status 0 when every container loaded, 1 when one was refused, 2 on usage errors.
#include <orvia_platform/log_capture.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "srqiv/model_container.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <selector> <hiai: 0|1> <container>...\n", argv[0]);
        return 2;
    }
    orvia::platform::log_set_echo(false);
    const int selector = std::atoi(argv[1]);
    const bool hiai = std::atoi(argv[2]) != 0;
    if (argc > 4) {
        int status = 0;
        for (int i = 3; i < argc; ++i) {
            orvia::platform::log_clear();
            if (srqiv::load_model_container(argv[i], selector, hiai)) {
                std::printf("%s: loaded\n", argv[i]);
                continue;
            }
            auto log = orvia::platform::log_captured();
            std::printf("%s: refused: %s", argv[i], log.empty() ? "\n" : log.front().text.c_str());
            status = 1;
        }
        return status;
    }
    auto c = srqiv::load_model_container(argv[3], selector, hiai);
    if (!c) {
        for (const auto& e : orvia::platform::log_captured()) std::printf("refused: %s", e.text.c_str());
        return 1;
    }
    std::printf("spec_name=%s\n", c->spec_name.c_str());
    std::printf("channel_count=%d\n", c->channel_count);
    std::printf("kernel_input_scale=%g\n", c->kernel_input_scale);
    std::printf("model_pad=%d\n", c->model_pad);
    std::printf("quant_params=%s\n", c->quant_params.c_str());
    std::printf("watermark=%d\n", c->watermark ? 1 : 0);
    std::printf("dcnn=%s %d %d %d\n", c->dcnn_tensor_name.c_str(), c->dcnn_byte_offset,
                c->dcnn_element_count, c->dcnn_element_kind);
    std::printf("main=%s\n", hex(c->main_network).c_str());
    if (c->has_second_network) std::printf("second=%s\n", hex(c->second_network).c_str());
    std::printf("kernel=%s\n", hex(c->kernel_network).c_str());
    return 0;
}
