/*
 * Computes operators on the CPU in float arithmetic, one kernel per operator type, found through a
 * table that runKernel looks up by name. Inputs arrive by port position, with null for an
 * unconnected optional one, and integer tensors too are held as floats. Output shapes are set
 * before a kernel runs; the kernel sizes and fills the data. Kernels index straight from those
 * shapes and attributes, so a node has to pass checkGraph first. Tensors are flat and row-major,
 * and many kernels split them into blocks around one axis.
 */
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace hiai_sub {
namespace {

using hiai_om::attrBool;
using hiai_om::attrFloat;
using hiai_om::attrInt;
using hiai_om::attrInts;
using hiai_om::attrString;
using Dims = std::vector<int64_t>;
using Kernel = std::function<void(const hiai_om::Node&, const std::vector<const Value*>&, std::vector<Value>&)>;

// Relies on the check having refused shapes whose element count is negative, since the cast would
// turn those into huge sizes.
size_t count(const Dims& d) { return size_t(hiai_om::elementCount(d)); }

// Sizes the output from the input's data, so the output's declared shape must hold the same number
// of elements.
void unary(const std::vector<const Value*>& in, std::vector<Value>& out, const std::function<float(float)>& f) {
  Value& y = out[0];
  y.data.resize(in[0]->data.size());
  std::transform(in[0]->data.begin(), in[0]->data.end(), y.data.begin(), f);
}

// Element-wise over numpy-style broadcast operands.
void binary(const std::vector<const Value*>& in, std::vector<Value>& out, const std::function<float(float, float)>& f) {
  Value& y = out[0];
  const size_t r = y.shape.size();
  Dims a = in[0]->shape, b = in[1]->shape;
  // Missing leading dimensions become 1: {3} against an output of {2, 3} is read as {1, 3}.
  a.insert(a.begin(), r - a.size(), 1);
  b.insert(b.begin(), r - b.size(), 1);
  y.data.resize(count(y.shape));
  std::vector<size_t> idx(r, 0);
  for (size_t i = 0; i < y.data.size(); ++i) {
    size_t ia = 0, ib = 0;
    for (size_t k = 0; k < r; ++k) {
      // Builds the flat index one dimension at a time. A dimension of 1 adds nothing, which
      // repeats its element: for {1, 3} at output index (1, 2) the result is 0 * 3 + 2 = 2.
      ia = ia * size_t(a[k]) + (a[k] == 1 ? 0 : idx[k]);
      ib = ib * size_t(b[k]) + (b[k] == 1 ? 0 : idx[k]);
    }
    y.data[i] = f(in[0]->data[ia], in[1]->data[ib]);
    // Steps the index like an odometer: the last axis moves first, and an axis that reaches its
    // end returns to 0 and carries to its left.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < size_t(y.shape[k])) break;
      idx[k] = 0;
    }
  }
}

// The slope matters in mode 5 alone, and a mode without a case of its own falls to the clamp
// between 0 and 6.
float activate(int64_t mode, float v, float slope) {
  switch (mode) {
    case 0: return 1.0f / (1.0f + std::exp(-v));
    case 1: return std::max(v, 0.0f);
    case 2: return std::tanh(v);
    case 5: return v < 0.0f ? v * slope : v;
    case 6: return std::fabs(v);
    default: return std::min(std::max(v, 0.0f), 6.0f);  // 14: relu6
  }
}

// Kernel size, stride and dilation, height before width, and the leading pads. Trailing pads are
// not needed, because taps beyond the input are skipped and the output size is already fixed.
struct Window {
  int64_t kh, kw, sh, sw, dh, dw, top, left;
};

// Direct grouped convolution (depthwise is the case group = channels) over
// input elements of type T, summed in Acc from start(o) on; finish(o, sum)
// gives the output value of channel o.
template <typename T, typename Acc, typename Start, typename Finish>
void convolveWith(const std::vector<T>& x, const Dims& xShape, const Value& w, int64_t group, const Window& win,
                  Value& y, Start start, Finish finish) {
  // Data is laid out as batch, channel, height, width; the filter as output channel, input channel
  // within the group, height, width.
  const int64_t n = xShape[0], ic = xShape[1], ih = xShape[2], iw = xShape[3];
  const int64_t oc = y.shape[1], oh = y.shape[2], ow = y.shape[3];
  // Channels per group. With 8 inputs, 4 outputs and 2 groups, output 3 belongs to group 3 / 2 = 1
  // and reads inputs 4 to 7.
  const int64_t icg = ic / group, ocg = oc / group;
  y.data.assign(count(y.shape), 0.0f);
  for (int64_t b = 0; b < n; ++b)
    for (int64_t o = 0; o < oc; ++o) {
      const int64_t g = o / ocg;
      for (int64_t oy = 0; oy < oh; ++oy)
        for (int64_t ox = 0; ox < ow; ++ox) {
          Acc s = start(o);
          for (int64_t i = 0; i < icg; ++i)
            for (int64_t ky = 0; ky < win.kh; ++ky) {
              // The input row under this tap. With top pad 1, the first tap of output row 0 falls
              // on row -1 and is skipped, which equals padding with zeros.
              const int64_t iy = oy * win.sh - win.top + ky * win.dh;
              if (iy < 0 || iy >= ih) continue;
              for (int64_t kx = 0; kx < win.kw; ++kx) {
                const int64_t ix = ox * win.sw - win.left + kx * win.dw;
                if (ix < 0 || ix >= iw) continue;
                // Both factors become Acc before they are multiplied, so the integer form sums
                // exact products.
                s += Acc(x[size_t(((b * ic + g * icg + i) * ih + iy) * iw + ix)]) *
                     Acc(w.data[size_t(((o * icg + i) * win.kh + ky) * win.kw + kx)]);
              }
            }
          y.data[size_t(((b * oc + o) * oh + oy) * ow + ox)] = finish(o, s);
        }
    }
}

// The float form: the bias, or 0 without one, starts each sum, and the sum is the output as it
// stands.
void convolve(const Value& x, const Value& w, const Value* bias, int64_t group, const Window& win, Value& y) {
  convolveWith<float, float>(
      x.data, x.shape, w, group, win, y, [bias](int64_t o) { return bias ? bias->data[size_t(o)] : 0.0f; },
      [](int64_t, float s) { return s; });
}

// The leading pads of a window operator: "SAME" centres the window, the
// explicit pads hold otherwise (VALID drops them for the numeric modes).
std::pair<int64_t, int64_t> leadingPads(const Dims& x, const Dims& y, const Window& w, bool same, bool valid,
                                        const Dims& pads) {
  if (valid) return {0, 0};
  // The list holds the top pad first and the left pad third.
  if (!same) return {pads[0], pads[2]};
  // Padding that the last window needs beyond the input. Input 5, output 3, stride 2, kernel 3
  // gives 4 + 2 + 1 - 5 = 2, so one row leads. When the total is odd the extra row falls at the
  // end, as the halving rounds down.
  const int64_t th = std::max<int64_t>(0, (y[2] - 1) * w.sh + (w.kh - 1) * w.dh + 1 - x[2]);
  const int64_t tw = std::max<int64_t>(0, (y[3] - 1) * w.sw + (w.kw - 1) * w.dw + 1 - x[3]);
  return {th / 2, tw / 2};
}

void convolution(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& w = *in[1];
  const Dims stride = attrInts(node, "stride", {1, 1}), dil = attrInts(node, "dilation", {1, 1});
  const Dims pads = attrInts(node, "pad", {0, 0, 0, 0});
  const int64_t padMode = attrInt(node, "pad_mode", 0);
  // The kernel size comes from the filter's shape. The pads start at 0 and are set next, since
  // leadingPads needs the other fields of the window.
  Window win{w.shape[2], w.shape[3], stride[0], stride[1], dil[0], dil[1], 0, 0};
  std::tie(win.top, win.left) = leadingPads(in[0]->shape, out[0].shape, win, padMode == 6, padMode == 5, pads);
  convolve(*in[0], w, in[2], attrInt(node, "group", 1), win, out[0]);
}

// Same computation with other attribute names and a textual pad mode, of which only "SAME" is told
// apart; the explicit pads hold for the rest.
void depthwise(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& w = *in[1];
  const Dims stride = attrInts(node, "strides", {1, 1}), dil = attrInts(node, "dilations", {1, 1});
  const Dims pads = attrInts(node, "pads", {0, 0, 0, 0});
  Window win{w.shape[2], w.shape[3], stride[0], stride[1], dil[0], dil[1], 0, 0};
  std::tie(win.top, win.left) =
      leadingPads(in[0]->shape, out[0].shape, win, attrString(node, "pad_mode", "SPECIFIC") == "SAME", false, pads);
  // One group per input channel leaves a single input channel per filter. More outputs than inputs
  // are possible: 3 inputs and 6 outputs give two filters per channel.
  convolve(*in[0], w, in[2], in[0]->shape[1], win, out[0]);
}

// Quantised convolution: the input is quantised as the operator says,
// q = clamp(round(x / x_quant_scale) + x_quant_offset, 0, 255) with ties away
// from zero; the products of (q - offset) and the int8 filter are summed
// exactly with the int32 bias, and each output channel's sum is scaled back
// by x_quant_scale times that channel's filter scale.
void quantizedConvolution(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out,
                          bool depthwise) {
  const Value& x = *in[0];
  const Value& w = *in[1];
  const Dims stride = attrInts(node, "stride", {1, 1}), dil = attrInts(node, "dilation", {1, 1});
  const Dims pads = attrInts(node, "pad", {0, 0, 0, 0});
  // In the depthwise form, mode 5 does not drop the explicit pads, unlike in the grouped form.
  const int64_t padMode = attrInt(node, "pad_mode", 0);
  Window win{w.shape[2], w.shape[3], stride[0], stride[1], dil[0], dil[1], 0, 0};
  std::tie(win.top, win.left) =
      leadingPads(x.shape, out[0].shape, win, padMode == 6, padMode == 5 && !depthwise, pads);
  const double scale = attrFloat(node, "x_quant_scale", 1.0f);
  const int64_t offset = attrInt(node, "x_quant_offset", 0);
  // Indexed by output channel, so the list needs one scale for each.
  const std::vector<float>& filterScales = node.attrs.at("filter_quant_scales").fl;
  std::vector<int64_t> q(x.data.size());
  for (size_t i = 0; i < q.size(); ++i) {
    // With scale 0.5 and offset 10, 1.3 becomes round(2.6) + 10 = 13 and is stored as 3, while -20
    // clamps to 0 and is stored as -10. Removing the offset here makes a stored 0 mean a real
    // zero, so the taps skipped as padding add the right amount.
    const double v = std::round(double(x.data[i]) / scale) + double(offset);
    q[i] = int64_t(std::min(255.0, std::max(0.0, v))) - offset;
  }
  // The bias is in the units of the integer sum and joins it before scaling: a total of 100 with
  // input scale 0.5 and filter scale 0.1 comes out as 5.
  const Value* bias = in[2];
  convolveWith<int64_t, int64_t>(
      q, x.shape, w, depthwise ? x.shape[1] : attrInt(node, "group", 1), win, out[0],
      [bias](int64_t o) { return bias ? int64_t(bias->data[size_t(o)]) : int64_t(0); },
      [&](int64_t o, int64_t s) { return float(double(s) * scale * double(filterScales[size_t(o)])); });
}

// Transposed convolution: every input pixel spreads its taps over the output;
// "SPECIFIC" crops the explicit pads, "SAME" centres the output, "VALID"
// keeps every position.
void convTranspose(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  const Value& w = *in[1];
  Value& y = out[0];
  const Dims stride = attrInts(node, "strides", {1, 1}), dil = attrInts(node, "dilations", {1, 1});
  const Dims pads = attrInts(node, "pads", {0, 0, 0, 0});
  const std::string padMode = attrString(node, "pad_mode", "SPECIFIC");
  const int64_t groups = attrInt(node, "groups", 1);
  const int64_t n = x.shape[0], ic = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  const int64_t oc = y.shape[1], oh = y.shape[2], ow = y.shape[3], kh = w.shape[2], kw = w.shape[3];
  // Here the filter is indexed by input channel first, then by output channel within the group,
  // the reverse of convolveWith.
  const int64_t icg = ic / groups, ocg = oc / groups;
  int64_t top = 0, left = 0;
  if (padMode == "SPECIFIC") {
    top = pads[0];
    left = pads[2];
  } else if (padMode == "SAME") {
    // Half of what the full spread has beyond the output: input 3, stride 2, kernel 3 spread over
    // 4 + 2 + 1 = 7 rows, so an output of 5 drops one at the top.
    top = ((ih - 1) * stride[0] + (kh - 1) * dil[0] + 1 - oh) / 2;
    left = ((iw - 1) * stride[1] + (kw - 1) * dil[1] + 1 - ow) / 2;
  }
  y.data.assign(count(y.shape), 0.0f);
  // The bias goes in first because the taps below add onto whatever is there.
  for (int64_t b = 0; b < n; ++b)
    for (int64_t o = 0; o < oc; ++o)
      for (int64_t p = 0; p < oh * ow; ++p) y.data[size_t((b * oc + o) * oh * ow + p)] = in[2] ? in[2]->data[size_t(o)] : 0.0f;
  for (int64_t b = 0; b < n; ++b)
    for (int64_t i = 0; i < ic; ++i) {
      // An input channel feeds only the ocg output channels of its own group.
      const int64_t g = i / icg;
      for (int64_t iy = 0; iy < ih; ++iy)
        for (int64_t ix = 0; ix < iw; ++ix) {
          const float v = x.data[size_t(((b * ic + i) * ih + iy) * iw + ix)];
          for (int64_t og = 0; og < ocg; ++og) {
            const int64_t o = g * ocg + og;
            for (int64_t ky = 0; ky < kh; ++ky) {
              // The output row this tap lands on. With a crop of 1, the first tap of input row 0
              // lands on -1 and is discarded.
              const int64_t y0 = iy * stride[0] - top + ky * dil[0];
              if (y0 < 0 || y0 >= oh) continue;
              for (int64_t kx = 0; kx < kw; ++kx) {
                const int64_t x0 = ix * stride[1] - left + kx * dil[1];
                if (x0 < 0 || x0 >= ow) continue;
                y.data[size_t(((b * oc + o) * oh + y0) * ow + x0)] +=
                    v * w.data[size_t(((i * ocg + og) * kh + ky) * kw + kx)];
              }
            }
          }
        }
    }
}

void pooling(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  Value& y = out[0];
  // Global pooling uses one window as large as the plane and ignores the window, stride and pad
  // attributes.
  const bool global = attrBool(node, "global_pooling", false);
  const Dims window = global ? Dims{x.shape[2], x.shape[3]} : attrInts(node, "window", {1, 1});
  const Dims stride = global ? Dims{1, 1} : attrInts(node, "stride", {1, 1});
  const Dims pads = attrInts(node, "pad", {0, 0, 0, 0});
  const int64_t padMode = attrInt(node, "pad_mode", 0);
  const bool average = attrInt(node, "mode", 0) == 1;
  Window win{window[0], window[1], stride[0], stride[1], 1, 1, 0, 0};
  if (!global) std::tie(win.top, win.left) = leadingPads(x.shape, y.shape, win, padMode == 6, padMode == 5, pads);
  // Batch and channel merge into one count of planes, as pooling never mixes channels.
  const int64_t planes = x.shape[0] * x.shape[1], ih = x.shape[2], iw = x.shape[3], oh = y.shape[2], ow = y.shape[3];
  y.data.resize(count(y.shape));
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t oy = 0; oy < oh; ++oy)
      for (int64_t ox = 0; ox < ow; ++ox) {
        // The window clipped to the input: padding takes no part, in the
        // maximum or in the average's count.
        const int64_t y0 = std::max<int64_t>(0, oy * win.sh - win.top), y1 = std::min(ih, oy * win.sh - win.top + win.kh);
        const int64_t x0 = std::max<int64_t>(0, ox * win.sw - win.left), x1 = std::min(iw, ox * win.sw - win.left + win.kw);
        // Each start value leaves the first element unchanged: 0 for a sum, minus infinity for a
        // maximum.
        float acc = average ? 0.0f : -std::numeric_limits<float>::infinity();
        for (int64_t iy = y0; iy < y1; ++iy)
          for (int64_t ix = x0; ix < x1; ++ix) {
            const float v = x.data[size_t((p * ih + iy) * iw + ix)];
            acc = average ? acc + v : std::max(acc, v);
          }
        // Elements really covered: a 3x3 window at a corner with pad 1 covers 4, and the average
        // divides by 4. A window wholly in the padding yields 0, not an infinity or a division by
        // zero.
        const int64_t n = std::max<int64_t>(0, y1 - y0) * std::max<int64_t>(0, x1 - x0);
        if (average) acc = n > 0 ? acc / float(n) : 0.0f;
        y.data[size_t((p * oh + oy) * ow + ox)] = n > 0 ? acc : 0.0f;
      }
}

