// The creator: device choice, binding, capabilities and the container.
#include <algorithm>
#include <cstdint>

#include "srqiv/device_detection.h"
#include "srqiv/model_container.h"
#include "srqiv/qiv_log.h"
#include "srqiv/srqivext_backend.h"

namespace srqiv {

// Passes no replacement table, so the back end runs on the functions bound from the real library.
std::shared_ptr<SRBackend> create_srqivext_backend(const char* model_path, int update_interval_s, int selector) {
    return create_srqivext_backend_with(nullptr, model_path, update_interval_s, selector);
}

// Returns nullptr at the first step that fails, in the order device choice, library, driver
// devices, container. The caller gets no partly built back end.
std::shared_ptr<SRBackend> create_srqivext_backend_with(const SRQIVExtApi* replacement, const char* model_path,
                                                        int update_interval_s, int selector,
                                                        const ExtBackendMaker& make) {
    const char* kernel_device = nullptr;
    const char* main_device = nullptr;
    ExtDevices devices;
    if (!select_nnapi_devices(&kernel_device, &main_device, &devices.channel_folding)) return nullptr;
    // This must succeed even when a replacement table is given, and it has to come before the
    // srqivext_api() call below, whose result is dereferenced without a check.
    if (!load_srqivext_library()) {
        QIV_LOGE("SRQIVExt is not loaded.\n");
        return nullptr;
    }
    const SRQIVExtApi& api = replacement != nullptr ? *replacement : *srqivext_api();
    // Kernel device first, then main: names "a" and "b" give "a,b". Both devices are fetched with
    // this same list.
    const std::string allow = std::string(kernel_device) + "," + main_device;
    devices.main = api.capability_fetch(0, main_device, allow.c_str());
    api.set_channel_folding(devices.main, devices.channel_folding);
    if (devices.main == nullptr) QIV_LOGE("Cannot fetch device for model.\n");
    devices.kernel = api.capability_fetch(2, kernel_device, allow.c_str());
    if (devices.kernel == nullptr) {
        QIV_LOGE("Device doesn't support fp16, using fp32 instead\n");
        devices.kernel = api.capability_fetch(1, kernel_device, allow.c_str());
        // run_kernel_network relies on this choice: with fp32 it moves 4 bytes per value and
        // converts the half-float input, otherwise it copies 2-byte halves as they are.
        devices.kernel_fp32 = true;
        if (devices.kernel == nullptr) {
            QIV_LOGE("Cannot fetch kernel device\n");
            QIV_LOGE("Fail to fetch driver.\n");
            return nullptr;
        }
    }
    if (devices.main == nullptr) {
        QIV_LOGE("Fail to fetch driver.\n");
        return nullptr;
    }
    std::shared_ptr<SRModelContainer> container = load_model_container(model_path, selector, false);
    if (!container) {
        QIV_LOGE("Fail to fetch Model for SRQIVExt backend.\n");
        return nullptr;
    }
    if (container->model_pad != 0) {
        QIV_LOGE("Model is not valid for SRQIVExt which need `model_pad == 0`.\n");
        return nullptr;
    }
    // At least 5 s; a period no int32 holds in milliseconds is the largest one.
    const int64_t wanted_ms = update_interval_s < 5 ? 5000 : int64_t(update_interval_s) * 1000;
    // 2 s becomes 5000 ms and 4000 s becomes 4,000,000 ms. From 2,147,484 s upwards the product,
    // formed in 64 bits, passes INT32_MAX and is cut to 2,147,483,647.
    const int32_t interval_ms = int32_t(std::min<int64_t>(wanted_ms, INT32_MAX));
    QIV_LOGI("SRQIVExt blasting...\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80\n");
    // The container is moved, so ownership passes to whichever back end is made and it can't be
    // used here afterwards.
    if (make) return make(api, std::move(container), devices, interval_ms);
    return std::make_shared<SRQIVExtBackend>(api, std::move(container), devices, interval_ms);
}

}  // namespace srqiv
