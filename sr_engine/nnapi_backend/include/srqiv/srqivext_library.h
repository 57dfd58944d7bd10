// libSRQIVExt bound at run time: libSRQIV does not link against it but opens
// "libSRQIVExt.so" by name on first use and looks its fourteen entry points up.
#pragma once

#include <srqiv_ext/srqiv_ext.h>

namespace srqiv {

struct SRQIVExtApi {
    decltype(&QIVDeviceCapability_fetch) capability_fetch;
    decltype(&QIVDeviceCapability_set_channel_folding) set_channel_folding;
    decltype(&QIVModel_create) model_create;
    decltype(&QIVModel_resize) model_resize;
    decltype(&QIVModel_compile) model_compile;
    decltype(&QIVModel_unsafe_update_initialzer) update_initializer;
    decltype(&QIVModel_free) model_free;
    decltype(&QIVModelCompilation_inference_mem) inference_mem;
    decltype(&QIVModelCompilation_free) compilation_free;
    decltype(&QIVModelCompilation_get_in_memory) get_in_memory;
    decltype(&QIVModelCompilation_get_out_memory) get_out_memory;
    decltype(&QIVModel_get_out_quant) get_out_quant;
    decltype(&QIVModel_get_per_channel_support) get_per_channel_support;
    decltype(&QIVModel_get_dcnn_shape) get_dcnn_shape;
};

// Opens the library and binds the functions, once per process; the outcome is
// kept and never retried, and the library is never closed. A missing library
// logs "Fail to load libSRQIVExt.so\n", the first missing function
// "Fail to link func:%s\n".
bool load_srqivext_library();

// The bound functions; null unless load_srqivext_library succeeded.
const SRQIVExtApi* srqivext_api();

}  // namespace srqiv
