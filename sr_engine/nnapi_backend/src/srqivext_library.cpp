/*
 * Opens libSRQIVExt.so at run time and fills a table with its functions. The first call to either
 * public function does the loading under a once flag, and later calls read the stored result. The
 * table is published only when every symbol was found, so callers get a full table or none.
 */
#include "srqiv/srqivext_library.h"

#include <dlfcn.h>

#include <mutex>

#include "srqiv/qiv_log.h"

namespace srqiv {
namespace {

SRQIVExtApi g_api;
bool g_bound = false;
std::once_flag g_once;

template <typename Fn>
bool bind(void* library, const char* name, Fn* slot) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        QIV_LOGE("Fail to link func:%s\n", name);
        return false;
    }
    *slot = reinterpret_cast<Fn>(symbol);
    return true;
}

// The library handle is never closed, because the bound function pointers are valid only while the
// library stays loaded.
void bind_library() {
    void* library = dlopen("libSRQIVExt.so", RTLD_LAZY);
    if (library == nullptr) {
        QIV_LOGE("Fail to load libSRQIVExt.so\n");
        return;
    }
    // Symbols go into a local table first, and the && chain stops at the first missing name, so
    // that one alone is logged.
    SRQIVExtApi api{};
    g_bound = bind(library, "QIVDeviceCapability_fetch", &api.capability_fetch) &&
              bind(library, "QIVDeviceCapability_set_channel_folding", &api.set_channel_folding) &&
              bind(library, "QIVModel_create", &api.model_create) &&
              bind(library, "QIVModel_resize", &api.model_resize) &&
              bind(library, "QIVModel_compile", &api.model_compile) &&
              bind(library, "QIVModel_unsafe_update_initialzer", &api.update_initializer) &&
              bind(library, "QIVModel_free", &api.model_free) &&
              bind(library, "QIVModelCompilation_inference_mem", &api.inference_mem) &&
              bind(library, "QIVModelCompilation_free", &api.compilation_free) &&
              bind(library, "QIVModelCompilation_get_in_memory", &api.get_in_memory) &&
              bind(library, "QIVModelCompilation_get_out_memory", &api.get_out_memory) &&
              bind(library, "QIVModel_get_out_quant", &api.get_out_quant) &&
              bind(library, "QIVModel_get_per_channel_support", &api.get_per_channel_support) &&
              bind(library, "QIVModel_get_dcnn_shape", &api.get_dcnn_shape);
    if (g_bound) g_api = api;
}

}  // namespace

// A failure is remembered too: once loading has failed, later calls return false without trying
// again.
bool load_srqivext_library() {
    std::call_once(g_once, bind_library);
    return g_bound;
}

const SRQIVExtApi* srqivext_api() { return load_srqivext_library() ? &g_api : nullptr; }

}  // namespace srqiv
