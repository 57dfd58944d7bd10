/*
 * Translates element types between ONNX, QIV_DTYPE and NNAPI, gives access to the values inside a
 * TensorProto, and implements the shape and tensor classes. A tensor's shape, element type and
 * data are set independently: byte_size follows from the first two, while data_length_ records
 * what set_data really copied. to_operand_type combines type, rank and quantisation into an NNAPI
 * description.
 */
#include "tensor.h"

#include <cstring>

#include "onnx.pb.h"

std::ostream& operator<<(std::ostream& os, QIV_DTYPE dtype) {
    switch (dtype) {
        case Int32: return os << "Int32";
        case FP32: return os << "FP32";
        case FP16: return os << "FP16";
        case QUInt8PerTensor: return os << "QUInt8PerTensor";
        case QInt8PerChannel: return os << "QInt8PerChannel";
        case QInt32: return os << "QInt32";
        case BOOL: return os << "BOOL";
        case Int32_TENSOR: return os << "Int32_TENSOR";
        // Int64, FP64 and QIV_DTYPE_NONE have no case of their own and print as Unknown.
        default: return os << "Unknown";
    }
}

namespace QIV {

std::ostream& operator<<(std::ostream& os, TensorRole role) {
    switch (role) {
        case TensorRole::Input: return os << "Input";
        case TensorRole::Immediate: return os << "Immediate";
        case TensorRole::Output: return os << "Output";
        case TensorRole::Initializer: return os << "Initializer";
        default: return os << "Unknown";
    }
}

size_t dtype_size(QIV_DTYPE dtype) {
    switch (dtype) {
        case Int32:
        case FP32:
        case QInt32:
        case Int32_TENSOR:
            return 4;
        case FP16:
            return 2;
        case Int64:
        case FP64:
            return 8;
        case QIV_DTYPE_NONE:
            return 0;
        // Covers the two 8-bit quantised types and BOOL.
        default:
            return 1;
    }
}

bool is_quantized(QIV_DTYPE dtype) {
    // QInt32 counts as quantised, while Int32_TENSOR does not, although both become the same NNAPI
    // tensor type.
    return dtype == QUInt8PerTensor || dtype == QInt8PerChannel || dtype == QInt32;
}

QIV_DTYPE onnx_to_dtype(int32_t data_type) {
    switch (data_type) {
        case onnx::TensorProto_DataType_FLOAT: return FP32;
        case onnx::TensorProto_DataType_INT32: return Int32;
        case onnx::TensorProto_DataType_INT64: return Int64;
        case onnx::TensorProto_DataType_FLOAT16: return FP16;
        case onnx::TensorProto_DataType_DOUBLE: return FP64;
        default: return QIV_DTYPE_NONE;
    }
}

namespace {

template <typename Field>
const void* field_data(const Field& f, size_t* length) {
    // sizeof looks only at the type of Get(0) and never calls it, so an empty field is no problem.
    if (length) *length = size_t(f.size()) * sizeof(f.Get(0));
    return f.data();
}

}  // namespace

// The pointer borrows the proto's own storage and is valid only until that field changes. The
// length counts bytes as the field stores them, so three int32_data elements give 12 whatever
// data_type says.
const void* tensor_proto_data(const onnx::TensorProto& proto, size_t* length) {
    if (!proto.raw_data().empty()) {
        if (length) *length = proto.raw_data().size();
        return proto.raw_data().data();
    }
    if (proto.float_data_size() > 0) return field_data(proto.float_data(), length);
    if (proto.double_data_size() > 0) return field_data(proto.double_data(), length);
    if (proto.int64_data_size() > 0) return field_data(proto.int64_data(), length);
    if (proto.int32_data_size() > 0) return field_data(proto.int32_data(), length);
    if (proto.uint64_data_size() > 0) return field_data(proto.uint64_data(), length);
    if (length) *length = 0;
    return nullptr;
}

// Tests the fields in the same order as tensor_proto_data, so the bytes go back to where that
// function reads them. A proto without data stays unchanged.
void set_tensor_proto_data(onnx::TensorProto& proto, const void* bytes, size_t length) {
    auto overwrite = [&](auto* field) {
        const size_t room = size_t(field->size()) * sizeof(field->Get(0));
        // A typed field keeps its element count. With 8 floats (32 bytes), 40 bytes given are cut
        // to 32, and 12 bytes given leave the last five floats as they were.
        std::memcpy(field->mutable_data(), bytes, length < room ? length : room);
    };
    if (!proto.raw_data().empty()) {
        // Unlike the typed fields, raw_data takes on the new length. The temporary string is
        // complete before the assignment, so bytes may point into the old raw_data.
        proto.set_raw_data(std::string(static_cast<const char*>(bytes), length));
    } else if (proto.float_data_size() > 0) {
        overwrite(proto.mutable_float_data());
    } else if (proto.double_data_size() > 0) {
        overwrite(proto.mutable_double_data());
    } else if (proto.int64_data_size() > 0) {
        overwrite(proto.mutable_int64_data());
    } else if (proto.int32_data_size() > 0) {
        overwrite(proto.mutable_int32_data());
    } else if (proto.uint64_data_size() > 0) {
        overwrite(proto.mutable_uint64_data());
    }
}

NNAPIShape NNAPIShape::nchw(int32_t n, int32_t c, int32_t h, int32_t w) {
    NNAPIShape s;
    s.n = n;
    s.c = c;
    s.h = h;
    s.w = w;
    s.rank = 4;
    return s;
}

NNAPIShape NNAPIShape::vector(std::vector<int32_t> dims) {
    NNAPIShape s;
    // The rank has to be read before dims is moved away.
    s.rank = int32_t(dims.size());
    s.dims = std::move(dims);
    s.use_vector = true;
    return s;
}

// A vector shape comes back as stored, whatever nchw_order says. Otherwise the order matters only
// at rank 4: n=1, c=3, h=224, w=224 gives {1, 3, 224, 224} or {1, 224, 224, 3}.
std::vector<int32_t> NNAPIShape::to_dims(bool nchw_order) const {
    if (use_vector) return dims;
    switch (rank) {
        case 1: return {w};
        case 2: return {h, w};
        case 3: return {c, h, w};
        case 4: return nchw_order ? std::vector<int32_t>{n, c, h, w} : std::vector<int32_t>{n, h, w, c};
        default: return {};
    }
}

bool NNAPIShape::same_as(const NNAPIShape& other) const {
    if (rank != other.rank) return false;
    // Both sides are compared in NHWC order, so nchw(1, 3, 224, 224) equals a vector shape {1,
    // 224, 224, 3}.
    const std::vector<int32_t> a = to_dims(false), b = other.to_dims(false);
    for (int32_t i = 0; i < rank; ++i) {
        // rank is a public field and may exceed the number of dimensions present; missing ones
        // count as 0.
        const int32_t x = size_t(i) < a.size() ? a[size_t(i)] : 0;
        const int32_t y = size_t(i) < b.size() ? b[size_t(i)] : 0;
        if (x != y) return false;
    }
    return true;
}

// A scalar counts as one element, as does a field-based shape with a rank outside 1 to 4. Large
// products wrap: 65536 x 65536 gives 0.
int32_t NNAPIShape::element_count() const {
    // Products in 32-bit arithmetic, wrapping as the platform's int does.
    auto mul = [](int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); };
    if (use_vector) {
        int32_t count = 1;
        for (int32_t d : dims) count = mul(count, d);
        return count;
    }
    switch (rank) {
        case 1: return w;
        case 2: return mul(h, w);
        case 3: return mul(mul(c, h), w);
        case 4: return mul(mul(mul(n, c), h), w);
        default: return 1;
    }
}

