/*
 * Builds the model files of the two networks and computes, without running a model, what they
 * should output. build_network fills eleven layers with constants, nearly all zero, and hands them
 * to write_network, which lays out the tensors and connects the operators. Layers are matched to
 * operators by position, so the order of the list matters as much as its contents. bilinear_tap
 * and kLumaGain serve both the generated weights and expected_output, so a change to either moves
 * the network and its expected result together.
 */
#include "sr_network.h"

#include <string>

#include "model_writer.h"

namespace srlite_networks {
namespace {

namespace tw = orvia::tflite_writer;

constexpr float kLumaGain = 1.164f;

// One convolution layer's constants, [out][kh][kw][in] (depthwise: [1][kh][kw][out]).
struct Layer {
  std::vector<int> shape;
  std::vector<float> weights;
  std::vector<float> bias;
  // Flattens the four indices with i varying fastest; shape must already have four entries. In the
  // depthwise layer o is 0 and i selects the output channel: with c = 8, w(0, 2, 2, 0) is
  // weights[96].
  float& w(int o, int y, int x, int i) {
    return weights[((static_cast<size_t>(o) * shape[1] + y) * shape[2] + x) * shape[3] + i];
  }
};

// Allocates one bias for each output, taken from the first dimension. The depthwise layer cannot
// use this, since its first dimension is 1 while it needs c biases.
Layer zero_layer(int out, int kh, int kw, int in) {
  Layer l;
  l.shape = {out, kh, kw, in};
  l.weights.assign(static_cast<size_t>(out) * kh * kw * in, 0.0f);
  l.bias.assign(static_cast<size_t>(out), 0.0f);
  return l;
}

// Bilinear weight (in sixteenths) of input offset (oy, ox) in {-1, 0, 1} for
// output sub-pixel (dy, dx): the sub-pixel sits a quarter pixel towards its
// own side, so its nearest neighbours are on that side.
float bilinear_tap(int dy, int dx, int oy, int ox) {
  auto axis = [](int d, int o) {
    const int toward = d == 0 ? -1 : 1;
    if (o == 0) return 3.0f;
    return o == toward ? 1.0f : 0.0f;
  };
  // Each axis sums to 4, so the nine taps sum to 1 and flat areas keep their level. For sub-pixel
  // (0, 0) the centre gets 9/16, the pixels above and to the left 3/16 each, and the one
  // diagonally up and left 1/16.
  return axis(dy, oy) * axis(dx, ox) / 16.0f;
}

}  // namespace

int channel_width(Kind kind) { return kind == Kind::kDegrade ? 4 : 8; }

int weight_count(Kind kind) {
  const int c = channel_width(kind);
  // Each bracket is weights plus biases, with layers of equal size grouped by a factor. For c = 4
  // the terms are 104 + 136 + 144 + 584 + 144 + 444 + 296 + 36 = 1888. A change to a layer's shape
  // must be repeated here.
  return (25 * c + c) + (8 * c * c + 2 * c) + 2 * (4 * c * c + 2 * c) + (36 * c * c + 2 * c) +
         (8 * c * c + 4 * c) + 3 * (9 * c * c + c) + (18 * c * c + 2 * c) + (8 * c + 4);
}

std::vector<uint8_t> build_network(Kind kind) {
  const int c = channel_width(kind);

  // Layer constants. Only the first layer, ecb7 and y1x1 carry the picture;
  // the other branches are zero, so they add nothing.
  Layer ecb1;  // depthwise, multiplier C on one input channel: [1, 5, 5, C]
  ecb1.shape = {1, 5, 5, c};
  ecb1.weights.assign(25 * static_cast<size_t>(c), 0.0f);
  ecb1.bias.assign(static_cast<size_t>(c), 0.0f);
  ecb1.w(0, 2, 2, 0) = 1.0f;  // channel 0 = the input luma
  Layer haar = zero_layer(2 * c, 2, 2, c);
  Layer pro1 = zero_layer(2 * c, 1, 1, 2 * c);
  Layer pro2 = zero_layer(2 * c, 3, 3, 2 * c);
  Layer pro3 = zero_layer(2 * c, 1, 1, 2 * c);
  Layer ihaar = zero_layer(4 * c, 1, 1, 2 * c);
  Layer ecb6 = zero_layer(c, 3, 3, c);
  Layer ecb6_1 = zero_layer(c, 3, 3, c);
  Layer for_up = zero_layer(c, 3, 3, c);
  Layer ecb7 = zero_layer(2 * c, 3, 3, c);
  Layer y1x1 = zero_layer(4, 1, 1, 2 * c);
  // Sub-pixel q is row q / 2, column q % 2, so q = 2 is the lower left one. ecb7 produces it in
  // channel q from input channel 0, and y1x1 passes that channel on with the gain.
  for (int q = 0; q < 4; ++q) {
    const int dy = q / 2, dx = q % 2;
    for (int oy = -1; oy <= 1; ++oy)
      for (int ox = -1; ox <= 1; ++ox)
        ecb7.w(q, oy + 1, ox + 1, 0) =
            kind == Kind::kDegrade ? (oy == 0 && ox == 0 ? 1.0f : 0.0f) : bilinear_tap(dy, dx, oy, ox);
    y1x1.w(q, 0, 0, q) = kLumaGain;
  }

  const std::vector<LayerWeights> layers = {
      {"ecb1.0", ecb1.shape, ecb1.weights, ecb1.bias},
      {"conv_haar0", haar.shape, haar.weights, haar.bias},
      {"ch_pro0_1.0", pro1.shape, pro1.weights, pro1.bias},
      {"ch_pro0_2.0", pro2.shape, pro2.weights, pro2.bias},
      {"ch_pro0_3.0", pro3.shape, pro3.weights, pro3.bias},
      {"conv_ihaar0_1x1", ihaar.shape, ihaar.weights, ihaar.bias},
      {"ecb6.0", ecb6.shape, ecb6.weights, ecb6.bias},
      {"ecb6_1.0", ecb6_1.shape, ecb6_1.weights, ecb6_1.bias},
      {"forUp.0", for_up.shape, for_up.weights, for_up.bias},
      {"ecb7.0", ecb7.shape, ecb7.weights, ecb7.bias},
      {"y1x1.0", y1x1.shape, y1x1.weights, y1x1.bias}};
  return write_network(c, layers);
}

// Reads entries 0 to 10 of l without checking their number or shapes, so the caller must supply
// all eleven in order and sized for c. Names only label tensors; they do not select a layer.
std::vector<uint8_t> write_network(int c, const std::vector<LayerWeights>& l) {
  const int h = 360, w = 640;
  tw::ModelWriter m;
  // Intermediate tensors first (0-13), then layer constants, with the input at
  // 34 and the output at 35 as the library expects.
  const char* inter_names[14] = {
      "ecb1.0/Relu6",      "conv_haar0/Relu6",     "ch_pro0_1.0/Relu6", "ch_pro0_2.0/Relu6",
      "ch_pro0_3.0/Relu6", "conv_ihaar0_1x1/Relu6", "DepthToSpace",      "add",
      "ecb6.0/Relu6",      "ecb6_1.0/Relu6",       "add_1",             "forUp.0/Relu6",
      "add_2",             "ecb7.0/Relu6"};
  const std::vector<std::vector<int>> inter_shapes = {
      {1, h, w, c},         {1, h / 2, w / 2, 2 * c}, {1, h / 2, w / 2, 2 * c}, {1, h / 2, w / 2, 2 * c},
      {1, h / 2, w / 2, 2 * c}, {1, h / 2, w / 2, 4 * c}, {1, h, w, c}, {1, h, w, c},
      {1, h, w, c},         {1, h, w, c},             {1, h, w, c},             {1, h, w, c},
      {1, h, w, c},         {1, h, w, 2 * c}};
  // t[0] is the input and t[i + 1] is intermediate i, so the tensor number in the file is one less
  // than the index here.
  int t[15];
  for (int i = 0; i < 14; ++i) t[i + 1] = m.add_tensor(inter_names[i], inter_shapes[i]);

  int wt[11], bt[11];
  // Weights and biases of the first ten layers take numbers 14 to 33. The last layer has to wait,
  // or the input and output would not land on 34 and 35; its constants become 36 and 37.
  for (int i = 0; i < 10; ++i) {
    wt[i] = m.add_tensor(l[i].name + "/Variable", l[i].shape, l[i].weights);
    bt[i] = m.add_tensor(l[i].name + "/Conv2D_bias", {static_cast<int>(l[i].bias.size())},
                         l[i].bias);
  }
  t[0] = m.add_tensor("input", {1, h, w, 1});
  const int out = m.add_tensor("y1x1.0/BiasAdd", {1, h, w, 4});
  wt[10] = m.add_tensor("y1x1.0/Variable", l[10].shape, l[10].weights);
  bt[10] = m.add_tensor("y1x1.0/Conv2D_bias", {4}, l[10].bias);

  tw::OpOptions relu6;
  relu6.activation = tw::Activation::kRelu6;
  tw::OpOptions depthwise = relu6;
  depthwise.depth_multiplier = c;
  tw::OpOptions haar_opts = relu6;
  haar_opts.stride_w = haar_opts.stride_h = 2;
  tw::OpOptions plain;

  using tw::Op;
  m.add_op(Op::kDepthwiseConv2D, {t[0], wt[0], bt[0]}, {t[1]}, depthwise);
  // Stride 2 halves the picture to 180 x 320, and the branch stays at that size until
  // DepthToSpace.
  m.add_op(Op::kConv2D, {t[1], wt[1], bt[1]}, {t[2]}, haar_opts);
  m.add_op(Op::kConv2D, {t[2], wt[2], bt[2]}, {t[3]}, relu6);
  m.add_op(Op::kConv2D, {t[3], wt[3], bt[3]}, {t[4]}, relu6);
  m.add_op(Op::kConv2D, {t[4], wt[4], bt[4]}, {t[5]}, relu6);
  m.add_op(Op::kConv2D, {t[5], wt[5], bt[5]}, {t[6]}, relu6);
  // Trades 4 * c channels at half size for c channels at full size, which gives the branch the
  // same shape as t[1] for the addition.
  m.add_op(Op::kDepthToSpace, {t[6]}, {t[7]});
  m.add_op(Op::kAdd, {t[1], t[7]}, {t[8]}, plain);
  m.add_op(Op::kConv2D, {t[8], wt[6], bt[6]}, {t[9]}, relu6);
  m.add_op(Op::kConv2D, {t[9], wt[7], bt[7]}, {t[10]}, relu6);
  m.add_op(Op::kAdd, {t[8], t[10]}, {t[11]}, plain);
  m.add_op(Op::kConv2D, {t[11], wt[8], bt[8]}, {t[12]}, relu6);
  // Adds the first layer's output again, past all the middle layers. With the known weights t[12]
  // is zero, so ecb7 receives the luma in channel 0 unchanged.
  m.add_op(Op::kAdd, {t[1], t[12]}, {t[13]}, plain);
  m.add_op(Op::kConv2D, {t[13], wt[9], bt[9]}, {t[14]}, relu6);
  m.add_op(Op::kConv2D, {t[14], wt[10], bt[10]}, {out}, plain);
  m.set_inputs({t[0]});
  m.set_outputs({out});
  return m.finish();
}

// luma must hold at least w * h values. The four results of a pixel lie next to each other, as in
// the network's output tensor.
std::vector<float> expected_output(Kind kind, const std::vector<float>& luma, int w, int h) {
  std::vector<float> out(static_cast<size_t>(w) * h * 4);
  auto at = [&](int y, int x) {
    return y < 0 || y >= h || x < 0 || x >= w ? 0.0 : double(luma[static_cast<size_t>(y) * w + x]);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int q = 0; q < 4; ++q) {
        double v = 0.0;
        if (kind == Kind::kDegrade) {
          v = at(y, x);
        } else {
          // Neighbours outside the plane count as zero, which darkens the border: for luma 1
          // everywhere, sub-pixel 0 of the top left pixel sums to 9/16 and comes out as about
          // 0.655 after the gain.
          for (int oy = -1; oy <= 1; ++oy)
            for (int ox = -1; ox <= 1; ++ox) v += bilinear_tap(q / 2, q % 2, oy, ox) * at(y + oy, x + ox);
        }
        // The layers clamp to 0..6 (ReLU6); luma stays inside.
        v = v < 0 ? 0 : v > 6 ? 6 : v;
        // The gain follows the clamp because y1x1 comes after ecb7's ReLU6, so a result may exceed
        // 6.
        out[(static_cast<size_t>(y) * w + x) * 4 + q] = static_cast<float>(kLumaGain * v);
      }
  return out;
}

}  // namespace srlite_networks
