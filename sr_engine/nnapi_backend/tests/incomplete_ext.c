/* A libSRQIVExt.so with its last entry point missing: binding must stop at
 * QIVModel_get_dcnn_shape and leave the back end unavailable. The functions
 * are never called. */
#include <stddef.h>

#define ENTRY(name) \
    void* name(void) { return NULL; }

ENTRY(QIVDeviceCapability_fetch)
ENTRY(QIVDeviceCapability_set_channel_folding)
ENTRY(QIVModel_create)
ENTRY(QIVModel_resize)
ENTRY(QIVModel_compile)
ENTRY(QIVModel_unsafe_update_initialzer)
ENTRY(QIVModel_free)
ENTRY(QIVModelCompilation_inference_mem)
ENTRY(QIVModelCompilation_free)
ENTRY(QIVModelCompilation_get_in_memory)
ENTRY(QIVModelCompilation_get_out_memory)
ENTRY(QIVModel_get_out_quant)
ENTRY(QIVModel_get_per_channel_support)
