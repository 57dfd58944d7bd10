// The substitute's objects behind the opaque NNAPI handles.
#pragma once

#include <android/NeuralNetworks.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nnsub {

enum class Lifetime { Temporary, ModelInput, ModelOutput, ConstantCopy, ConstantRef, NoValue };

struct Operand {
    int32_t type = 0;
    std::vector<uint32_t> dims;
    float scale = 0.0f;
    int32_t zero_point = 0;
    bool has_channel_quant = false;
    uint32_t channel_dim = 0;
    std::vector<float> channel_scales;
    Lifetime lifetime = Lifetime::Temporary;
    std::vector<uint8_t> copy;         // ConstantCopy
    const void* ref = nullptr;         // ConstantRef
    size_t ref_length = 0;
    bool value_set = false;

    const uint8_t* const_data() const {
        if (lifetime == Lifetime::ConstantCopy) return copy.data();
        if (lifetime == Lifetime::ConstantRef) return static_cast<const uint8_t*>(ref);
        return nullptr;
    }
    bool is_constant() const {
        return lifetime == Lifetime::ConstantCopy || lifetime == Lifetime::ConstantRef;
    }
};

struct Operation {
    int32_t type = 0;
    std::vector<uint32_t> inputs;
    std::vector<uint32_t> outputs;
};

// The description a finished model hands to its compilations; immutable once
// the model is finished.
struct ModelDesc {
    std::vector<Operand> operands;
    std::vector<Operation> operations;
    std::vector<uint32_t> inputs;
    std::vector<uint32_t> outputs;
};

struct Device {
    std::string name;
    std::string version = "1.3";
    int32_t type = ANEURALNETWORKS_DEVICE_CPU;
    bool f32 = true, f16 = true, q8 = true, per_channel = true;
    // Denied (operation, element type) pairs; element type -1 means every type.
    std::vector<std::pair<int32_t, int32_t>> deny;
};

}  // namespace nnsub

struct ANeuralNetworksModel {
    std::shared_ptr<nnsub::ModelDesc> desc = std::make_shared<nnsub::ModelDesc>();
    bool finished = false;
    bool invalid = false;  // an operand or operation was refused
    bool identified = false;
};

struct ANeuralNetworksCompilation {
    std::shared_ptr<const nnsub::ModelDesc> desc;
    const nnsub::Device* device = nullptr;
    int32_t preference = ANEURALNETWORKS_PREFER_FAST_SINGLE_ANSWER;
    bool finished = false;
    // Checksums of the constants NNAPI keeps by pointer, taken at finish.
    std::vector<std::pair<uint32_t, uint64_t>> ref_checksums;
};

struct ANeuralNetworksMemory {
    void* addr = nullptr;
    size_t size = 0;
    int protect = 0;
};

struct ANeuralNetworksBurst {
    ANeuralNetworksCompilation* compilation = nullptr;
};

struct ANeuralNetworksEvent {
    int result = ANEURALNETWORKS_NO_ERROR;
};

struct ANeuralNetworksDevice {
    nnsub::Device info;
};

namespace nnsub {

struct Binding {
    bool bound = false;
    const void* in = nullptr;  // where input bytes are read
    void* out = nullptr;       // where output bytes are written
    size_t length = 0;
    bool from_memory = false;
};

}  // namespace nnsub

struct ANeuralNetworksExecution {
    ANeuralNetworksCompilation* compilation = nullptr;
    std::vector<nnsub::Binding> inputs;
    std::vector<nnsub::Binding> outputs;
    bool started = false;
};

namespace nnsub {

// Element size of a tensor or scalar operand type; 0 for unknown types.
size_t element_size(int32_t type);
bool is_scalar_type(int32_t type);
bool is_known_type(int32_t type);
// Byte size of an operand with fully known dimensions; 0 when a dim is 0.
size_t operand_bytes(const Operand& op);
uint64_t checksum(const void* data, size_t length);

// Failure injection and counters (control.cpp).
bool inject_failure(const char* point);
struct Counters {
    std::atomic<int> models{0}, compilations{0}, executions{0}, memories{0}, bursts{0}, events{0};
    std::atomic<int> finished{0}, attempted{0}, runs{0}, burst_runs{0}, event_runs{0};
    std::atomic<int> preference{-1}, operations_added{0};
    const void* last_input0 = nullptr;
    const void* last_output0 = nullptr;
    int last_input0_from_memory = 0;
    int last_output0_from_memory = 0;
};
Counters& counters();
void record_compiled_model(const ModelDesc& desc);

// Devices (devices.cpp).
const std::vector<ANeuralNetworksDevice*>& device_list();
bool is_device(const ANeuralNetworksDevice* device);

// Validation (validate.cpp): the operand and operation rules checked when they
// are added, and the whole-model check with shape inference at finish.
bool valid_operand_type(const ANeuralNetworksOperandType& type);
int check_operation(const ModelDesc& desc, int32_t type, const std::vector<uint32_t>& inputs,
                    const std::vector<uint32_t>& outputs);
int finish_model(ModelDesc& desc);
// Whether a device can run the operation (compilation.cpp uses it).
bool device_supports(const Device& device, const ModelDesc& desc, const Operation& op);

// Execution (run.cpp): runs every operation on the bound buffers.
int run_model(const ModelDesc& desc, const std::vector<Binding>& inputs,
              const std::vector<Binding>& outputs);

}  // namespace nnsub
