/*
 * Each probe declares its operands on a Probe object, gives the constant ones their bytes, and
 * passes lists of operand indices to Probe::run, which adds the operation, closes the model and
 * compiles it. Operands have to be declared before run, because every operation refers to them by
 * index. Constant operands appear among the operation's inputs but not among the model's inputs.
 * Nothing is executed, so the constants only have to be valid in type, size and quantisation.
 */
#include "probes.h"

#include <cstring>
#include <vector>

#include "log.h"
#include "nnapi_binding.h"

namespace QIV {
namespace {

// The result borrows the storage of dims, so the vector must outlive the use of the returned
// struct. Scale and zero point stay 0 here; Probe::tensor fills them in for quantised types.
ANeuralNetworksOperandType fast_operand(QIV_DTYPE dtype, const std::vector<uint32_t>& dims) {
    ANeuralNetworksOperandType t{};
    switch (dtype) {
        case FP32: t.type = ANEURALNETWORKS_TENSOR_FLOAT32; break;
        case FP16: t.type = ANEURALNETWORKS_TENSOR_FLOAT16; break;
        case QUInt8PerTensor: t.type = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM; break;
        case QInt8PerChannel: t.type = ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL; break;
        case Int32_TENSOR: t.type = ANEURALNETWORKS_TENSOR_INT32; break;
        default:
            QIV_LOGE("Unsupported `QIV_DTYPE` for fast_operand");
            t.type = 0;
            break;
    }
    t.dimensionCount = uint32_t(dims.size());
    t.dimensions = dims.empty() ? nullptr : dims.data();
    return t;
}

// The first n bytes of the little-endian 32-bit integers 0, 1, 2, ... laid end to end.
std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t word = uint32_t(i / 4);
        // Shifting picks the byte out of its word: byte 4 is the low byte of word 1, so 1, and
        // byte 1025 is the second byte of word 256, also 1.
        bytes[i] = uint8_t(word >> (8 * (i % 4)));
    }
    return bytes;
}

