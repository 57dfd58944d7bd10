// Element types, shapes and the tensors that become NNAPI operands.
#pragma once

#include <android/NeuralNetworks.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace onnx {
class TensorProto;
}

enum QIV_DTYPE : int32_t {
    Int32 = 0,
    FP32 = 1,
    FP16 = 2,
    QUInt8PerTensor = 3,
    QInt8PerChannel = 4,
    QInt32 = 5,
    BOOL = 10,
    Int32_TENSOR = 11,
    Int64 = 12,
    FP64 = 13,
    QIV_DTYPE_NONE = 99,
};

std::ostream& operator<<(std::ostream& os, QIV_DTYPE dtype);

namespace QIV {

enum class TensorRole : uint8_t { Input = 1, Immediate = 2, Output = 4, Initializer = 8 };

std::ostream& operator<<(std::ostream& os, TensorRole role);

size_t dtype_size(QIV_DTYPE dtype);
bool is_quantized(QIV_DTYPE dtype);
QIV_DTYPE onnx_to_dtype(int32_t data_type);

// The values of a TensorProto: raw_data when not empty, else the elements of
// the first non-empty field of float_data, double_data, int64_data,
// int32_data, uint64_data (string_data holds no packed elements and counts as
// no data). `length` (when given) receives the number of bytes available.
const void* tensor_proto_data(const onnx::TensorProto& proto, size_t* length = nullptr);
void set_tensor_proto_data(onnx::TensorProto& proto, const void* bytes, size_t length);

struct NNAPIShape {
    int32_t n = 0, c = 0, h = 0, w = 0;
    int32_t rank = 0;
    std::vector<int32_t> dims;
    bool use_vector = false;

    static NNAPIShape nchw(int32_t n, int32_t c, int32_t h, int32_t w);
    static NNAPIShape vector(std::vector<int32_t> dims);

    std::vector<int32_t> to_dims(bool nchw) const;
    bool same_as(const NNAPIShape& other) const;
    int32_t element_count() const;
};

struct QuantParams {
    const float* scale = nullptr;
    const int32_t* zero_point = nullptr;
    const int32_t* channel_axis = nullptr;
};

class NNAPITensor {
public:
    // Raw bytes in the tensor's own element type (copied; no data when bytes
    // is null or length is 0).
    NNAPITensor(TensorRole role, const std::string& name, const NNAPIShape& shape,
                QIV_DTYPE dtype, const void* bytes, size_t length);
    // Converting constructors: the source in another element type becomes the
    // tensor's data in `target`, quantised when the target is quantised.
    // `source_length`, when not SIZE_MAX, is how many source bytes are there;
    // a source shorter than the shape needs is refused (the tensor gets no data).
    NNAPITensor(TensorRole role, const std::string& name, const NNAPIShape& shape,
                QIV_DTYPE source, QIV_DTYPE target, const void* source_data,
                const QuantParams* quant, size_t source_length = SIZE_MAX);
    NNAPITensor(TensorRole role, const std::string& name, const NNAPIShape& shape,
                QIV_DTYPE target, const onnx::TensorProto* proto, const QuantParams* quant);
    virtual ~NNAPITensor();

    const std::string& get_name() const { return name_; }
    const NNAPIShape& get_shape() const { return shape_; }
    TensorRole get_role() const { return role_; }
    QIV_DTYPE get_dtype() const { return dtype_; }
    bool is_quantized() const { return QIV::is_quantized(dtype_); }
    float get_scale(int index) const { return scales_[size_t(index)]; }
    const std::vector<float>& get_scales() const { return scales_; }
    int32_t get_zero_point() const { return zero_point_; }
    int32_t get_channel_dim() const { return channel_dim_; }
    const uint8_t* get_data() const { return data_.get(); }
    uint8_t* get_data() { return data_.get(); }
    // Bytes held in data (not necessarily byte_size()).
    size_t data_length() const { return data_length_; }
    // The data buffer itself: a compilation keeps the buffers it handed to
    // NNAPI alive, so they outlive the model and are never rewritten under it.
    std::shared_ptr<const uint8_t[]> shared_data() const { return data_; }

    void set_scales(const std::vector<float>& scales);
    void set_zero_point(int32_t zero_point) { zero_point_ = zero_point; }
    void set_channel_dim(int32_t dim) { channel_dim_ = dim; }
    void set_shape(const NNAPIShape& shape);
    void set_dtype(QIV_DTYPE dtype) { dtype_ = dtype; }
    void set_role(TensorRole role) { role_ = role; }
    // Replaces the data with a new buffer holding a copy of the bytes.
    void set_data(const void* bytes, size_t length);

    size_t byte_size() const;
    bool is_consistent() const;
    ANeuralNetworksOperandType to_operand_type() const;

private:
    friend struct ConversionAccess;
    TensorRole role_;
    NNAPIShape shape_;
    QIV_DTYPE dtype_;
    std::shared_ptr<uint8_t[]> data_;
    size_t data_length_ = 0;
    std::string name_;
    std::vector<float> scales_;
    int32_t zero_point_ = 0;
    int32_t channel_dim_ = 0;
};

}  // namespace QIV