// Copies blocks along an axis: the shape splits into outer x axis x inner.
void concat(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  Value& y = out[0];
  const int64_t r = int64_t(y.shape.size());
  int64_t axis = attrInt(node, "axis", 1);
  if (axis < 0) axis += r;
  // For an output of {2, 3, 4} on axis 1, outer is 2 and inner is 4.
  size_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= size_t(y.shape[size_t(k)]);
  for (int64_t k = axis + 1; k < r; ++k) inner *= size_t(y.shape[size_t(k)]);
  y.data.resize(count(y.shape));
  size_t offset = 0;
  const size_t rowOut = size_t(y.shape[size_t(axis)]) * inner;
  // Each input fills its own stretch of every output row. Inputs with 1 and 2 entries on that axis
  // have rows of 4 and 8 in an output row of 12, starting at 0 and 4.
  for (const Value* v : in) {
    const size_t row = size_t(v->shape[size_t(axis)]) * inner;
    for (size_t o = 0; o < outer; ++o)
      std::copy_n(v->data.begin() + std::ptrdiff_t(o * row), row, y.data.begin() + std::ptrdiff_t(o * rowOut + offset));
    offset += row;
  }
}

// Mode 0 multiplies, mode 1 adds with weights and any other takes the maximum. Inputs are read at
// the same flat index without broadcasting, so they must be of equal size.
void eltwise(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const int64_t mode = attrInt(node, "mode", 1);
  std::vector<float> coeff = node.attrs.count("coeff") ? node.attrs.at("coeff").fl : std::vector<float>{};
  // Missing coefficients turn the weighted sum into a plain one. A given list is indexed by input,
  // so it needs a value for each.
  if (coeff.empty()) coeff.assign(in.size(), 1.0f);
  Value& y = out[0];
  y.data.resize(in[0]->data.size());
  for (size_t i = 0; i < y.data.size(); ++i) {
    float acc = mode == 0 ? 1.0f : mode == 1 ? 0.0f : -std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < in.size(); ++k) {
      const float v = in[k]->data[i];
      acc = mode == 0 ? acc * v : mode == 1 ? acc + coeff[k] * v : std::max(acc, v);
    }
    y.data[i] = acc;
  }
}

