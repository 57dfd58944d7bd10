// Capability probes: each builds a one-operation NNAPI model, compiles it for
// one device and answers whether the compilation finished.
#pragma once

#include <android/NeuralNetworks.h>

#include <cstdint>

#include "tensor.h"

namespace QIV {

bool probe_activation(ANeuralNetworksDevice* device, QIV_DTYPE dtype, int32_t operation,
                      uint8_t zero_point, float scale);
bool probe_add(ANeuralNetworksDevice* device, QIV_DTYPE dtype);
bool probe_prelu_single_alpha(ANeuralNetworksDevice* device, QIV_DTYPE dtype);
bool probe_prelu_channel_alpha(ANeuralNetworksDevice* device, QIV_DTYPE dtype);
bool probe_conv2d(ANeuralNetworksDevice* device, QIV_DTYPE dtype, int32_t fuse_code);
bool probe_conv2d_per_channel(ANeuralNetworksDevice* device);
bool probe_max_pool(ANeuralNetworksDevice* device, QIV_DTYPE dtype);
bool probe_grouped_conv2d(ANeuralNetworksDevice* device, QIV_DTYPE dtype);

}  // namespace QIV
