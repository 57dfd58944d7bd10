/*
 * Turns a model's tensors and operators into an NNAPI compilation for one device and runs it.
 * QIVModel::compile declares operands, constants and operations, finishes the model, compiles it
 * and passes the handles to a QIVModelCompilation, which owns them from then on. Each inference
 * call then creates an execution, binds inputs and outputs, and computes through the burst if
 * there is one, otherwise through an event. inference_mem uses the blocks bound at compile time,
 * while the other two inference methods take the caller's memory or buffers.
 */
#include "compilation.h"

#include <cstring>

#include "log.h"
#include "model.h"
#include "nnapi_binding.h"
#include "sdk_level.h"

using QIV::nnapi;

namespace {

// Releases what a compile made when it fails half-way.
struct PendingCompile {
    // Each handle stays null until NNAPI fills it in, so an early return from compile() frees
    // exactly what exists by then.
    ANeuralNetworksModel* model = nullptr;
    ANeuralNetworksCompilation* compilation = nullptr;
    ANeuralNetworksBurst* burst = nullptr;
    // Frees in reverse order of creation, since the burst was made from the compilation and the
    // compilation from the model.
    ~PendingCompile() {
        if (burst) nnapi.ANeuralNetworksBurst_free(burst);
        if (compilation) nnapi.ANeuralNetworksCompilation_free(compilation);
        if (model) nnapi.ANeuralNetworksModel_free(model);
    }
};

// Finds the memory block of each listed tensor by name, with unnamed_key standing in for an empty
// name. An index out of range or a name without a block adds nothing to the list. inference_mem
// uses the list position as the NNAPI argument index, so the two agree only while each listed
// tensor has its block.
std::vector<std::shared_ptr<QIV::NNAPIData>> blocks_in_order(
    const std::vector<uint32_t>& indices,
    const std::vector<std::shared_ptr<QIV::NNAPITensor>>& tensors,
    const std::unordered_map<std::string, std::shared_ptr<QIV::NNAPIData>>& memories,
    const char* unnamed_key) {
    std::vector<std::shared_ptr<QIV::NNAPIData>> list;
    for (uint32_t index : indices) {
        if (index >= tensors.size()) continue;
        const std::string& name = tensors[index]->get_name();
        const auto it = memories.find(name.empty() ? std::string(unnamed_key) : name);
        if (it != memories.end()) list.push_back(it->second);
    }
    return list;
}

}  // namespace