// Output axis k runs along input axis order[k]. For input {2, 3} and order {1, 0} the strides are
// 3 and 1, so output position (2, 1) reads 2 * 1 + 1 * 3 = 5.
void permute(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Dims order = attrInts(node, "order", {});
  const Value& x = *in[0];
  Value& y = out[0];
  const size_t r = x.shape.size();
  std::vector<size_t> stride(r, 1);
  for (size_t k = r - 1; k-- > 0;) stride[k] = stride[k + 1] * size_t(x.shape[k + 1]);
  y.data.resize(x.data.size());
  std::vector<size_t> idx(r, 0);
  for (size_t i = 0; i < y.data.size(); ++i) {
    size_t src = 0;
    for (size_t k = 0; k < r; ++k) src += idx[k] * stride[size_t(order[k])];
    y.data[i] = x.data[src];
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < size_t(y.shape[k])) break;
      idx[k] = 0;
    }
  }
}

// Multiplies by one factor per channel and adds one offset per channel when the third input is
// connected.
void scale(const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  Value& y = out[0];
  const size_t c = size_t(x.shape[1]), plane = size_t(x.shape[2] * x.shape[3]);
  y.data.resize(x.data.size());
  for (size_t i = 0; i < y.data.size(); ++i) {
    // The division numbers planes across the whole batch, and the remainder gives the channel:
    // with 3 channels and planes of 4, element 17 is in plane 4, which is channel 1 of the second
    // image.
    const size_t ch = (i / plane) % c;
    y.data[i] = x.data[i] * in[1]->data[ch] + (in[2] ? in[2]->data[ch] : 0.0f);
  }
}

