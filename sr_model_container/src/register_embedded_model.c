/* Hands the embedded model image to libSRQIV when the loader maps this library. */
#include <stddef.h>

extern const unsigned char _binary_model_kbm_start[];
extern const unsigned char _binary_model_kbm_end[];

void _qiv_register_model_(const void* image, size_t length);

__attribute__((constructor)) static void register_embedded_model(void) {
    _qiv_register_model_(_binary_model_kbm_start,
                         (size_t)(_binary_model_kbm_end - _binary_model_kbm_start));
}
