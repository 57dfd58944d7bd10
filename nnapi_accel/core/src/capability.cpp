/*
 * Finds out by trial what each NNAPI device can run, and decides once whether the platform is
 * usable at all. enumerate_devices wraps each device it keeps in an NNAPIDevice, whose constructor
 * tries a plain convolution for three element types. Each type that passes gets a
 * QIVDeviceCapability, whose own constructor runs the remaining probes and stores the answers. The
 * enumeration calls through the nnapi table without testing that it is linked, so platform_ok
 * belongs before it.
 */
#include "capability.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "log.h"
#include "nnapi_binding.h"
#include "nnapi_data.h"
#include "probes.h"
#include "sdk_level.h"

// The device handle and the name are kept as plain pointers, so both must outlive the record.
QIVDeviceCapability::QIVDeviceCapability(int32_t dtype_, ANeuralNetworksDevice* device_,
                                         const char* device_name_)
    : dtype(dtype_), device(device_), device_name(device_name_) {
    activation_supported.max_load_factor(1.0f);
    const QIV_DTYPE t = QIV_DTYPE(dtype);
    add_supported = QIV::probe_add(device, t);
    prelu_single_alpha_supported = QIV::probe_prelu_single_alpha(device, t);
    prelu_channel_alpha_supported = QIV::probe_prelu_channel_alpha(device, t);
    conv2d_relu6_supported = QIV::probe_conv2d(device, t, ANEURALNETWORKS_FUSED_RELU6);
    grouped_conv2d_supported = QIV::probe_grouped_conv2d(device, t);
    max_pool_supported = QIV::probe_max_pool(device, t);
    // Only the 8-bit type is asked about per-channel weights; for FP16 and FP32 the flag stays
    // false without a probe.
    if (dtype == QUInt8PerTensor) per_channel_supported = QIV::probe_conv2d_per_channel(device);
    struct Activation {
        int32_t operation;
        uint8_t zero_point;
        float scale;
    };
    // The last two columns are the quantised output parameters. Logistic uses 1/256 from zero
    // point 0, covering 0 to 255/256; tanh uses 1/128 around 128, covering -1 to 127/128. NNAPI
    // fixes these values for the two operations.
    static const Activation kActivations[] = {
        {ANEURALNETWORKS_RELU, 128, 0.01f},
        {ANEURALNETWORKS_RELU1, 128, 0.01f},
        {ANEURALNETWORKS_RELU6, 128, 0.01f},
        {ANEURALNETWORKS_LOGISTIC, 0, 0.00390625f},
        {ANEURALNETWORKS_TANH, 128, 0.0078125f},
    };
    for (const Activation& a : kActivations) {
        activation_supported.emplace(
            a.operation, QIV::probe_activation(device, t, a.operation, a.zero_point, a.scale));
    }
}

bool QIVDeviceCapability::is_op_supported(int32_t operation) const {
    // Only the five activations probed above are in the map. Any other code yields false, even an
    // addition when add_supported is true.
    const auto it = activation_supported.find(operation);
    return it != activation_supported.end() && it->second;
}

namespace QIV {

NNAPIDevice::NNAPIDevice(const char* name_, ANeuralNetworksDevice* device_)
    : name(name_), device(device_) {
    capabilities.max_load_factor(1.0f);
    probe_capabilities();
}

void NNAPIDevice::probe_capabilities() {
    if (nnapi.ANeuralNetworksDevice_getVersion(device, &version) != ANEURALNETWORKS_NO_ERROR) {
        version = nullptr;
    }
    // A convolution without activation is the entry test for a type. A type that fails gets no map
    // entry, so a lookup must allow for its absence.
    const bool usable[3] = {probe_conv2d(device, QUInt8PerTensor, ANEURALNETWORKS_FUSED_NONE),
                            probe_conv2d(device, FP16, ANEURALNETWORKS_FUSED_NONE),
                            probe_conv2d(device, FP32, ANEURALNETWORKS_FUSED_NONE)};
    const int32_t types[3] = {QUInt8PerTensor, FP16, FP32};
    for (int i = 0; i < 3; ++i) {
        if (usable[i]) capabilities.emplace(types[i], QIVDeviceCapability(types[i], device, name));
    }
}

std::vector<std::shared_ptr<NNAPIDevice>> enumerate_devices(const char* allow_list) {
    std::vector<std::shared_ptr<NNAPIDevice>> devices;
    uint32_t count = 0;
    if (nnapi.ANeuralNetworks_getDeviceCount(&count) != ANEURALNETWORKS_NO_ERROR) return devices;
    for (uint32_t i = 0; i < count; ++i) {
        ANeuralNetworksDevice* device = nullptr;
        const char* name = nullptr;
        int32_t type = 0;
        if (nnapi.ANeuralNetworks_getDevice(i, &device) != ANEURALNETWORKS_NO_ERROR || !device ||
            nnapi.ANeuralNetworksDevice_getName(device, &name) != ANEURALNETWORKS_NO_ERROR ||
            !name) {
            continue;  // a device that cannot be queried is skipped
        }
        nnapi.ANeuralNetworksDevice_getType(device, &type);  // every type is kept
        // The search looks for the device name inside the list, so one string can name several
        // devices with any separator. It comes before the NNAPIDevice is made, because making one
        // already runs the probes.
        if (allow_list && !std::strstr(allow_list, name)) continue;
        devices.push_back(std::make_shared<NNAPIDevice>(name, device));
    }
    return devices;
}

bool platform_ok() {
    static const bool ok = [] {
        // The device queries used above exist from API level 29.
        if (sdk_level() <= 28) {
            QIV_LOGE("OS validation failure.");
            return false;
        }
        if (!nnapi_linked) {
            QIV_LOGE("NNAPI can't be linked due to some unexected error.");
            return false;
        }
        // The region is only a trial allocation and is closed at once.
        const int fd = create_shared_memory(4096);
        if (fd < 0) {
            QIV_LOGE("Fail to allocate shared mem.");
            return false;
        }
        close(fd);
        return true;
    }();
    return ok;
}

}  // namespace QIV