void depthToSpace(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  Value& y = out[0];
  const int64_t b = attrInt(node, "block_size", 1);
  const bool nhwc = attrString(node, "data_format", "NHWC") == "NHWC";
  const bool dcr = attrString(node, "mode", "DCR") == "DCR";
  const int64_t n = y.shape[0];
  const int64_t oc = nhwc ? y.shape[3] : y.shape[1], oh = nhwc ? y.shape[1] : y.shape[2], ow = nhwc ? y.shape[2] : y.shape[3];
  // The input's sizes follow from the output's: with block size 2, one output channel of 4x4 comes
  // from four channels of 2x2.
  const int64_t ic = oc * b * b, ih = oh / b, iw = ow / b;
  y.data.resize(x.data.size());
  for (int64_t bn = 0; bn < n; ++bn)
    for (int64_t c = 0; c < oc; ++c)
      for (int64_t oy = 0; oy < oh; ++oy)
        for (int64_t ox = 0; ox < ow; ++ox) {
          const int64_t i = oy % b, j = ox % b;
          // DCR counts output channels fastest, then block positions; the other mode keeps the b *
          // b channels of one output together. For 3 output channels, block 2, c 1, i 1, j 0, DCR
          // reads channel 2 * 3 + 1 = 7 and the other reads 4 + 2 + 0 = 6.
          const int64_t sc = dcr ? (i * b + j) * oc + c : c * b * b + i * b + j;
          const int64_t sy = oy / b, sx = ox / b;
          // Only the position of the channel in the flat index changes with the layout.
          const size_t src = nhwc ? size_t(((bn * ih + sy) * iw + sx) * ic + sc) : size_t(((bn * ic + sc) * ih + sy) * iw + sx);
          const size_t dst = nhwc ? size_t(((bn * oh + oy) * ow + ox) * oc + c) : size_t(((bn * oc + c) * oh + oy) * ow + ox);
          y.data[dst] = x.data[src];
        }
}

void softmax(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  Value& y = out[0];
  const int64_t r = int64_t(x.shape.size());
  int64_t axis = attrInt(node, "axis", 1);
  if (axis < 0) axis += r;
  size_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= size_t(x.shape[size_t(k)]);
  for (int64_t k = axis + 1; k < r; ++k) inner *= size_t(x.shape[size_t(k)]);
  const size_t len = size_t(x.shape[size_t(axis)]);
  y.data.resize(x.data.size());
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inner; ++i) {
      // The first element of one line along the axis; its neighbours on that line are inner apart.
      const size_t base = o * len * inner + i;
      // Subtracting the line's maximum makes the largest exponent 0, so big inputs do not
      // overflow: two values of 1000 give 0.5 each. The result is the same, as the common factor
      // cancels out.
      float m = -std::numeric_limits<float>::infinity();
      for (size_t k = 0; k < len; ++k) m = std::max(m, x.data[base + k * inner]);
      float sum = 0.0f;
      for (size_t k = 0; k < len; ++k) sum += std::exp(x.data[base + k * inner] - m);
      for (size_t k = 0; k < len; ++k) y.data[base + k * inner] = std::exp(x.data[base + k * inner] - m) / sum;
    }
}

