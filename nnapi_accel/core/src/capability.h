// Device capabilities: one NNAPI device with one element type it compiles,
// and what the probe models showed it can run.
#pragma once

#include <android/NeuralNetworks.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tensor.h"

struct QIVDeviceCapability {
    int32_t dtype = FP32;
    bool add_supported = false;
    bool conv2d_relu6_supported = false;
    bool grouped_conv2d_supported = false;
    bool prelu_single_alpha_supported = false;
    bool prelu_channel_alpha_supported = false;
    bool max_pool_supported = false;
    int32_t channel_folding = 1;
    std::unordered_map<int32_t, bool> activation_supported;
    bool per_channel_supported = false;
    bool use_nhwc = true;
    ANeuralNetworksDevice* device = nullptr;
    const char* device_name = nullptr;

    QIVDeviceCapability() = default;
    // Runs every operation probe on the device for that element type.
    QIVDeviceCapability(int32_t dtype, ANeuralNetworksDevice* device, const char* device_name);

    bool is_op_supported(int32_t operation) const;
};

namespace QIV {

struct NNAPIDevice {
    std::unordered_map<int32_t, QIVDeviceCapability> capabilities;
    const char* name = nullptr;
    ANeuralNetworksDevice* device = nullptr;
    const char* version = nullptr;

    NNAPIDevice(const char* name, ANeuralNetworksDevice* device);
    void probe_capabilities();
};

std::vector<std::shared_ptr<NNAPIDevice>> enumerate_devices(const char* allow_list);

// The result of the one-time platform checks (SDK level, NNAPI bound, a shared
// memory region can be made); logs the failing check on the first call only.
bool platform_ok();

}  // namespace QIV
