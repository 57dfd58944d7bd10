// What the convolution-like operators (ordinary, depthwise, grouped
// convolution, fully connected, pooling) share: their geometry, the output
// extent with four explicit pads, and constant weights and biases.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "model.h"

namespace QIV {

// Geometry in NNAPI's sense: heights first, pads as top, left, bottom, right.
struct ConvGeometry {
    std::array<int32_t, 2> strides{1, 1};       // h, w
    std::array<int32_t, 4> pads{0, 0, 0, 0};    // top, left, bottom, right
    std::array<int32_t, 2> dilations{1, 1};     // h, w
    int32_t group = 1;
    bool relu = false;
    bool relu6 = false;
};

// Reads the geometry of an ONNX Conv or an engine convolution op. The engine
// keeps x (width) and y (height) fields, which land on the width and height
// operands. False, with a log line, for geometry NNAPI cannot take (short
// attribute lists, automatic padding, strides or dilations below 1, negative
// pads, an engine op without its common table).
bool read_conv_geometry(const TmpNode& node, ConvGeometry* geometry);

// The fused activation code of a convolution: RELU when a Relu was fused into
// it, the engine op's own ReLU / ReLU6 flags taking precedence.
int32_t fused_activation(const ConvGeometry& geometry, const char* fused_output_name);

// Output extent for explicit padding: (in + top + bottom - dilation*(k-1) - 1)
// / stride + 1 per axis, c replaced by `channels`.
NNAPIShape explicit_pad_output_shape(const NNAPIShape& input, int32_t channels,
                                     const std::array<int32_t, 4>& pads,
                                     const std::array<int32_t, 2>& strides,
                                     const std::array<int32_t, 2>& dilations, int32_t kernel_h,
                                     int32_t kernel_w);

// One source element as a number: single precision for every source but FP64,
// which keeps double precision.
double element_as_number(QIV_DTYPE type, const uint8_t* p);

// Checks filter dimensions read from a model before they size or index
// anything: every one must be positive, and the element count times
// `element_bytes` must fit in size_t. Gives that byte count.
bool filter_bytes(const std::vector<int32_t>& dims, size_t element_bytes, size_t* bytes);

// "{a,b,c,d}" for a log line.
std::string dims_text(const std::vector<int32_t>& dims);

// Copies out*kh*kw*in elements of `es` bytes from [out][in][kh][kw] into
// [out][kh][kw][in].
std::vector<uint8_t> filter_to_nhwc(const uint8_t* src, size_t es, size_t out, size_t kh,
                                    size_t kw, size_t in);

// How a convolution's bias is made.
struct BiasRequest {
    std::string name;          // initializer name, or the generated name without bias
    bool from_node = false;    // false: out zeros
    int32_t out = 0;           // number of values
    QIV_DTYPE type = FP32;     // FP32, FP16 or QInt32
    float input_scale = 0.0f;  // quantised bias only
    const NNAPITensor* weight = nullptr;  // its scales (per channel or first)
    const char* missing_data_message = "cannot fetch bias";
};

// Builds (does not register) a bias from the node's initializer or zeros.
// Null, with a log line, when the initializer has no data, too few values or
// an element type no conversion handles. A quantised bias joins the model's
// list of biases that follow their weight's scales through updates.
std::shared_ptr<NNAPITensor> make_bias(const TmpNode& node, const BiasRequest& request, QIVModel& model);

// Repeats the bias data `factor` times (one copy per folded channel group),
// unless it already holds factor*out values. False when it holds neither.
bool fold_bias(NNAPITensor& bias, int32_t out, int32_t factor);

}  // namespace QIV