// Zeros around the input: the paddings give (before, after) per dimension.
void pad(const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  Value& y = out[0];
  // Everything starts at zero and only the input's elements are written, so the border needs no
  // pass of its own.
  y.data.assign(count(y.shape), 0.0f);
  std::vector<size_t> before(4);
  // The amounts before each dimension sit at the even positions. Those after it are not read,
  // because the output shape already includes them.
  for (size_t k = 0; k < 4; ++k) before[k] = size_t(in[1]->data[2 * k]);
  const Dims& xs = x.shape;
  const Dims& ys = y.shape;
  for (int64_t n = 0; n < xs[0]; ++n)
    for (int64_t c = 0; c < xs[1]; ++c)
      for (int64_t h = 0; h < xs[2]; ++h)
        for (int64_t w = 0; w < xs[3]; ++w) {
          const size_t src = size_t(((n * xs[1] + c) * xs[2] + h) * xs[3] + w);
          const size_t dst = ((((size_t(n) + before[0]) * size_t(ys[1]) + size_t(c) + before[1]) * size_t(ys[2]) +
                               size_t(h) + before[2]) * size_t(ys[3])) + size_t(w) + before[3];
          y.data[dst] = x.data[src];
        }
}

// Row-major strides of a shape.
std::vector<size_t> stridesOf(const Dims& d) {
  // {2, 3, 4} gives {12, 4, 1}, built from the last dimension back.
  std::vector<size_t> st(d.size(), 1);
  for (size_t k = d.size(); k-- > 1;) st[k - 1] = st[k] * size_t(d[k]);
  return st;
}

// outer x axis x inner split of a shape around one dimension.
void aroundAxis(const Dims& d, size_t axis, size_t& outer, size_t& len, size_t& inner) {
  // {2, 3, 4} around axis 1 gives 2, 3 and 4; the element (o, a, i) then lies at (o * len + a) *
  // inner + i.
  outer = inner = 1;
  for (size_t k = 0; k < axis; ++k) outer *= size_t(d[k]);
  for (size_t k = axis + 1; k < d.size(); ++k) inner *= size_t(d[k]);
  len = size_t(d[axis]);
}

// Counts a negative axis from the end, so -1 at rank 4 is 3; other values pass unchanged.
int64_t wrapped(int64_t axis, size_t rank) { return axis < 0 ? axis + int64_t(rank) : axis; }

void splitD(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  size_t outer, len, inner;
  aroundAxis(x.shape, size_t(wrapped(attrInt(node, "split_dim", 0), x.shape.size())), outer, len, inner);
  // Equal parts, their number taken from the outputs: length 6 over three outputs gives 2 each.
  const size_t part = len / out.size();
  for (size_t p = 0; p < out.size(); ++p) {
    out[p].data.resize(outer * part * inner);
    for (size_t o = 0; o < outer; ++o)
      std::copy_n(x.data.begin() + std::ptrdiff_t((o * len + p * part) * inner), part * inner,
                  out[p].data.begin() + std::ptrdiff_t(o * part * inner));
  }
}

// The parts follow the output shapes the check inferred.
void split(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  const size_t axis = size_t(wrapped(attrInt(node, "axis", 1), x.shape.size()));
  size_t outer, len, inner;
  aroundAxis(x.shape, axis, outer, len, inner);
  // Parts may differ in size, so the start moves on by each one: outputs of 1 and 2 begin at 0 and
  // 1.
  size_t start = 0;
  for (Value& y : out) {
    const size_t part = size_t(y.shape[axis]);
    y.data.resize(outer * part * inner);
    for (size_t o = 0; o < outer; ++o)
      std::copy_n(x.data.begin() + std::ptrdiff_t((o * len + start) * inner), part * inner,
                  y.data.begin() + std::ptrdiff_t(o * part * inner));
    start += part;
  }
}

// Reads an integer tensor back from its float storage, which is exact up to 16777216 in magnitude;
// a fraction would be cut off.
Dims intsOf(const Value& v) {
  Dims d;
  for (float f : v.data) d.push_back(int64_t(f));
  return d;
}

// Fills y (its shape already set) from x at lo + i x step along every axis of
// x, i running over 0 .. n - 1 per axis, the last axis fastest.
void gatherBox(const Value& x, const std::vector<int64_t>& lo, const std::vector<int64_t>& step,
               const std::vector<int64_t>& n, Value& y) {
  // The index runs over the axes of x, not of y, whose shape may have gained or lost dimensions of
  // 1. What must hold is that the product of n equals the element count of y.
  const size_t r = x.shape.size();
  const std::vector<size_t> st = stridesOf(x.shape);
  y.data.resize(count(y.shape));
  std::vector<int64_t> idx(r, 0);
  for (size_t i = 0; i < y.data.size(); ++i) {
    size_t src = 0;
    // Position and step are combined as signed numbers before the cast, so a negative step works:
    // lo 4 with step -2 reads 4, 2, 0.
    for (size_t k = 0; k < r; ++k) src += size_t(lo[k] + idx[k] * step[k]) * st[k];
    y.data[i] = x.data[src];
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < n[k]) break;
      idx[k] = 0;
    }
  }
}

// The box of the output's shape at the constant offsets (int32, or their
// bits declared float32).
void slice(const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  std::vector<int64_t> offsets;
  // Uses the constant's raw bytes, because integer bits declared as float would be meaningless as
  // float values.
  hiai_om::constIntBits(in[1]->constant, offsets);
  std::vector<int64_t> lo(x.shape.size());
  // Axes without an offset start at 0.
  for (size_t k = 0; k < lo.size() && k < offsets.size(); ++k) lo[k] = offsets[k];
  gatherBox(x, lo, std::vector<int64_t>(x.shape.size(), 1), out[0].shape, out[0]);
}

