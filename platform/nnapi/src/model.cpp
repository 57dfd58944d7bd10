// Model construction: operands, constant values, operations, inputs and
// outputs, finish.
#include <cstring>

#include "objects.h"

using nnsub::counters;
using nnsub::Lifetime;

namespace {

// Builds a model description step by step and closes it for compilation. Operands are appended
// first and named by their position from then on; values, operations and the input and output
// lists refer to them by that index. Each mutator refuses a finished model. A refused operand or
// value sets the sticky invalid flag, which makes finish fail, whereas a refused operation or
// identify call leaves that flag alone. Finish requires an earlier successful identify call and at
// least one output.
bool index_ok(const ANeuralNetworksModel* model, int32_t index) {
    return index >= 0 && size_t(index) < model->desc->operands.size();
}

}  // namespace

extern "C" int ANeuralNetworksModel_create(ANeuralNetworksModel** model) {
    if (!model) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *model = new ANeuralNetworksModel;
    ++counters().models;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" void ANeuralNetworksModel_free(ANeuralNetworksModel* model) {
    if (!model) return;
    // The description is held by shared pointer, so a compilation that shares it keeps it alive
    // after the model is gone.
    delete model;
    --counters().models;
}

extern "C" int ANeuralNetworksModel_addOperand(ANeuralNetworksModel* model,
                                               const ANeuralNetworksOperandType* type) {
    if (!model || !type) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (model->finished) return ANEURALNETWORKS_BAD_STATE;
    nnsub::Operand op;
    op.type = type->type;
    // The dimensions are copied, so the caller's array need not outlive the call. A nonzero count
    // without an array leaves the operand without dimensions and the model unfinishable.
    if (type->dimensionCount > 0 && type->dimensions) {
        op.dims.assign(type->dimensions, type->dimensions + type->dimensionCount);
    } else if (type->dimensionCount > 0) {
        model->invalid = true;
    }
    op.scale = type->scale;
    op.zero_point = type->zeroPoint;
    // The operand takes its index either way, so later indices stay those the
    // caller counts; a refused operand makes the model unfinishable.
    model->desc->operands.push_back(std::move(op));
    if (!nnsub::valid_operand_type(*type)) {
        model->invalid = true;
        return ANEURALNETWORKS_BAD_DATA;
    }
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksModel_setOperandValue(ANeuralNetworksModel* model, int32_t index,
                                                    const void* buffer, size_t length) {
    if (!model) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (model->finished) return ANEURALNETWORKS_BAD_STATE;
    if (!index_ok(model, index)) {
        model->invalid = true;
        return ANEURALNETWORKS_BAD_DATA;
    }
    nnsub::Operand& op = model->desc->operands[index];
    // A null buffer is meaningful only with length 0, where it marks the operand as deliberately
    // left out. That still counts as a set value, so the operand can no longer be named as a model
    // input or output.
    if (!buffer) {
        if (length != 0) {
            model->invalid = true;
            return ANEURALNETWORKS_BAD_DATA;
        }
        op.lifetime = Lifetime::NoValue;  // an omitted optional operand
        op.value_set = true;
        return ANEURALNETWORKS_NO_ERROR;
    }
    // A size of 0 means that the operand has no usable byte size, for example because a dimension
    // is 0, so no constant can be given for it.
    const size_t needed = nnsub::operand_bytes(op);
    if (needed == 0 || length != needed) {
        model->invalid = true;
        return ANEURALNETWORKS_BAD_DATA;
    }
    // The limit is inclusive. With NNAPI's 128 bytes, 32 floats are copied and the caller may
    // reuse its buffer at once, while 33 floats (132 bytes) are kept by address.
    if (length <= ANEURALNETWORKS_MAX_SIZE_OF_IMMEDIATELY_COPIED_VALUES) {
        op.lifetime = Lifetime::ConstantCopy;
        op.copy.assign(static_cast<const uint8_t*>(buffer),
                       static_cast<const uint8_t*>(buffer) + length);
    } else {
        // Longer values are kept by pointer: the caller keeps them alive and
        // unchanged for as long as the model and its compilations live.
        op.lifetime = Lifetime::ConstantRef;
        op.ref = buffer;
        // Kept beside the pointer because each execution hashes this many bytes to see whether the
        // constant changed.
        op.ref_length = length;
    }
    op.value_set = true;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(
    ANeuralNetworksModel* model, int32_t index,
    const ANeuralNetworksSymmPerChannelQuantParams* params) {
    if (!model || !params) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (model->finished) return ANEURALNETWORKS_BAD_STATE;
    if (!index_ok(model, index)) {
        model->invalid = true;
        return ANEURALNETWORKS_BAD_DATA;
    }
    nnsub::Operand& op = model->desc->operands[index];
    // The order of the tests matters: channelDim is checked against the rank before it indexes
    // dims. An operand of 16 x 3 x 3 x 8 with channelDim 0 needs exactly 16 scales.
    bool ok = op.type == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL &&
              params->channelDim < op.dims.size() &&
              params->scaleCount == op.dims[params->channelDim] && params->scales;
    // Testing ok first keeps a null scales array from being read and stops at the first bad scale.
    // A NaN scale fails the comparison as well.
    for (uint32_t i = 0; ok && i < params->scaleCount; ++i) {
        ok = params->scales[i] > 0.0f;  // every channel scale must be positive
    }
    if (!ok) {
        model->invalid = true;
        return ANEURALNETWORKS_BAD_DATA;
    }
    op.has_channel_quant = true;
    op.channel_dim = params->channelDim;
    op.channel_scales.assign(params->scales, params->scales + params->scaleCount);
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksModel_addOperation(ANeuralNetworksModel* model,
                                                 ANeuralNetworksOperationType type,
                                                 uint32_t inputCount, const uint32_t* inputs,
                                                 uint32_t outputCount, const uint32_t* outputs) {
    // A null list is accepted when its count is 0.
    if (!model || (inputCount && !inputs) || (outputCount && !outputs)) {
        return ANEURALNETWORKS_UNEXPECTED_NULL;
    }
    if (model->finished) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("add_operation")) return ANEURALNETWORKS_OP_FAILED;
    std::vector<uint32_t> in(inputs, inputs + inputCount);
    std::vector<uint32_t> out(outputs, outputs + outputCount);
    // The check sees the operands as they stand now, so what it depends on must be set before the
    // operation is added.
    const int rc = nnsub::check_operation(*model->desc, type, in, out);
    if (rc != ANEURALNETWORKS_NO_ERROR) return rc;  // refused operations leave no trace
    model->desc->operations.push_back({type, std::move(in), std::move(out)});
    ++counters().operations_added;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksModel_identifyInputsAndOutputs(ANeuralNetworksModel* model,
                                                             uint32_t inputCount,
                                                             const uint32_t* inputs,
                                                             uint32_t outputCount,
                                                             const uint32_t* outputs) {
    if (!model || (inputCount && !inputs) || (outputCount && !outputs)) {
        return ANEURALNETWORKS_UNEXPECTED_NULL;
    }
    if (model->finished) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("identify")) return ANEURALNETWORKS_OP_FAILED;
    auto& operands = model->desc->operands;
    // Both lists are checked before anything changes, so a bad index or an operand with a value
    // leaves the earlier identification in place.
    for (uint32_t i = 0; i < inputCount; ++i) {
        if (inputs[i] >= operands.size() || operands[inputs[i]].value_set) {
            return ANEURALNETWORKS_BAD_DATA;
        }
    }
    for (uint32_t i = 0; i < outputCount; ++i) {
        if (outputs[i] >= operands.size() || operands[outputs[i]].value_set) {
            return ANEURALNETWORKS_BAD_DATA;
        }
    }
    // Reset what an earlier call said.
    for (auto& op : operands) {
        // Constants and omitted operands keep their lifetime. If a first call named operand 0 as
        // input and a second names operand 1, operand 0 becomes a temporary again.
        if (op.lifetime == Lifetime::ModelInput || op.lifetime == Lifetime::ModelOutput) {
            op.lifetime = Lifetime::Temporary;
        }
    }
    // The order given here is the order in which executions number their inputs and outputs.
    model->desc->inputs.assign(inputs, inputs + inputCount);
    model->desc->outputs.assign(outputs, outputs + outputCount);
    for (uint32_t i : model->desc->inputs) operands[i].lifetime = Lifetime::ModelInput;
    for (uint32_t i : model->desc->outputs) {
        // An operand has one lifetime, so it cannot be input and output at once. Inputs are marked
        // first to make the overlap visible here.
        if (operands[i].lifetime == Lifetime::ModelInput) return ANEURALNETWORKS_BAD_DATA;
        operands[i].lifetime = Lifetime::ModelOutput;
    }
    model->identified = true;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksModel_finish(ANeuralNetworksModel* model) {
    if (!model) return ANEURALNETWORKS_UNEXPECTED_NULL;
    if (model->finished) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("model_finish")) return ANEURALNETWORKS_OP_FAILED;
    // A model without inputs passes this test; one without outputs does not.
    if (model->invalid || !model->identified || model->desc->outputs.empty()) {
        return ANEURALNETWORKS_BAD_DATA;
    }
    // Receives the description as mutable, so it must run before finished is set: from then on
    // compilations may share the description and it must not change.
    const int rc = nnsub::finish_model(*model->desc);
    if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
    model->finished = true;
    return ANEURALNETWORKS_NO_ERROR;
}