// One probe model under construction; frees its NNAPI objects when done.
class Probe {
public:
    Probe() { nnapi.ANeuralNetworksModel_create(&model_); }
    // The compilation goes before the model it was created from. The member vectors are destroyed
    // after this body, so the dimension and value buffers outlive both NNAPI objects.
    ~Probe() {
        if (compilation_) nnapi.ANeuralNetworksCompilation_free(compilation_);
        nnapi.ANeuralNetworksModel_free(model_);
    }
    // A copy would free the same NNAPI handles a second time.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    uint32_t tensor(QIV_DTYPE dtype, std::vector<uint32_t> dims, float scale, int32_t zp) {
        // The dimensions are stored first, so that the operand type points into dims_ and not into
        // the parameter. When dims_ grows, the inner vectors are moved and keep their heap blocks,
        // so earlier pointers stay valid.
        dims_.push_back(std::move(dims));
        ANeuralNetworksOperandType t = fast_operand(dtype, dims_.back());
        if (is_quantized(dtype)) {
            t.scale = scale;
            t.zeroPoint = zp;
        }
        return add(t);
    }
    uint32_t operand(const ANeuralNetworksOperandType& t) { return add(t); }
    uint32_t scalar_i32(int32_t value) {
        ANeuralNetworksOperandType t{};
        t.type = ANEURALNETWORKS_INT32;
        const uint32_t i = add(t);
        // A pointer to the parameter is enough, since four bytes are under the 128-byte limit and
        // NNAPI copies them during the call.
        nnapi.ANeuralNetworksModel_setOperandValue(model_, int32_t(i), &value, 4);
        return i;
    }
    uint32_t scalar_bool(bool value) {
        ANeuralNetworksOperandType t{};
        t.type = ANEURALNETWORKS_BOOL;
        const uint32_t i = add(t);
        // An NNAPI BOOL value is one byte wide, so the flag is written out as an explicit 0 or 1.
        const uint8_t byte = value ? 1 : 0;
        nnapi.ANeuralNetworksModel_setOperandValue(model_, int32_t(i), &byte, 1);
        return i;
    }
    // Values longer than 128 bytes are kept by pointer: the buffer lives as
    // long as the probe.
    void value(uint32_t index, std::vector<uint8_t> bytes) {
        // Moving keeps each vector's heap block in place, so pointers already given to NNAPI
        // survive later growth of buffers_.
        buffers_.push_back(std::move(bytes));
        nnapi.ANeuralNetworksModel_setOperandValue(model_, int32_t(index), buffers_.back().data(),
                                                   buffers_.back().size());
    }
    ANeuralNetworksModel* model() { return model_; }

    // Call this once per probe, after all operands and constants are set: finishing the model
    // closes it to changes, and compilation_ has room for one handle. The answer is the status of
    // the final compilation step.
    bool run(int32_t operation, std::vector<uint32_t> inputs, uint32_t output,
             std::vector<uint32_t> model_inputs, ANeuralNetworksDevice* device) {
        const uint32_t outs[] = {output};
        nnapi.ANeuralNetworksModel_addOperation(model_, operation, uint32_t(inputs.size()),
                                                inputs.data(), 1, outs);
        nnapi.ANeuralNetworksModel_identifyInputsAndOutputs(
            model_, uint32_t(model_inputs.size()), model_inputs.data(), 1, outs);
        nnapi.ANeuralNetworksModel_finish(model_);
        const ANeuralNetworksDevice* devices[] = {device};
        // Naming a single device ties the answer to that device, so another one cannot take over
        // the operation.
        nnapi.ANeuralNetworksCompilation_createForDevices(model_, devices, 1, &compilation_);
        return nnapi.ANeuralNetworksCompilation_finish(compilation_) == ANEURALNETWORKS_NO_ERROR;
    }

private:
    // NNAPI numbers operands from 0 in the order they are added, and next_ mirrors that count. An
    // operand added to the model by any other route would shift every later index.
    uint32_t add(const ANeuralNetworksOperandType& t) {
        nnapi.ANeuralNetworksModel_addOperand(model_, &t);
        return next_++;
    }
    ANeuralNetworksModel* model_ = nullptr;
    ANeuralNetworksCompilation* compilation_ = nullptr;
    uint32_t next_ = 0;
    std::vector<std::vector<uint32_t>> dims_;  // operand types point into these
    std::vector<std::vector<uint8_t>> buffers_;
};

// Adds an all-zero bias with one element per output channel. For 16 channels it takes 64 bytes
// when quantised or FP32 and 32 bytes for FP16.
uint32_t add_bias(Probe& p, QIV_DTYPE dtype, uint32_t channels, float quant_scale) {
    ANeuralNetworksOperandType t{};
    std::vector<uint32_t> dims = {channels};
    uint32_t index;
    size_t bytes;
    // Quantised convolutions take a 32-bit integer bias whatever the 8-bit input type is. The
    // operand type is built by hand because fast_operand has no case for QInt32.
    if (is_quantized(dtype)) {
        t.type = ANEURALNETWORKS_TENSOR_INT32;
        t.dimensionCount = 1;
        t.dimensions = dims.data();
        t.scale = quant_scale;
        index = p.operand(t);
        bytes = 4 * channels;
    } else {
        index = p.tensor(dtype, dims, 0.0f, 0);
        bytes = dtype_size(dtype) * channels;
    }
    p.value(index, std::vector<uint8_t>(bytes, 0));
    return index;
}

}  // namespace

bool probe_activation(ANeuralNetworksDevice* device, QIV_DTYPE dtype, int32_t operation,
                      uint8_t zero_point, float scale) {
    Probe p;
    const uint32_t in = p.tensor(dtype, {1, 1, 1, 8}, scale, zero_point);
    const uint32_t out = p.tensor(dtype, {1, 1, 1, 8}, scale, zero_point);
    // Input and output share one scale and zero point, which Probe::tensor ignores for float
    // types.
    return p.run(operation, {in}, out, {in}, device);
}