void stridedSlice(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  hiai_om::StridedSlicePlan plan;
  // The planner returns the box per input axis, which is what gatherBox needs. Its output shape is
  // not used, as out[0] already has one.
  hiai_om::planStridedSlice(node, in[0]->shape, intsOf(*in[1]), intsOf(*in[2]), intsOf(*in[3]), plan, nullptr);
  gatherBox(*in[0], plan.lo, plan.step, plan.n, out[0]);
}

void pack(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Dims& x = in[0]->shape;
  // Wraps with rank + 1, since the output has one more axis: -1 for inputs of rank 2 means axis 2,
  // after the last.
  const size_t axis = size_t(wrapped(attrInt(node, "axis", 0), x.size() + 1));
  size_t outer = 1, inner = 1;
  for (size_t k = 0; k < axis; ++k) outer *= size_t(x[k]);
  // Starts at axis itself because the new axis goes in front of it. Two {2, 3} inputs on axis 0
  // are laid end to end as blocks of 6; on axis 2 inner is 1 and their elements alternate.
  for (size_t k = axis; k < x.size(); ++k) inner *= size_t(x[k]);
  Value& y = out[0];
  y.data.resize(count(y.shape));
  for (size_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < in.size(); ++j)
      std::copy_n(in[j]->data.begin() + std::ptrdiff_t(o * inner), inner,
                  y.data.begin() + std::ptrdiff_t((o * in.size() + j) * inner));
}

// Integer targets truncate towards zero and saturate to their range.
void cast(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const int64_t to = attrInt(node, "DstT", 0);
  // Infinite limits stand for no clamping. Double holds the 32-bit limits exactly, which float
  // cannot.
  double lo = -std::numeric_limits<double>::infinity(), hi = -lo;
  switch (to) {
    case 2: lo = -128, hi = 127; break;
    case 3: lo = -2147483648.0, hi = 2147483647.0; break;
    case 4: lo = 0, hi = 255; break;
    case 6: lo = -32768, hi = 32767; break;
    case 9: lo = -9223372036854775808.0, hi = 9223372036854775807.0; break;
    default: break;
  }
  const bool integral = to == 2 || to == 3 || to == 4 || to == 6 || to == 9;
  unary(in, out, [=](float v) {
    // This target keeps only whether the value is non-zero.
    if (to == 12) return v != 0.0f ? 1.0f : 0.0f;
    if (!integral) return v;
    // Not-a-number has no integer value and is mapped to 0 before the clamp.
    if (std::isnan(v)) return 0.0f;
    // For the range 0 to 255, 300.7 gives 255 and -3.5 gives 0; for -128 to 127, -3.9 gives -3.
    return float(std::min(std::max(std::trunc(double(v)), lo), hi));
  });
}

void matMul(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& a = *in[0];
  const Value& b = *in[1];
  const bool ta = attrBool(node, "transpose_x1", false), tb = attrBool(node, "transpose_x2", false);
  const size_t m = size_t(out[0].shape[0]), n = size_t(out[0].shape[1]);
  // The length both operands share and sum over. When the first is transposed, it is that
  // operand's row count.
  const size_t kk = size_t(ta ? a.shape[0] : a.shape[1]);
  // Row lengths as stored. Transposing only swaps the roles of the indexes in the product, so
  // nothing is copied.
  const size_t ac = size_t(a.shape[1]), bc = size_t(b.shape[1]);
  out[0].data.resize(m * n);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (size_t k = 0; k < kk; ++k)
        acc += (ta ? a.data[k * ac + i] : a.data[i * ac + k]) * (tb ? b.data[j * bc + k] : b.data[k * bc + j]);
      out[0].data[i * n + j] = acc;
    }
}

// Reduces the listed axes: sum (0), mean (1), max (2), all (3).
void reduce(const Value& x, const Dims& axesIn, int mode, Value& y) {
  const size_t r = x.shape.size();
  std::vector<bool> reduced(r, false);
  // Flags make a repeated axis harmless, and negative axes count from the end.
  for (int64_t a : axesIn) reduced[size_t(wrapped(a, r))] = true;
  // The output index of every input element, accumulated in place.
  Dims kept;
  // Reduced axes stay as 1 here, so the count equals that of the output whether or not its shape
  // keeps them.
  for (size_t k = 0; k < r; ++k) kept.push_back(reduced[k] ? 1 : x.shape[k]);
  const std::vector<size_t> keptStride = stridesOf(kept);
  const size_t n = count(kept);
  // Start values that do not affect the result: minus infinity for the maximum, 1 for all, 0 for
  // sums. Sums run in double to limit rounding.
  std::vector<double> acc(n, mode == 2 ? -std::numeric_limits<double>::infinity() : mode == 3 ? 1.0 : 0.0);
  std::vector<size_t> idx(r, 0);
  for (size_t i = 0; i < x.data.size(); ++i) {
    size_t dst = 0;
    // Elements that differ only along reduced axes share a destination: in {2, 3} reduced over
    // axis 1, element (1, 2) goes to slot 1.
    for (size_t k = 0; k < r; ++k) dst += reduced[k] ? 0 : idx[k] * keptStride[k];
    const double v = x.data[i];
    if (mode == 2) acc[dst] = std::max(acc[dst], v);
    else if (mode == 3) acc[dst] = acc[dst] != 0.0 && v != 0.0 ? 1.0 : 0.0;
    else acc[dst] += v;
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < size_t(x.shape[k])) break;
      idx[k] = 0;
    }
  }
  // Inputs per output, the divisor of the mean: 6 elements into 2 slots gives 3. The test for 0
  // avoids dividing by an empty count.
  const double groups = n == 0 ? 1.0 : double(x.data.size()) / double(n);
  y.data.resize(n);
  for (size_t i = 0; i < n; ++i) y.data[i] = float(mode == 1 ? acc[i] / groups : acc[i]);
}

