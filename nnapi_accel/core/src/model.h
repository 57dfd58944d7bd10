// The model handle: the operand registry, the operators built from the
// imported graph, quantisation values and the shared input and output blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "capability.h"
#include "nnapi_data.h"
#include "nnapi_operator.h"
#include "quantised_bias.h"
#include "tensor.h"
#include "tmp_graph.h"

struct QIVModelCompilation;

using QIVShapeMap = std::unordered_map<std::string, QIV::NNAPIShape>;

struct QIVModel {
    QIVModel(const QIV::TmpGraph& graph, const QIVShapeMap& input_shapes,
             const QIVDeviceCapability& capability, const char* quant_json);
    ~QIVModel();
    QIVModel(const QIVModel&) = delete;
    QIVModel& operator=(const QIVModel&) = delete;

    QIV_DTYPE compute_dtype() const;
    int get_quant_value(const std::string& key, float* out) const;
    uint32_t add_tensor(const std::shared_ptr<QIV::NNAPITensor>& tensor);
    std::shared_ptr<QIV::NNAPITensor> find_tensor(const std::string& name) const;
    uint32_t get_tensor_index(const QIV::NNAPITensor* tensor) const;
    uint32_t get_tensor_index(const std::shared_ptr<QIV::NNAPITensor>& tensor) const {
        return get_tensor_index(tensor.get());
    }
    bool use_nhwc() const;
    void unsafe_update_initialzer(const char* name, const void* data, int byte_count,
                                  const std::vector<float>& scales, float zero_point);
    void resize(const QIVShapeMap& input_shapes);
    void allocate_io_memory();
    QIVModelCompilation* compile();

    // Whether the build expressed the whole graph; when not, `build_error`
    // says what was missing and the model must not be handed out.
    bool complete() const { return build_error.empty(); }

    std::vector<std::shared_ptr<QIV::NNAPIOperator>> operators;
    std::vector<std::shared_ptr<QIV::NNAPITensor>> tensors;
    std::unordered_map<const QIV::NNAPITensor*, uint32_t> tensor_index;
    std::unordered_map<std::string, std::shared_ptr<QIV::NNAPITensor>> tensor_by_name;
    std::vector<uint32_t> input_indices;
    std::vector<uint32_t> output_indices;
    QIVDeviceCapability capability;
    std::unordered_map<std::string, float> quant_values;
    std::unordered_map<std::string, std::shared_ptr<QIV::NNAPIData>> input_memories;
    std::unordered_map<std::string, std::shared_ptr<QIV::NNAPIData>> output_memories;
    std::unordered_map<std::string, QIV::NNAPIShape> input_shapes;
    // Every 32-bit quantised bias with its real values: an update that gives
    // a weight new scales quantises the biases beside it again.
    std::vector<QIV::QuantisedBias> quantised_biases;
    std::string build_error;

private:
    void read_quant_json(const char* json);
    void set_io_quant(QIV::NNAPITensor& tensor, const std::string& name) const;
    void build_operators(const QIV::TmpGraph& graph);
};

namespace QIV {

// Which producer kinds can absorb which following activation kinds.
const std::unordered_map<int32_t, std::vector<int32_t>>& fusion_table();

struct FusionPlan {
    std::unordered_map<std::string, std::string> fused_output;  // producer -> output name
    std::unordered_map<std::string, std::string> activation;    // producer -> activation node
    std::vector<std::string> skip;                              // activation nodes absorbed
};

FusionPlan plan_fusion(const TmpGraph& graph);

}  // namespace QIV
