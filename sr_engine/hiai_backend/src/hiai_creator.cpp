// The creator: a Kirin chip with the HiAI toolkit, and a container whose
// networks fit this road.
#include "srqiv/hiai_backend.h"
#include "srqiv/library_latch.h"
#include "srqiv/model_container.h"
#include "srqiv/qiv_log.h"

namespace srqiv {
namespace {

// The DCNN weights the update writes must lie inside the main network.
bool dcnn_fits(const SRModelContainer& c) {
    if (c.dcnn_element_kind != 0 && c.dcnn_element_kind != 1) return true;
    const int64_t bytes = int64_t(c.dcnn_element_count) * (c.dcnn_element_kind == 1 ? 2 : 4);
    return c.dcnn_element_count >= 0 && c.dcnn_byte_offset >= 0 &&
           int64_t(c.dcnn_byte_offset) + bytes <= int64_t(c.main_network.size());
}

}  // namespace

std::shared_ptr<SRBackend> create_hiai_backend(const char* model_path, int selector) {
    if (!hiai_runtime_available()) return nullptr;
    std::shared_ptr<SRModelContainer> container = load_model_container(model_path, selector, true);
    if (!container) return nullptr;
    if (!dcnn_fits(*container)) {
        QIV_LOGE("DCNN element doesn't match\n");
        return nullptr;
    }
    auto backend = std::make_shared<SRHiAIBackend>(std::move(container));
    if (!backend->usable()) return nullptr;
    return backend;
}

}  // namespace srqiv