bool probe_add(ANeuralNetworksDevice* device, QIV_DTYPE dtype) {
    Probe p;
    const uint32_t a = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 0);
    const uint32_t b = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 0);
    const uint32_t out = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 0);
    // ADD takes a fuse code as its third input; 0 is ANEURALNETWORKS_FUSED_NONE.
    const uint32_t fuse = p.scalar_i32(0);
    return p.run(ANEURALNETWORKS_ADD, {a, b, fuse}, out, {a, b}, device);
}

bool probe_prelu_single_alpha(ANeuralNetworksDevice* device, QIV_DTYPE dtype) {
    Probe p;
    const uint32_t in = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 0);
    const uint32_t out = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 0);
    const uint32_t alpha = p.tensor(dtype, {1}, 0.1f, 0);
    std::vector<uint8_t> value(dtype_size(dtype));
    const uint32_t two_hundred = 200;
    // Copies as many low-order bytes as one element has: one for an 8-bit type, two for FP16, four
    // for FP32. The limit of 4 keeps the read inside two_hundred.
    std::memcpy(value.data(), &two_hundred, value.size() < 4 ? value.size() : 4);
    p.value(alpha, value);
    return p.run(ANEURALNETWORKS_PRELU, {in, alpha}, out, {in}, device);
}

bool probe_prelu_channel_alpha(ANeuralNetworksDevice* device, QIV_DTYPE dtype) {
    Probe p;
    const uint32_t in = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 5);
    const uint32_t alpha = p.tensor(dtype, {1, 1, 1, 8}, 0.001f, 10);
    const uint32_t out = p.tensor(dtype, {1, 1, 1, 8}, 0.1f, 5);
    std::vector<uint8_t> value;
    if (is_quantized(dtype)) {
        // With zero point 10 and scale 0.001, a stored 20 stands for (20 - 10) x 0.001 = 0.01 in
        // every channel.
        value.assign(8, 20);
    } else {
        std::vector<uint8_t> words(32);
        for (size_t i = 0; i < 8; ++i) words[4 * i] = 20;
        // Keeps eight elements' worth of bytes: all 32 for FP32, the first 16 for FP16. Elements
        // may be at most 4 bytes wide, as words holds no more than 32 bytes.
        value.assign(words.begin(), words.begin() + long(dtype_size(dtype) * 8));
    }
    p.value(alpha, value);
    return p.run(ANEURALNETWORKS_PRELU, {in, alpha}, out, {in}, device);
}

bool probe_conv2d(ANeuralNetworksDevice* device, QIV_DTYPE dtype, int32_t fuse_code) {
    Probe p;
    const uint32_t in = p.tensor(dtype, {1, 299, 299, 16}, 0.1f, 0);
    const uint32_t filter = p.tensor(dtype, {16, 3, 3, 16}, 0.1f, 125);
    // The filter has 16 x 3 x 3 x 16 = 2304 elements, which makes 9216 bytes for FP32.
    p.value(filter, counting_bytes(dtype_size(dtype) * 2304));
    // NNAPI wants the bias scale to equal input scale x filter scale, here 0.1 x 0.1 = 0.01.
    const uint32_t bias = add_bias(p, dtype, 16, 0.01f);
    std::vector<uint32_t> inputs = {in, filter, bias};
    // Four paddings, two strides and the fuse code, in the order CONV_2D expects. With no padding
    // and stride 1, a 3-wide filter turns 299 into 299 - 3 + 1 = 297, the size declared for the
    // output.
    for (int32_t v : {0, 0, 0, 0, 1, 1, fuse_code}) inputs.push_back(p.scalar_i32(v));
    const uint32_t out = p.tensor(dtype, {1, 297, 297, 16}, 0.1f, 125);
    const bool ok = p.run(ANEURALNETWORKS_CONV_2D, inputs, out, {in}, device);
    const char* name = nullptr;
    nnapi.ANeuralNetworksDevice_getName(device, &name);
    if (!ok) QIV_LOGE("Fail to load backend: %s on %d", name ? name : "", int(dtype));
    return ok;
}

