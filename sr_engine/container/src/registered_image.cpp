/*
 * Holds one process-wide model image as a pointer and length under a mutex; the bytes are not
 * copied, so they must outlive their registration.
 */
#include <mutex>

#include "srqiv/model_container.h"

namespace srqiv {
namespace {

std::mutex g_image_mutex;
ModelImage g_image;

}  // namespace

ModelImage registered_model_image() {
    std::lock_guard<std::mutex> lock(g_image_mutex);
    return g_image;
}

}  // namespace srqiv

extern "C" void _qiv_register_model_(const void* image, size_t length) {
    std::lock_guard<std::mutex> lock(srqiv::g_image_mutex);
    srqiv::g_image = srqiv::ModelImage{static_cast<const uint8_t*>(image), length};
}
