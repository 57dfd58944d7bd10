// One block of memory of a model input or output: an anonymous shared-memory
// region mapped here and registered with NNAPI, or a heap block when no
// region can be had. The caller reads and writes it in place.
#pragma once

#include <android/NeuralNetworks.h>

#include <cstddef>
#include <memory>

namespace QIV {

class NNAPIData {
public:
    virtual ~NNAPIData();

    int fd = -1;  // descriptor of the region; -1 when there is none
    void* addr = nullptr;
    size_t size = 0;
    ANeuralNetworksMemory* memory = nullptr;
    void* heap = nullptr;
};

// A new anonymous shared-memory region; a negative value on failure.
int create_shared_memory(size_t size);
std::shared_ptr<NNAPIData> create_nnapi_data(size_t size, bool readable, bool writable);

}  // namespace QIV
