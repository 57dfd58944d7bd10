// Small helpers for building NNAPI models in tests.
#pragma once

#include <android/NeuralNetworks.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nntest {

// Owns one model and at most one compilation, and numbers operands itself so tests can pass the
// returned indices on. Add operands and operations, then call identify, finish and compile in that
// order.
class ModelBuilder {
public:
    ModelBuilder() { ANeuralNetworksModel_create(&model_); }
    // The compilation is released before the model it was created from.
    ~ModelBuilder() {
        if (compilation_) ANeuralNetworksCompilation_free(compilation_);
        ANeuralNetworksModel_free(model_);
    }
    // A copy would hold the same handles and free them a second time.
    ModelBuilder(const ModelBuilder&) = delete;
    ModelBuilder& operator=(const ModelBuilder&) = delete;

    // Returns the operand's index, not a result code; that goes to last_result. The counter
    // advances on each call, so indices match the model's only while every add succeeds.
    int operand(int32_t type, std::vector<uint32_t> dims, float scale = 0.0f, int32_t zp = 0) {
        ANeuralNetworksOperandType t{type, uint32_t(dims.size()), dims.empty() ? nullptr : dims.data(),
                                     scale, zp};
        last_result = ANeuralNetworksModel_addOperand(model_, &t);
        return next_++;
    }
    // The value call overwrites last_result, so afterwards it holds the outcome of setting the
    // value, not of adding the operand.
    int i32(int32_t v) {
        const int i = operand(ANEURALNETWORKS_INT32, {});
        value(i, &v, 4);
        return i;
    }
    int boolean(bool v) {
        const int i = operand(ANEURALNETWORKS_BOOL, {});
        const uint8_t b = v;
        value(i, &b, 1);
        return i;
    }
    // Keeps a copy alive for the model's lifetime (values over 128 bytes are
    // kept by pointer).
    int value(int index, const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        // When buffers_ grows, its inner vectors are moved and keep their heap storage, so
        // pointers given to the model earlier remain valid.
        buffers_.emplace_back(p, p + length);
        return last_result = ANeuralNetworksModel_setOperandValue(model_, index, buffers_.back().data(), length);
    }
    int operation(int32_t code, std::vector<uint32_t> in, std::vector<uint32_t> out) {
        return ANeuralNetworksModel_addOperation(model_, code, uint32_t(in.size()), in.data(),
                                                 uint32_t(out.size()), out.data());
    }
    int identify(std::vector<uint32_t> in, std::vector<uint32_t> out) {
        return ANeuralNetworksModel_identifyInputsAndOutputs(model_, uint32_t(in.size()), in.data(),
                                                             uint32_t(out.size()), out.data());
    }
    int finish() { return ANeuralNetworksModel_finish(model_); }
    // Compiles for the first device; the result of the finish.
    int compile(const ANeuralNetworksDevice* device = nullptr) {
        if (!device) {
            ANeuralNetworksDevice* d = nullptr;
            ANeuralNetworks_getDevice(0, &d);
            device = d;
        }
        // Intended for one call per builder, since compilation_ keeps a single handle. If the
        // finish below fails, the handle stays there for the destructor.
        const int rc = ANeuralNetworksCompilation_createForDevices(model_, &device, 1, &compilation_);
        if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
        return ANeuralNetworksCompilation_finish(compilation_);
    }
    ANeuralNetworksModel* model() { return model_; }
    ANeuralNetworksCompilation* compilation() { return compilation_; }

    // Set by operand and value only; the other steps return their codes directly.
    int last_result = 0;

private:
    ANeuralNetworksModel* model_ = nullptr;
    ANeuralNetworksCompilation* compilation_ = nullptr;
    int next_ = 0;
    std::vector<std::vector<uint8_t>> buffers_;
};

// Runs one execution with plain buffers; the result of compute.
inline int run(ANeuralNetworksCompilation* c, const std::vector<std::pair<const void*, size_t>>& inputs,
               const std::vector<std::pair<void*, size_t>>& outputs) {
    ANeuralNetworksExecution* e = nullptr;
    int rc = ANeuralNetworksExecution_create(c, &e);
    if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
    // The index is the position in the model's input list, not an operand index. The first failure
    // stops both loops and skips compute, yet the execution is still freed below.
    for (size_t i = 0; i < inputs.size() && rc == 0; ++i) {
        rc = ANeuralNetworksExecution_setInput(e, int32_t(i), nullptr, inputs[i].first, inputs[i].second);
    }
    for (size_t i = 0; i < outputs.size() && rc == 0; ++i) {
        rc = ANeuralNetworksExecution_setOutput(e, int32_t(i), nullptr, outputs[i].first, outputs[i].second);
    }
    if (rc == 0) rc = ANeuralNetworksExecution_compute(e);
    ANeuralNetworksExecution_free(e);
    return rc;
}

}  // namespace nntest