QIVModelCompilation* QIVModel::compile() {
    const bool nhwc = use_nhwc();
    PendingCompile p;
    nnapi.ANeuralNetworksModel_create(&p.model);
    std::vector<std::shared_ptr<const uint8_t[]>> constants;
    // One operand is added per tensor, in order, so a tensor's position is its NNAPI operand
    // index. The operators' index lists and the input and output lists rely on this; skipping or
    // reordering a tensor here would shift them all.
    for (size_t i = 0; i < tensors.size(); ++i) {
        const QIV::NNAPITensor& t = *tensors[i];
        ANeuralNetworksOperandType type = t.to_operand_type();
        // Must stay alive until addOperand has run, because type.dimensions points into it.
        std::vector<uint32_t> dims;
        if (type.dimensionCount != 0) {
            const std::vector<int32_t> all = t.get_shape().to_dims(!nhwc);
            // Only the first dimensionCount entries are used, so a longer list is accepted, while
            // a shorter one would be read past its end and fails the compile.
            if (all.size() < type.dimensionCount) {
                QIV_LOGE("Tensor %s has no dimension list of rank %u", t.get_name().c_str(),
                         type.dimensionCount);
                return nullptr;
            }
            for (uint32_t k = 0; k < type.dimensionCount; ++k) dims.push_back(uint32_t(all[k]));
            type.dimensions = dims.data();
        }
        nnapi.ANeuralNetworksModel_addOperand(p.model, &type);
        // Only initializers carry a value at this stage; other operands are merely declared.
        if (t.get_role() != QIV::TensorRole::Initializer) continue;
        // The operand type has room for a single scale, so the scales per channel are attached in
        // a separate call together with the axis they apply to.
        if (t.get_dtype() == QInt8PerChannel) {
            const ANeuralNetworksSymmPerChannelQuantParams params{
                uint32_t(t.get_channel_dim()), uint32_t(t.get_scales().size()),
                t.get_scales().data()};
            nnapi.ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(p.model, int32_t(i),
                                                                           &params);
        }
        const size_t bytes = t.byte_size();
        // NNAPI is told to read the full operand size, so a buffer shorter than that is refused
        // before its pointer is handed over.
        if (!t.get_data() || t.data_length() < bytes) {
            QIV_LOGE("Initializer %s has no data", t.get_name().c_str());
            return nullptr;
        }
        // NNAPI copies only small constants, up to 128 bytes, and keeps the pointer for larger
        // ones. A share of each buffer is therefore collected and moved into the result.
        constants.push_back(t.shared_data());
        nnapi.ANeuralNetworksModel_setOperandValue(p.model, int32_t(i), t.get_data(), bytes);
    }
    for (const auto& op : operators) {
        const int32_t code = op->get_op_code();
        // An operator with a negative code adds no NNAPI operation.
        if (code < 0) continue;
        const auto& in = op->get_inputs();
        const auto& out = op->get_outputs();
        if (nnapi.ANeuralNetworksModel_addOperation(p.model, code, uint32_t(in.size()), in.data(),
                                                    uint32_t(out.size()), out.data()) !=
            ANEURALNETWORKS_NO_ERROR) {
            return nullptr;
        }
    }
    // The order of these two lists sets the argument numbers used at execution, and the same lists
    // later order the memory blocks. The model must be finished before a compilation can be made
    // from it.
    if (nnapi.ANeuralNetworksModel_identifyInputsAndOutputs(
            p.model, uint32_t(input_indices.size()), input_indices.data(),
            uint32_t(output_indices.size()), output_indices.data()) != ANEURALNETWORKS_NO_ERROR ||
        nnapi.ANeuralNetworksModel_finish(p.model) != ANEURALNETWORKS_NO_ERROR) {
        return nullptr;
    }
    const ANeuralNetworksDevice* devices[] = {capability.device};
    if (nnapi.ANeuralNetworksCompilation_createForDevices(p.model, devices, 1, &p.compilation) !=
        ANEURALNETWORKS_NO_ERROR) {
        return nullptr;
    }
    // The name may be null, so it is tested before the comparison. Only an exact "qti-dsp" selects
    // low power.
    const bool low_power = capability.device_name && std::strcmp(capability.device_name, "qti-dsp") == 0;
    // The preference has to be set before the compilation is finished.
    nnapi.ANeuralNetworksCompilation_setPreference(
        p.compilation, low_power ? ANEURALNETWORKS_PREFER_LOW_POWER
                                 : ANEURALNETWORKS_PREFER_FAST_SINGLE_ANSWER);
    QIV_LOGI(low_power ? "Using low power mode" : "Using fast single answer mode");
    if (nnapi.ANeuralNetworksCompilation_finish(p.compilation) != ANEURALNETWORKS_NO_ERROR) {
        return nullptr;
    }
    // A burst is optional: if it cannot be made the compile still succeeds, and run() falls back
    // to events.
    if (QIV::sdk_level() >= 29 &&
        nnapi.ANeuralNetworksBurst_create(p.compilation, &p.burst) != ANEURALNETWORKS_NO_ERROR) {
        p.burst = nullptr;
    }
    auto* result = new QIVModelCompilation(
        p.model, p.compilation, blocks_in_order(input_indices, tensors, input_memories, "in_0"),
        blocks_in_order(output_indices, tensors, output_memories, "out_0"), p.burst,
        std::move(constants));
    // The result owns the three handles now. Without these resets the destructor of p would free
    // them on return, while the result still uses them.
    p.model = nullptr;
    p.compilation = nullptr;
    p.burst = nullptr;
    return result;
}

QIVModelCompilation::QIVModelCompilation(ANeuralNetworksModel* model_,
                                         ANeuralNetworksCompilation* compilation_,
                                         std::vector<std::shared_ptr<QIV::NNAPIData>> inputs_,
                                         std::vector<std::shared_ptr<QIV::NNAPIData>> outputs_,
                                         ANeuralNetworksBurst* burst_,
                                         std::vector<std::shared_ptr<const uint8_t[]>> constants)
    : model(model_),
      compilation(compilation_),
      burst(burst_),
      inputs(std::move(inputs_)),
      outputs(std::move(outputs_)),
      constants_(std::move(constants)) {}

// The NNAPI handles go first, while the memory blocks and constants they may refer to still exist.
// constants_ is destroyed after this body, so the constant buffers outlast the model.
QIVModelCompilation::~QIVModelCompilation() {
    if (burst) nnapi.ANeuralNetworksBurst_free(burst);
    if (compilation) nnapi.ANeuralNetworksCompilation_free(compilation);
    if (model) nnapi.ANeuralNetworksModel_free(model);
    outputs.clear();
    inputs.clear();
}

namespace {

// Runs a prepared execution through the burst or through an event.
bool run(ANeuralNetworksExecution* e, ANeuralNetworksBurst* burst) {
    // The burst call blocks until the computation is done, so it needs no event.
    if (burst) return nnapi.ANeuralNetworksExecution_burstCompute(e, burst) == ANEURALNETWORKS_NO_ERROR;
    ANeuralNetworksEvent* event = nullptr;
    const int start = nnapi.ANeuralNetworksExecution_startCompute(e, &event);
    // If the start produced no event there is nothing to wait for, and the bad state makes the
    // result false. An event that exists is freed whatever the outcome.
    const int wait = event ? nnapi.ANeuralNetworksEvent_wait(event) : ANEURALNETWORKS_BAD_STATE;
    if (event) nnapi.ANeuralNetworksEvent_free(event);
    return start == ANEURALNETWORKS_NO_ERROR && wait == ANEURALNETWORKS_NO_ERROR;
}

}  // namespace

