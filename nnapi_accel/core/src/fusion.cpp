// Which activations are fused into their producers: a Relu right after a Conv
// or an Add whose output nothing else reads.
#include <algorithm>

#include "log.h"
#include "model.h"

namespace QIV {

// Maps the kind of a producer to the kinds of activation it can absorb. The table is built on the
// first call and shared afterwards.
const std::unordered_map<int32_t, std::vector<int32_t>>& fusion_table() {
    static const std::unordered_map<int32_t, std::vector<int32_t>> table = {
        {NodeKind_Conv, {NodeKind_Relu}},
        {NodeKind_Add, {NodeKind_Relu}},
    };
    return table;
}

// Works in two passes: the first records candidate pairs while counting how often each tensor is
// read, the second keeps those whose counts allow fusion. The order must list producers before
// consumers, since a producer not yet visited is not found.
FusionPlan plan_fusion(const TmpGraph& graph) {
    std::unordered_map<std::string, std::string> producer;
    std::unordered_map<std::string, std::vector<std::string>> node_outputs;
    std::unordered_map<std::string, int32_t> node_kind;
    std::unordered_map<std::string, int> use_count;
    FusionPlan plan;
    std::vector<std::string> recorded;  // producers with records, in record order
    const auto& table = fusion_table();
    for (const std::string& name : graph.order) {
        const std::shared_ptr<TmpNode> node = graph.get_node(name);
        if (!node) continue;
        node_kind.emplace(node->name, node->kind);
        node_outputs.emplace(node->name, node->outputs);
        for (const std::string& out : node->outputs) producer.emplace(out, node->name);
        for (const std::string& in : node->inputs) {
            auto it = use_count.find(in);
            if (it != use_count.end()) {
                ++it->second;
                continue;
            }
            // Only the first reader of a tensor can become a candidate; later readers just raise
            // the count, which the second pass checks.
            use_count.emplace(in, 1);
            const auto p = producer.find(in);
            if (p == producer.end()) continue;
            const auto row = table.find(node_kind[p->second]);
            if (row == table.end()) continue;
            if (std::find(row->second.begin(), row->second.end(), int32_t(node->kind)) ==
                row->second.end()) {
                continue;
            }
            if (node->outputs.size() != 1) continue;
            if (plan.activation.emplace(p->second, node->name).second) {
                plan.fused_output.emplace(p->second, node->outputs[0]);
                recorded.push_back(p->second);
            }
        }
    }
    for (const std::string& p : recorded) {
        bool stands = true;
        // Each output of the producer must have exactly one reader. If a Conv output feeds both a
        // Relu and an Add, its count is 2 and the candidate is withdrawn; an output no node reads
        // withdraws it too.
        for (const std::string& out : node_outputs[p]) {
            const auto it = use_count.find(out);
            if (it == use_count.end() || it->second != 1) stands = false;
        }
        if (stands) {
            plan.skip.push_back(plan.activation[p]);
        } else {
            QIV_LOGE("Stop fuse node:%s", p.c_str());
            plan.activation.erase(p);
            plan.fused_output.erase(p);
        }
    }
    return plan;
}

}  // namespace QIV
