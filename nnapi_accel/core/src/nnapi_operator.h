// The interface every operator class implements: one imported node becomes
// NNAPI operands (registered in the model) and at most one NNAPI operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tmp_graph.h"

struct QIVModel;

namespace QIV {

class NNAPIOperator {
public:
    NNAPIOperator() = default;
    NNAPIOperator(const NNAPIOperator&) = delete;
    NNAPIOperator& operator=(const NNAPIOperator&) = delete;
    virtual ~NNAPIOperator() = 0;

    // The NNAPI operation code; negative when the operator adds no operation.
    virtual int32_t get_op_code() = 0;
    // Recomputes the output tensors' shapes from the current input shapes.
    virtual void update_output_shape(QIVModel& model);

    std::vector<uint32_t>& get_inputs() { return inputs; }
    std::vector<uint32_t>& get_outputs() { return outputs; }

    // False when the constructor could not express its node (missing data, a
    // tensor it needs not registered, ...). The model build refuses a model
    // with such an operator instead of running a network with a hole in it.
    bool is_complete() const { return complete_; }

protected:
    void mark_incomplete() { complete_ = false; }

    std::vector<uint32_t> inputs;
    std::vector<uint32_t> outputs;

private:
    bool complete_ = true;
};

// How the model build reaches the operator classes: for a node of `kind` it
// walks the entries of that kind in table order and constructs the first whose
// `is_supported` answers true (a null test always answers true). Entries with
// `takes_fused_output` receive the fused output name (or NULL).
struct OperatorEntry {
    NodeKind kind;
    bool (*is_supported)(const TmpNode& node, const QIVModel& model);
    std::shared_ptr<NNAPIOperator> (*create)(const TmpNode& node, QIVModel& model,
                                             const char* fused_output_name);
    bool takes_fused_output;
};

// Defined by the operator classes.
const std::vector<OperatorEntry>& operator_table();

}  // namespace QIV
