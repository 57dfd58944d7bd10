// A model compiled for its one device, with the model's input and output
// blocks bound to the NNAPI inputs and outputs in order.
#pragma once

#include <android/NeuralNetworks.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "nnapi_data.h"

struct QIVModelCompilation {
    QIVModelCompilation(ANeuralNetworksModel* model, ANeuralNetworksCompilation* compilation,
                        std::vector<std::shared_ptr<QIV::NNAPIData>> inputs,
                        std::vector<std::shared_ptr<QIV::NNAPIData>> outputs,
                        ANeuralNetworksBurst* burst,
                        std::vector<std::shared_ptr<const uint8_t[]>> constants);
    ~QIVModelCompilation();
    QIVModelCompilation(const QIVModelCompilation&) = delete;
    QIVModelCompilation& operator=(const QIVModelCompilation&) = delete;

    bool inference_mem();
    std::shared_ptr<QIV::NNAPIData> get_input_data(int index) const;
    std::shared_ptr<QIV::NNAPIData> get_output_data(int index) const;
    void inference_with_memories(const ANeuralNetworksMemory* input, size_t input_length,
                                 const ANeuralNetworksMemory* output, size_t output_length);
    void inference_with_buffers(const void* input, size_t input_length, void* output,
                                size_t output_length);

    ANeuralNetworksModel* model = nullptr;
    ANeuralNetworksCompilation* compilation = nullptr;
    ANeuralNetworksBurst* burst = nullptr;
    std::vector<std::shared_ptr<QIV::NNAPIData>> inputs;
    std::vector<std::shared_ptr<QIV::NNAPIData>> outputs;

private:
    // The constant values NNAPI was given by pointer: held here, so they stay
    // valid and unchanged for as long as the compilation lives, whatever
    // happens to the model.
    std::vector<std::shared_ptr<const uint8_t[]>> constants_;
};