// Resizing without half-pixel centres: source = destination x scale, the
// scale being in / out, or (in - 1) / (out - 1) with aligned corners.
float resizeScale(int64_t in, int64_t out, bool align) {
  // From 3 to 5, aligned corners give 2 / 4 = 0.5, so output 4 reads exactly source 2; unaligned
  // gives 0.6. A single output has no second corner, and a scale of 0 avoids the division by zero.
  if (align) return out > 1 ? float(in - 1) / float(out - 1) : 0.0f;
  return float(in) / float(out);
}

void resize(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out, bool bilinear) {
  const Value& x = *in[0];
  Value& y = out[0];
  const bool align = attrBool(node, "align_corners", false);
  const int64_t planes = x.shape[0] * x.shape[1], ih = x.shape[2], iw = x.shape[3], oh = y.shape[2], ow = y.shape[3];
  const float sy = resizeScale(ih, oh, align), sx = resizeScale(iw, ow, align);
  y.data.resize(count(y.shape));
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t oy = 0; oy < oh; ++oy)
      for (int64_t ox = 0; ox < ow; ++ox) {
        const float fy = float(oy) * sy, fx = float(ox) * sx;
        const float* plane = x.data.data() + p * ih * iw;
        float v;
        if (bilinear) {
          // The limit guards against rounding that carries the position past the last row or
          // column.
          const int64_t y0 = std::min<int64_t>(int64_t(std::floor(fy)), ih - 1), x0 = std::min<int64_t>(int64_t(std::floor(fx)), iw - 1);
          // At the edge the neighbour is the pixel itself, so the border value repeats. From 2 to
          // 4 unaligned, output 3 falls at 1.5 and takes pixel 1 unchanged.
          const int64_t y1 = std::min(y0 + 1, ih - 1), x1 = std::min(x0 + 1, iw - 1);
          const float dy = fy - float(y0), dx = fx - float(x0);
          // Blends along the width in both rows, then between the rows.
          const float top = plane[y0 * iw + x0] + (plane[y0 * iw + x1] - plane[y0 * iw + x0]) * dx;
          const float bottom = plane[y1 * iw + x0] + (plane[y1 * iw + x1] - plane[y1 * iw + x0]) * dx;
          v = top + (bottom - top) * dy;
        } else {
          // Rounds to the closest pixel only with aligned corners and otherwise takes the one at
          // or before the position, so 1.5 gives 2 or 1.
          const int64_t yy = std::min<int64_t>(int64_t(align ? std::round(fy) : std::floor(fy)), ih - 1);
          const int64_t xx = std::min<int64_t>(int64_t(align ? std::round(fx) : std::floor(fx)), iw - 1);
          v = plane[yy * iw + xx];
        }
        y.data[size_t((p * oh + oy) * ow + ox)] = v;
      }
}

// The index of the first largest value along the axis.
void argMax(const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  size_t outer, len, inner;
  // The axis is the first value of the second input, not an attribute.
  aroundAxis(x.shape, size_t(wrapped(int64_t(in[1]->data[0]), x.shape.size())), outer, len, inner);
  out[0].data.resize(outer * inner);
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inner; ++i) {
      size_t best = 0;
      // The strict comparison is what keeps the earliest of equal values: {3, 7, 7} gives 1.
      for (size_t k = 1; k < len; ++k)
        if (x.data[(o * len + k) * inner + i] > x.data[(o * len + best) * inner + i]) best = k;
      out[0].data[o * inner + i] = float(best);
    }
}

void gather(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  size_t outer, len, inner;
  aroundAxis(x.shape, size_t(wrapped(attrInt(node, "axis", 0), x.shape.size())), outer, len, inner);
  const std::vector<float>& idx = in[1]->data;
  // The indices count as one flat axis whatever their shape. Starting from zeros is what lets the
  // loop skip an index that is out of range.
  out[0].data.assign(outer * idx.size() * inner, 0.0f);
  for (size_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < idx.size(); ++j) {
      // Negative indices do not count from the end; they are treated as outside the table.
      const int64_t k = int64_t(idx[j]);
      if (k < 0 || k >= int64_t(len)) continue;  // an index outside the table reads zeros
      std::copy_n(x.data.begin() + std::ptrdiff_t((o * len + size_t(k)) * inner), inner,
                  out[0].data.begin() + std::ptrdiff_t((o * idx.size() + j) * inner));
    }
}

// Largest first; equal values keep their order.
void topK(const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  // The number to keep is read from the output shape, and everything before the last axis counts
  // as separate rows.
  const size_t len = size_t(x.shape.back()), k = size_t(out[0].shape.back()), rows = x.data.size() / len;
  out[0].data.resize(rows * k);
  out[1].data.resize(rows * k);
  std::vector<size_t> order(len);
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x.data.data() + r * len;
    for (size_t i = 0; i < len; ++i) order[i] = i;
    // Sorts positions, not values, so one order serves both outputs: {2, 9, 9} with two kept gives
    // the values 9 and 9 and the indices 1 and 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return row[a] > row[b]; });
    for (size_t i = 0; i < k; ++i) {
      out[0].data[r * k + i] = row[order[i]];
      out[1].data[r * k + i] = float(order[i]);
    }
  }
}

// Mean and variance are taken per channel of each image, never across the batch.
void instanceNorm(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  const Value& x = *in[0];
  const size_t c = size_t(x.shape[1]), plane = size_t(x.shape[2] * x.shape[3]), planes = size_t(x.shape[0]) * c;
  const float eps = attrFloat(node, "epsilon", 1e-7f);
  out[0].data.resize(x.data.size());
  for (size_t p = 0; p < planes; ++p) {
    const float* v = x.data.data() + p * plane;
    float mean = 0.0f, var = 0.0f;
    for (size_t i = 0; i < plane; ++i) mean += v[i];
    mean /= float(plane);
    for (size_t i = 0; i < plane; ++i) var += (v[i] - mean) * (v[i] - mean);
    var /= float(plane);
    // The epsilon under the root keeps a constant plane, whose variance is 0, from dividing by
    // zero. p % c finds the channel, whose scale and offset are shared by all images.
    const float g = in[1]->data[p % c] / std::sqrt(var + eps), b = in[2]->data[p % c];
    for (size_t i = 0; i < plane; ++i) out[0].data[p * plane + i] = (v[i] - mean) * g + b;
  }
}

