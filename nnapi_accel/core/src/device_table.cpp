// The process-wide device table and the two exported capability functions.
#include <cstring>

#include "capability.h"
#include "srqiv_ext/srqiv_ext.h"

namespace {

// Built once, by the first fetch that passes the platform checks; it lives
// until the library is unloaded, and every record handed out points into it.
std::vector<std::shared_ptr<QIV::NNAPIDevice>>& device_table(const char* allow_list) {
    static std::vector<std::shared_ptr<QIV::NNAPIDevice>> table =
        QIV::enumerate_devices(allow_list);
    return table;
}

}  // namespace

extern "C" QIVDeviceCapability* QIVDeviceCapability_fetch(int kind, const char* device_name_filter,
                                                          const char* device_allow_list) {
    try {
        if (!QIV::platform_ok()) return nullptr;
        const int32_t wanted = kind == 2 ? FP16 : kind == 1 ? FP32 : QUInt8PerTensor;
        for (const auto& device : device_table(device_allow_list)) {
            const auto it = device->capabilities.find(wanted);
            if (it == device->capabilities.end()) continue;
            QIVDeviceCapability& record = it->second;
            if (!device_name_filter || std::strstr(device_name_filter, record.device_name)) {
                return &record;
            }
        }
    } catch (...) {
    }
    return nullptr;
}

extern "C" void QIVDeviceCapability_set_channel_folding(QIVDeviceCapability* capability,
                                                        int factor) {
    if (capability) capability->channel_folding = factor;
}