NNAPITensor::NNAPITensor(TensorRole role, const std::string& name, const NNAPIShape& shape,
                         QIV_DTYPE dtype, const void* bytes, size_t length)
    : role_(role), shape_(shape), dtype_(dtype), name_(name) {
    if (bytes && length != 0) set_data(bytes, length);
}

NNAPITensor::~NNAPITensor() = default;

void NNAPITensor::set_scales(const std::vector<float>& scales) {
    if (&scales != &scales_) scales_ = scales;
}

void NNAPITensor::set_shape(const NNAPIShape& shape) {
    if (&shape == &shape_) return;
    shape_ = shape;
}

void NNAPITensor::set_data(const void* bytes, size_t length) {
    // The copy is finished before data_ is replaced, so bytes may point into the current buffer. A
    // length of 0 still leaves a non-null pointer, which is_consistent takes as data.
    std::shared_ptr<uint8_t[]> fresh(new uint8_t[length]);
    if (length) std::memcpy(fresh.get(), bytes, length);
    data_ = std::move(fresh);
    data_length_ = length;
}

size_t NNAPITensor::byte_size() const {
    // The count is sign-extended, so a negative one becomes a very large size.
    return dtype_size(dtype_) * size_t(int64_t(shape_.element_count()));
}

// An initializer must have data, and a tensor in another role must have none.
bool NNAPITensor::is_consistent() const {
    return role_ == TensorRole::Initializer ? data_ != nullptr : data_ == nullptr;
}

// The dimensions pointer stays null; for a rank above 0 the caller has to point it at an array
// that it keeps itself.
ANeuralNetworksOperandType NNAPITensor::to_operand_type() const {
    ANeuralNetworksOperandType t{};
    t.dimensionCount = uint32_t(shape_.rank);
    t.type = -1;  // no operand type: NNAPI refuses the operand
    const float first_scale = scales_.empty() ? 0.0f : scales_[0];
    switch (dtype_) {
        case Int32: t.type = ANEURALNETWORKS_INT32; break;
        case FP32:
            // NNAPI has separate codes for scalars and tensors, so a rank 0 FP32 becomes a scalar
            // operand.
            t.type = shape_.rank == 0 ? ANEURALNETWORKS_FLOAT32 : ANEURALNETWORKS_TENSOR_FLOAT32;
            break;
        case FP16: t.type = ANEURALNETWORKS_TENSOR_FLOAT16; break;
        case QUInt8PerTensor:
            t.type = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
            t.scale = first_scale;
            t.zeroPoint = zero_point_;
            break;
        // No scale is set here: NNAPI takes per-channel scales through a separate call on the
        // added operand.
        case QInt8PerChannel: t.type = ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL; break;
        case QInt32:
            t.type = ANEURALNETWORKS_TENSOR_INT32;
            t.scale = first_scale;
            t.zeroPoint = zero_point_;
            break;
        case BOOL: t.type = ANEURALNETWORKS_BOOL; break;
        case Int32_TENSOR: t.type = ANEURALNETWORKS_TENSOR_INT32; break;
        default: break;
    }
    return t;
}

}  // namespace QIV