bool probe_conv2d_per_channel(ANeuralNetworksDevice* device) {
    Probe p;
    const uint32_t in = p.tensor(QUInt8PerTensor, {1, 299, 299, 32}, 0.1f, 0);
    const uint32_t filter = p.tensor(QInt8PerChannel, {32, 3, 3, 32}, 0.0f, 0);
    const std::vector<float> scales(32, 0.1f);
    const ANeuralNetworksSymmPerChannelQuantParams params{0, 32, scales.data()};
    // Per-channel scales cannot travel in the operand type, so they are attached by index once the
    // filter operand exists: 32 scales along dimension 0, the output channels.
    nnapi.ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(p.model(), int32_t(filter),
                                                                   &params);
    p.value(filter, counting_bytes(9216));
    // QInt32 selects the integer branch of add_bias. The scale is 0 because the steps follow from
    // the filter's channel scales.
    const uint32_t bias = add_bias(p, QInt32, 32, 0.0f);
    std::vector<uint32_t> inputs = {in, filter, bias};
    for (int32_t v : {0, 0, 0, 0, 1, 1, 0}) inputs.push_back(p.scalar_i32(v));
    const uint32_t out = p.tensor(QUInt8PerTensor, {1, 297, 297, 32}, 0.1f, 0);
    return p.run(ANEURALNETWORKS_CONV_2D, inputs, out, {in}, device);
}

bool probe_max_pool(ANeuralNetworksDevice* device, QIV_DTYPE dtype) {
    Probe p;
    const uint32_t in = p.tensor(dtype, {1, 66, 119, 64}, 0.1f, 0);
    std::vector<uint32_t> inputs = {in};
    // After paddings and strides come the window's width 119 and height 66. The window covers the
    // whole 66 x 119 input, hence the 1 x 1 output.
    for (int32_t v : {0, 0, 0, 0, 1, 1, 119, 66, 0}) inputs.push_back(p.scalar_i32(v));
    const uint32_t out = p.tensor(dtype, {1, 1, 1, 64}, 0.1f, 0);
    return p.run(ANEURALNETWORKS_MAX_POOL_2D, inputs, out, {in}, device);
}

bool probe_grouped_conv2d(ANeuralNetworksDevice* device, QIV_DTYPE dtype) {
    Probe p;
    const uint32_t in = p.tensor(dtype, {1, 299, 299, 32}, 0.1f, 0);
    // The last dimension is the input channels per group: 32 channels in 2 groups give 16. That
    // makes 32 x 3 x 3 x 16 = 4608 filter elements.
    const uint32_t filter = p.tensor(dtype, {32, 3, 3, 16}, 0.1f, 0);
    p.value(filter, counting_bytes(dtype_size(dtype) * 4608));
    const uint32_t bias = add_bias(p, dtype, 32, 0.01f);
    std::vector<uint32_t> inputs = {in, filter, bias};
    // Compared with CONV_2D, a group count (2) comes before the fuse code.
    for (int32_t v : {0, 0, 0, 0, 1, 1, 2, 0}) inputs.push_back(p.scalar_i32(v));
    // False selects the NHWC layout, which the shapes here use.
    inputs.push_back(p.scalar_bool(false));
    const uint32_t out = p.tensor(dtype, {1, 297, 297, 32}, 0.1f, 0);
    return p.run(ANEURALNETWORKS_GROUPED_CONV_2D, inputs, out, {in}, device);
}

}  // namespace QIV