// Built on the first call and only read afterwards; the language makes the initialisation of a
// local static safe across threads.
const std::map<std::string, Kernel>& kernels() {
  static const std::map<std::string, Kernel> table = [] {
    std::map<std::string, Kernel> k;
    // Copies the data as it stands. That is enough for Reshape, as the elements keep their order
    // and the new shape is already in the output.
    auto pass = [](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
      out[0].data = in[0]->data;
    };
    k["NetOutput"] = pass;
    k["Reshape"] = pass;
    k["Activation"] = [](const hiai_om::Node& n, const std::vector<const Value*>& in, std::vector<Value>& out) {
      const int64_t mode = attrInt(n, "mode", 1);
      const float slope = attrFloat(n, "negative_slope", 0.0f);
      unary(in, out, [=](float v) { return activate(mode, v, slope); });
    };
    k["PRelu"] = [](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
      const Value& x = *in[0];
      const size_t c = size_t(x.shape[1]), plane = size_t(x.shape[2] * x.shape[3]);
      out[0].data.resize(x.data.size());
      for (size_t i = 0; i < x.data.size(); ++i) {
        // A single slope serves all channels; otherwise there is one for each.
        const float s = in[1]->data.size() == 1 ? in[1]->data[0] : in[1]->data[(i / plane) % c];
        out[0].data[i] = x.data[i] < 0.0f ? x.data[i] * s : x.data[i];
      }
    };
    const std::map<std::string, std::function<float(float, float)>> binaries = {
        {"Add", [](float a, float b) { return a + b; }},
        {"Sub", [](float a, float b) { return a - b; }},
        {"Mul", [](float a, float b) { return a * b; }},
        {"RealDiv", [](float a, float b) { return a / b; }},
        {"Minimum", [](float a, float b) { return std::min(a, b); }},
        {"Maximum", [](float a, float b) { return std::max(a, b); }},
        {"Equal", [](float a, float b) { return a == b ? 1.0f : 0.0f; }},
        {"LessEqual", [](float a, float b) { return a <= b ? 1.0f : 0.0f; }},
    };
    // Each kernel keeps its own copy of the function, because the map it comes from is gone once
    // the table is built.
    for (const auto& [name, f] : binaries)
      k[name] = [f = f](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
        binary(in, out, f);
      };
    const std::map<std::string, std::function<float(float)>> unaries = {
        {"Exp", [](float v) { return std::exp(v); }},
        {"Neg", [](float v) { return -v; }},
        {"Sqrt", [](float v) { return std::sqrt(v); }},
        {"Reciprocal", [](float v) { return 1.0f / v; }},
    };
    for (const auto& [name, f] : unaries)
      k[name] = [f = f](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
        unary(in, out, f);
      };
    k["ClipByValue"] = [](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
      const float lo = in[1]->data[0], hi = in[2]->data[0];
      // If the bounds are crossed, the upper one wins, as it is applied last.
      unary(in, out, [=](float v) { return std::min(std::max(v, lo), hi); });
    };
    k["Convolution"] = convolution;
    k["ConvolutionDepthwise"] = depthwise;
    k["QuantizedConvolution"] = [](const hiai_om::Node& n, const std::vector<const Value*>& in, std::vector<Value>& out) {
      quantizedConvolution(n, in, out, false);
    };
    k["QuantizedConvolutionDepthwise"] = [](const hiai_om::Node& n, const std::vector<const Value*>& in,
                                             std::vector<Value>& out) { quantizedConvolution(n, in, out, true); };
    k["Pooling"] = pooling;
    k["ConvTranspose"] = convTranspose;
    k["Concat"] = concat;
    k["Eltwise"] = eltwise;
    k["Permute"] = permute;
    k["Scale"] = scale;
    k["DepthToSpace"] = depthToSpace;
    k["Softmax"] = softmax;
    k["Pad"] = pad;
    k["SplitD"] = splitD;
    k["StridedSlice"] = stridedSlice;
    k["Split"] = split;
    k["Slice"] = slice;
    k["Pack"] = pack;
    k["Cast"] = cast;
    k["MatMul"] = matMul;
    // The axes come from the second input or, when that is unconnected, from the third, so one of
    // them has to be there.
    k["ReduceSum"] = [](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
      reduce(*in[0], intsOf(in[1] ? *in[1] : *in[2]), 0, out[0]);
    };
    const std::pair<const char*, int> reductions[] = {{"ReduceMean", 1}, {"ReduceMax", 2}};
    for (const auto& [name, mode] : reductions)
      k[name] = [mode = mode](const hiai_om::Node&, const std::vector<const Value*>& in, std::vector<Value>& out) {
        reduce(*in[0], intsOf(*in[1]), mode, out[0]);
      };
    k["ReduceAll"] = [](const hiai_om::Node& n, const std::vector<const Value*>& in, std::vector<Value>& out) {
      reduce(*in[0], attrInts(n, "axes", {}), 3, out[0]);
    };
    k["ResizeNearestNeighbor"] = [](const hiai_om::Node& n, const std::vector<const Value*>& in, std::vector<Value>& out) {
      resize(n, in, out, false);
    };
    k["ResizeBilinear"] = [](const hiai_om::Node& n, const std::vector<const Value*>& in, std::vector<Value>& out) {
      resize(n, in, out, true);
    };
    k["ArgMaxExt2"] = argMax;
    k["Gather"] = gather;
    k["TopK"] = topK;
    k["InstanceNorm"] = instanceNorm;
    return k;
  }();
  return table;
}

}  // namespace

// False means that the table has no entry for the type, and out is then untouched. Data and Const
// have none, so their values must come from the caller.
bool runKernel(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out) {
  auto found = kernels().find(node.type);
  if (found == kernels().end()) return false;
  found->second(node, in, out);
  return true;
}

}  // namespace hiai_sub
