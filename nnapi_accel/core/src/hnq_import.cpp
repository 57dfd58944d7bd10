// Import of a network in the inference engine's own model format.
#include <hnq_model/names.h>
#include <hnq_model/schema.h>
#include <hnq_model/verify.h>

#include "hnq_tables.h"
#include "log.h"
#include "tmp_graph.h"

namespace QIV {

// The offsets this library reads by number must be those of the schema.
static_assert(hnq::ModelGraph::VT_OPLIST == hnq_vt::kGraphOplist, "ModelGraph.oplist");
static_assert(hnq::ModelGraph::VT_OUTPUTNAMES == hnq_vt::kGraphOutputNames, "ModelGraph.outputNames");
static_assert(hnq::ModelGraph::VT_TENSORNAME == hnq_vt::kGraphTensorNames, "ModelGraph.tensorName");
static_assert(hnq::ModelOp::VT_TYPE == hnq_vt::kOpType, "ModelOp.type");
static_assert(hnq::ModelOp::VT_PARAMS_TYPE == hnq_vt::kOpParamsType, "ModelOp.params_type");
static_assert(hnq::ModelOp::VT_PARAMS == hnq_vt::kOpParams, "ModelOp.params");
static_assert(hnq::ConvParams::VT_BIAS == hnq_vt::kConvBias, "ConvParams.bias");
static_assert(hnq::ConvParams::VT_QUANTWEIGHTS == hnq_vt::kConvQuantWeights, "ConvParams.quantWeights");
static_assert(hnq::ConvCommon::VT_GROUP == hnq_vt::kCommonGroup, "ConvCommon.group");
static_assert(hnq::ConvCommon::VT_INPUTCOUNT == hnq_vt::kCommonInputCount, "ConvCommon.inputCount");
static_assert(hnq::ConvCommon::VT_RELU6 == hnq_vt::kCommonRelu6, "ConvCommon.relu6");
static_assert(hnq::QuantWeights::VT_TYPE == hnq_vt::kQuantType, "QuantWeights.type");
// These compare union tags and operator codes, which are matched by value, and not field offsets
// as above.
static_assert(hnq::OpParams_ConvParams == hnq_vt::kParamsConv, "OpParams.ConvParams");
static_assert(hnq::OpParams_ReluParams == hnq_vt::kParamsRelu, "OpParams.ReluParams");
static_assert(hnq::OpType_Input == hnq_vt::kOpInput, "OpType.Input");
static_assert(hnq::OpType_ReLU == hnq_vt::kOpReLU, "OpType.ReLU");

// Fills inputs, outputs, nodes and order from the model, keeping the operators in file order.
// Tensor names are gathered first because operators refer to tensors by index.
bool TmpGraph::load_hnq_net(const uint8_t* bytes, size_t length) {
    // The buffer is verified before anything is read from it: a truncated or
    // malformed model is refused rather than read past its end.
    if (!hnq::verifyModelGraph(bytes, length)) {
        QIV_LOGE("Engine model bytes do not verify");
        return false;
    }
    const hnq::ModelGraph* root = hnq::GetModelGraph(bytes);
    std::vector<std::string> tensor_names;
    if (const auto* names = root->tensorName()) {
        // A missing name is stored as an empty string and not skipped; otherwise every later index
        // would point at the wrong name.
        for (const flatbuffers::String* s : *names) tensor_names.push_back(s ? s->str() : "");
    }
    if (const auto* outs = root->outputNames()) {
        for (const flatbuffers::String* s : *outs) outputs.push_back(s ? s->str() : "");
    }
    // Turns tensor indexes into names. An absent list counts as empty and succeeds, while a bad
    // index fails: with 3 names, 3 and -1 are both refused. Verification checks the layout of the
    // buffer, not the meaning of such numbers.
    auto names_of = [&](const flatbuffers::Vector<int32_t>* indexes,
                        std::vector<std::string>* into) {
        if (!indexes) return true;
        for (int32_t i : *indexes) {
            if (i < 0 || size_t(i) >= tensor_names.size()) return false;
            into->push_back(tensor_names[size_t(i)]);
        }
        return true;
    };
    if (const auto* ops = root->oplist()) {
        for (const hnq::ModelOp* op : *ops) {
            const std::string name = op->name() ? op->name()->str() : "";
            const int32_t type = op->type();
            // Input operators become graph inputs under their own operator name and get no node.
            if (type == hnq::OpType_Input) {
                inputs.push_back(name);
                continue;
            }
            auto node = std::make_shared<TmpNode>();
            node->name = name;
            node->op_type = hnq::opTypeName(type);
            // This points into the model bytes and copies nothing, so the bytes must outlive any
            // use of engine_op.
            node->engine_op = reinterpret_cast<const flatbuffers::Table*>(op);
            node->kind = hnq_node_kind(type);
            if (node->kind == NodeKind_Relu) {
                const hnq::ReluParams* relu = op->paramsAsReluParams();
                // A Relu with a stored non-zero slope is not a plain Relu: a slope of 0.1 makes it
                // PRelu, while an absent or zero slope leaves it Relu. The distinction matters to
                // fusion, whose table lists only Relu as an activation.
                if (relu && reinterpret_cast<const flatbuffers::Table*>(relu)->CheckField(hnq::ReluParams::VT_SLOPE) &&
                    relu->slope() != 0.0f) {
                    node->kind = NodeKind_PRelu;
                }
            }
            if (!names_of(op->inputIndexes(), &node->inputs) ||
                !names_of(op->outputIndexes(), &node->outputs)) {
                QIV_LOGE("Op %s names a tensor index out of range", name.c_str());
                // Everything gathered so far is dropped, including the output names read before
                // the loop, so a failed import leaves no partial graph behind.
                nodes.clear();
                order.clear();
                inputs.clear();
                outputs.clear();
                return false;
            }
            order.push_back(node->name);
            nodes.emplace(node->name, node);
        }
    }
    return true;
}

}  // namespace QIV