bool QIVModelCompilation::inference_mem() {
    if (inputs.empty() || outputs.empty()) {
        QIV_LOGE("Fail to inference without implict allocated memory.");
        return false;
    }
    ANeuralNetworksExecution* e = nullptr;
    if (nnapi.ANeuralNetworksExecution_create(compilation, &e) != ANEURALNETWORKS_NO_ERROR) {
        return false;
    }
    bool ok = true;
    // The ok in the loop condition stops binding at the first failure, so control still reaches
    // the single free at the end.
    for (size_t i = 0; ok && i < inputs.size(); ++i) {
        const QIV::NNAPIData& b = *inputs[i];
        // A block with an NNAPI memory handle is bound whole, from offset 0; otherwise its host
        // address is used, and a block with neither fails the call. The null type argument keeps
        // the operand type declared in the model.
        if (b.memory) {
            ok = nnapi.ANeuralNetworksExecution_setInputFromMemory(e, int32_t(i), nullptr, b.memory,
                                                                   0, b.size) == ANEURALNETWORKS_NO_ERROR;
        } else if (!b.addr) {
            QIV_LOGE("Fail to get input memory.");
            ok = false;
        } else {
            ok = nnapi.ANeuralNetworksExecution_setInput(e, int32_t(i), nullptr, b.addr, b.size) ==
                 ANEURALNETWORKS_NO_ERROR;
        }
    }
    // Outputs follow the same choice, so results are written straight into the blocks that
    // get_output_data returns.
    for (size_t i = 0; ok && i < outputs.size(); ++i) {
        const QIV::NNAPIData& b = *outputs[i];
        if (b.memory) {
            ok = nnapi.ANeuralNetworksExecution_setOutputFromMemory(e, int32_t(i), nullptr, b.memory,
                                                                    0, b.size) == ANEURALNETWORKS_NO_ERROR;
        } else if (!b.addr) {
            QIV_LOGE("Fail to get output memory.");
            ok = false;
        } else {
            ok = nnapi.ANeuralNetworksExecution_setOutput(e, int32_t(i), nullptr, b.addr, b.size) ==
                 ANEURALNETWORKS_NO_ERROR;
        }
    }
    // Computes only if each argument was bound; the execution is freed either way.
    if (ok) ok = run(e, burst);
    nnapi.ANeuralNetworksExecution_free(e);
    return ok;
}

std::shared_ptr<QIV::NNAPIData> QIVModelCompilation::get_input_data(int index) const {
    // Sign extension turns a negative index into a huge unsigned one, -1 into 2^64 - 1, so one
    // comparison rejects both negative and too large values with a null result.
    const uint64_t i = uint64_t(int64_t(index));
    return i < inputs.size() ? inputs[size_t(i)] : nullptr;
}

std::shared_ptr<QIV::NNAPIData> QIVModelCompilation::get_output_data(int index) const {
    const uint64_t i = uint64_t(int64_t(index));
    return i < outputs.size() ? outputs[size_t(i)] : nullptr;
}

// Binds only argument 0 on each side, so it suits models with one input and one output. The stored
// blocks are not touched, and no status is returned.
void QIVModelCompilation::inference_with_memories(const ANeuralNetworksMemory* input,
                                                  size_t input_length,
                                                  const ANeuralNetworksMemory* output,
                                                  size_t output_length) {
    ANeuralNetworksExecution* e = nullptr;
    if (nnapi.ANeuralNetworksExecution_create(compilation, &e) != ANEURALNETWORKS_NO_ERROR) return;
    nnapi.ANeuralNetworksExecution_setInputFromMemory(e, 0, nullptr, input, 0, input_length);
    nnapi.ANeuralNetworksExecution_setOutputFromMemory(e, 0, nullptr, output, 0, output_length);
    run(e, burst);
    nnapi.ANeuralNetworksExecution_free(e);
}

// The same single-argument run on plain host buffers. Both must stay valid until the call returns;
// run() waits for the computation before that.
void QIVModelCompilation::inference_with_buffers(const void* input, size_t input_length,
                                                 void* output, size_t output_length) {
    ANeuralNetworksExecution* e = nullptr;
    if (nnapi.ANeuralNetworksExecution_create(compilation, &e) != ANEURALNETWORKS_NO_ERROR) return;
    nnapi.ANeuralNetworksExecution_setInput(e, 0, nullptr, input, input_length);
    nnapi.ANeuralNetworksExecution_setOutput(e, 0, nullptr, output, output_length);
    run(e, burst);
    nnapi.ANeuralNetworksExecution_free(e);
}
