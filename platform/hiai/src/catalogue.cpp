/*
 * Answers, for an operator type name, which ports and attributes the operator has and which
 * function works out its output shapes. Each shape function reads the input shapes in c.in, the
 * constant inputs in c.constIn and the node's attributes, then either fills out with one shape per
 * output and returns true, or returns c.fail with a reason. The indexes into c.in and c.constIn
 * follow the order of the ports in buildCatalogue, so the two must be changed together. The
 * functions keep no state between calls; the table is built once, on the first findOpSpec call,
 * and then only read.
 */
#include "catalogue.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace hiai_om {
namespace {

using Dims = std::vector<int64_t>;

bool is4D(const Dims& d) { return d.size() == 4; }

// Counts the window positions along one dimension, rounding down. A dilated kernel covers span
// cells: k 3 with d 2 covers 5. With in 7, k 3, s 2, d 1 and padSum 2 the result is (7 + 2 - 3) /
// 2 + 1 = 4. Callers treat a result below 1 as a failure.
int64_t convOut(int64_t in, int64_t k, int64_t s, int64_t d, int64_t padSum) {
  const int64_t span = (k - 1) * d + 1;
  // This test must come before the division: it keeps out a zero stride, and it keeps the
  // numerator from going negative, where integer division would round towards zero and could still
  // give a count of 1.
  if (s < 1 || k < 1 || d < 1 || in + padSum < span) return -1;
  return (in + padSum - span) / s + 1;
}

// Rounds up for a non-negative a and a positive b: 7 over 2 gives (7 + 1) / 2 = 4.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Pads {top, bottom, left, right} of a window operator under a pad mode:
// "SAME" centres the window (the extra row or column at the end), otherwise
// the explicit pads hold.
std::vector<int64_t> samePads(int64_t ih, int64_t iw, int64_t kh, int64_t kw, int64_t sh, int64_t sw,
                              int64_t dh, int64_t dw) {
  // The output extent depends on input and stride alone here; the pads are then whatever makes the
  // last window fit.
  const int64_t oh = ceilDiv(ih, sh), ow = ceilDiv(iw, sw);
  // Total padding is the reach of the last window less the input, never below zero, as a stride
  // larger than the window may leave cells unread. For ih 8, kh 3, sh 2, dh 1: oh is 4 and th is 6
  // + 2 + 1 - 8 = 1, which splits into 0 above and 1 below.
  const int64_t th = std::max<int64_t>(0, (oh - 1) * sh + (kh - 1) * dh + 1 - ih);
  const int64_t tw = std::max<int64_t>(0, (ow - 1) * sw + (kw - 1) * dw + 1 - iw);
  return {th / 2, th - th / 2, tw / 2, tw - tw / 2};
}

// Reads a list attribute, or the fallback when the node lacks it, and insists on exactly n values,
// so that callers can index the result without testing its length.
bool listOf(const ShapeContext& c, const char* name, size_t n, Dims& out, const Dims& fallback) {
  out = attrInts(c.node, name, fallback);
  if (out.size() != n) return c.fail(std::string("attribute ") + name + " needs " + std::to_string(n) + " values");
  return true;
}

bool broadcastShape(const ShapeContext& c, Shapes& out) {
  // Copies, because the shorter shape is padded with leading ones below. {2, 3, 4} with {3, 1}
  // becomes {2, 3, 4} with {1, 3, 1} and yields {2, 3, 4}.
  Dims a = c.in[0], b = c.in[1];
  const size_t r = std::max(a.size(), b.size());
  a.insert(a.begin(), r - a.size(), 1);
  b.insert(b.begin(), r - b.size(), 1);
  Dims y(r);
  for (size_t i = 0; i < r; ++i) {
    // Two extents agree when they are equal or one of them is 1; after this test, taking the one
    // that is not 1 gives the output extent.
    if (a[i] != b[i] && a[i] != 1 && b[i] != 1) return c.fail("operand shapes do not broadcast");
    y[i] = a[i] == 1 ? b[i] : a[i];
  }
  out = {y};
  return true;
}

// One output shaped like the first input. It serves operators with nothing to check and is also
// the last step of shape functions that only validate their inputs and attributes.
bool sameShape(const ShapeContext& c, Shapes& out) {
  out = {c.in[0]};
  return true;
}

// The mode does not affect the shape; it is checked here so that a graph with an unsupported mode
// is refused while its shapes are inferred. A node without the attribute counts as mode 1.
bool activationShape(const ShapeContext& c, Shapes& out) {
  const int64_t mode = attrInt(c.node, "mode", 1);
  static const int64_t known[] = {0, 1, 2, 5, 6, 14};
  if (std::find(std::begin(known), std::end(known), mode) == std::end(known))
    return c.fail("activation mode " + std::to_string(mode) + " is not supported");
  return sameShape(c, out);
}

bool preluShape(const ShapeContext& c, Shapes& out) {
  if (!is4D(c.in[0])) return c.fail("input must be 4-D");
  // Slopes are counted by elements, not by rank, so {C} and {1, C, 1, 1} both pass for an input of
  // C channels.
  const int64_t n = elementCount(c.in[1]);
  if (n != 1 && n != c.in[0][1]) return c.fail("slope count must be 1 or the channel count");
  return sameShape(c, out);
}

// The output {N, outC, oh, ow} of a filter w sliding over x with these pads
// ({top, bottom, left, right}; "same" centres the window instead).
bool windowShape(const ShapeContext& c, const Dims& x, const Dims& w, const Dims& stride, const Dims& dilation,
                 Dims pads, bool same, Shapes& out) {
  // With these pads convOut gives the input divided by the stride, rounded up: extent 8, kernel 3,
  // stride 2 gets one row of padding and (8 + 1 - 3) / 2 + 1 = 4. Any pads the caller passed are
  // dropped.
  if (same) pads = samePads(x[2], x[3], w[2], w[3], stride[0], stride[1], dilation[0], dilation[1]);
  const int64_t oh = convOut(x[2], w[2], stride[0], dilation[0], pads[0] + pads[1]);
  const int64_t ow = convOut(x[3], w[3], stride[1], dilation[1], pads[2] + pads[3]);
  // Also catches convOut's -1, given when the dilated kernel is larger than the padded input.
  if (oh < 1 || ow < 1) return c.fail("window does not fit the input");
  // Dimension 0 of the filter is the output channel count in both the grouped and the depthwise
  // layouts, so this function needs to know nothing of groups.
  out = {{x[0], w[0], oh, ow}};
  return true;
}

bool convolutionShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  const Dims& w = c.in[1];
  // Must come before the attributes are read, since the kernel fallback below takes w[2] and w[3].
  if (!is4D(x) || !is4D(w)) return c.fail("input and weights must be 4-D");
  Dims kernel, stride, dilation, pad;
  // The weights already fix the kernel size, so the attribute may be left out; when given, it has
  // to agree with them, which is tested further down.
  if (!listOf(c, "kernel", 2, kernel, {w[2], w[3]}) || !listOf(c, "stride", 2, stride, {1, 1}) ||
      !listOf(c, "dilation", 2, dilation, {1, 1}) || !listOf(c, "pad", 4, pad, {0, 0, 0, 0}))
    return false;
  const int64_t group = attrInt(c.node, "group", 1);
  const int64_t mode = attrInt(c.node, "mode", 1);
  const int64_t padMode = attrInt(c.node, "pad_mode", 0);
  if (mode != 1) return c.fail("only mode 1 (cross-correlation) is supported");
  if (padMode != 0 && padMode != 5 && padMode != 6) return c.fail("pad_mode must be 0, 5 or 6");
  if (kernel[0] != w[2] || kernel[1] != w[3]) return c.fail("kernel does not match the weight shape");
  // The group is tested for being positive first, because the remainders divide by it. For 32
  // input channels and group 4, weights of {64, 8, kh, kw} pass: 8 * 4 = 32, and 64 divides by 4.
  if (group < 1 || x[1] % group != 0 || w[0] % group != 0 || w[1] * group != x[1])
    return c.fail("weight channels do not match the input channels and group");
  // The weights' own count is the fallback, so a node without num_output passes.
  if (attrInt(c.node, "num_output", w[0]) != w[0]) return c.fail("num_output does not match the weights");
  // An empty shape marks an optional input left unconnected; the bias is counted only when there
  // is one.
  if (!c.in[2].empty() && elementCount(c.in[2]) != w[0]) return c.fail("bias count does not match the weights");
  // pad_mode 5 ignores whatever pad holds, 6 has windowShape compute the pads, and 0 uses the list
  // as given.
  return windowShape(c, x, w, stride, dilation, padMode == 5 ? Dims{0, 0, 0, 0} : pad, padMode == 6, out);
}

bool depthwiseShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  const Dims& w = c.in[1];
  if (!is4D(x) || !is4D(w)) return c.fail("input and filter must be 4-D");
  Dims stride, dilation, pad;
  if (!listOf(c, "strides", 2, stride, {1, 1}) || !listOf(c, "dilations", 2, dilation, {1, 1}) ||
      !listOf(c, "pads", 4, pad, {0, 0, 0, 0}))
    return false;
  // The pad mode is a string here, where Convolution uses numbers, and the list attributes are
  // named in the plural. The two operators cannot share attribute reading.
  const std::string padMode = attrString(c.node, "pad_mode", "SPECIFIC");
  if (padMode != "SAME" && padMode != "VALID" && padMode != "SPECIFIC") return c.fail("unknown pad_mode " + padMode);
  if (attrString(c.node, "data_format", "NCHW") != "NCHW") return c.fail("data_format must be NCHW");
  // Each input channel has its own filters, so the filter's second extent is 1: 16 channels with
  // multiplier 2 need w[0] = 32. The test of x[1] comes before the remainder that divides by it.
  if (w[1] != 1 || x[1] < 1 || w[0] % x[1] != 0) return c.fail("filter must be {C x multiplier, 1, kh, kw}");
  if (!c.in[2].empty() && elementCount(c.in[2]) != w[0]) return c.fail("bias count does not match the filter");
  // Only SAME replaces the pads. VALID and SPECIFIC both pass the list on, and it is all zeros
  // when the node has none.
  return windowShape(c, x, w, stride, dilation, pad, padMode == "SAME", out);
}

// The quantised convolutions: a float input quantised to unsigned 8 bits by
// the x_quant_* pair, constant int8 filters with one float scale per output
// channel, and an optional constant int32 bias in the products' scale. The
// plain form follows "Convolution" (groups, pad_mode 0 explicit, 5 valid,
// 6 same); the depthwise form takes a {C x multiplier, 1, kh, kw} filter and,
// as the float depthwise form, applies the explicit pads unless pad_mode is
// 6.
bool quantizedConvolutionShape(const ShapeContext& c, Shapes& out, bool depthwise) {
  const Dims& x = c.in[0];
  const Dims& w = c.in[1];
  if (!is4D(x) || !is4D(w)) return c.fail("input and filter must be 4-D");
  // constIn runs parallel to in and holds null where an input is not a constant, so it is tested
  // before the data type is read.
  const TensorData* filter = c.constIn[1];
  if (filter == nullptr || filter->dataType != 2) return c.fail("filter must be a constant int8 tensor");
  // A missing bias skips all of these tests. When there is one, the null test has to stand before
  // the data type test.
  if (!c.in[2].empty() && (c.constIn[2] == nullptr || c.constIn[2]->dataType != 3 || elementCount(c.in[2]) != w[0]))
    return c.fail("bias must be a constant int32 tensor with one value per output channel");
  // The fallback of 0 fails here, so both attributes must in effect be present, although the
  // catalogue does not mark them as required.
  if (attrInt(c.node, "filter_quant_type", 0) != 1 || attrInt(c.node, "x_quant_type", 0) != 1)
    return c.fail("only int8 filters and 8-bit unsigned input quantisation are supported");
  const int64_t offset = attrInt(c.node, "x_quant_offset", 0);
  // Written as a negated comparison so that a NaN scale is refused as well as zero and negative
  // ones. A missing scale reads as 0 and is refused too.
  if (offset < 0 || offset > 255 || !(attrFloat(c.node, "x_quant_scale", 0.0f) > 0.0f))
    return c.fail("x_quant_offset must be 0..255 and x_quant_scale positive");
  // The count guards the lookup, since at would throw on a missing attribute; a missing list
  // becomes an empty one and is left to the length test below.
  const auto scales = c.node.attrs.count("filter_quant_scales") ? c.node.attrs.at("filter_quant_scales").fl
                                                                : std::vector<float>{};
  if (int64_t(scales.size()) != w[0]) return c.fail("filter_quant_scales needs one value per output channel");
  Dims kernel, stride, dilation, pad;
  if (!listOf(c, "kernel", 2, kernel, {w[2], w[3]}) || !listOf(c, "stride", 2, stride, {1, 1}) ||
      !listOf(c, "dilation", 2, dilation, {1, 1}) || !listOf(c, "pad", 4, pad, {0, 0, 0, 0}))
    return false;
  const int64_t padMode = attrInt(c.node, "pad_mode", 0);
  if (padMode != 0 && padMode != 5 && padMode != 6) return c.fail("pad_mode must be 0, 5 or 6");
  if (kernel[0] != w[2] || kernel[1] != w[3]) return c.fail("kernel does not match the filter shape");
  if (attrInt(c.node, "num_output", w[0]) != w[0]) return c.fail("num_output does not match the filter");
  if (depthwise) {
    // The depthwise form takes its grouping from the channel count and does not read the group
    // attribute.
    if (w[1] != 1 || x[1] < 1 || w[0] % x[1] != 0) return c.fail("filter must be {C x multiplier, 1, kh, kw}");
  } else {
    const int64_t group = attrInt(c.node, "group", 1);
    if (group < 1 || x[1] % group != 0 || w[0] % group != 0 || w[1] * group != x[1])
      return c.fail("filter channels do not match the input channels and group");
  }
  // pad_mode 5 clears the pads only in the plain form; the depthwise form keeps them, in step with
  // depthwiseShape.
  return windowShape(c, x, w, stride, dilation, padMode == 5 && !depthwise ? Dims{0, 0, 0, 0} : pad, padMode == 6,
                     out);
}

bool convTransposeShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  const Dims& w = c.in[1];
  if (!is4D(x) || !is4D(w)) return c.fail("input and filter must be 4-D");
  // The port is declared in the catalogue, so a graph may name it, but connecting it is refused:
  // the output size here comes from strides, filter and pads alone.
  if (!c.in[3].empty()) return c.fail("output_shape is not supported");
  Dims stride, dilation, pad;
  if (!listOf(c, "strides", 2, stride, {1, 1}) || !listOf(c, "dilations", 2, dilation, {1, 1}) ||
      !listOf(c, "pads", 4, pad, {0, 0, 0, 0}))
    return false;
  const int64_t groups = attrInt(c.node, "groups", 1);
  const std::string padMode = attrString(c.node, "pad_mode", "SPECIFIC");
  if (padMode != "SAME" && padMode != "VALID" && padMode != "SPECIFIC") return c.fail("unknown pad_mode " + padMode);
  if (attrString(c.node, "data_format", "NCHW") != "NCHW") return c.fail("data_format must be NCHW");
  // The filter layout is turned round from that of a convolution: dimension 0 matches the input
  // channels and dimension 1 holds the output channels of one group.
  if (groups < 1 || w[0] != x[1] || x[1] % groups != 0) return c.fail("filter must be {C, outC / groups, kh, kw}");
  // This function does not go through convOut, which would otherwise refuse such values, so it has
  // to test them itself.
  if (stride[0] < 1 || stride[1] < 1 || dilation[0] < 1 || dilation[1] < 1) return c.fail("strides and dilations must be positive");
  // With groups 2 and a filter of {8, 3, kh, kw} the output has 3 * 2 = 6 channels.
  const int64_t oc = w[1] * groups;
  if (!c.in[2].empty() && elementCount(c.in[2]) != oc) return c.fail("bias count does not match the filter");
  // The uncropped output: inputs are placed stride cells apart and the last one still spreads a
  // whole dilated kernel. Extent 4, stride 2, kernel 3, dilation 1 gives 3 * 2 + 2 + 1 = 9.
  const int64_t spanH = (x[2] - 1) * stride[0] + (w[2] - 1) * dilation[0] + 1;
  const int64_t spanW = (x[3] - 1) * stride[1] + (w[3] - 1) * dilation[1] + 1;
  // VALID keeps the full span of 9 from that case, SAME gives 4 * 2 = 8, and SPECIFIC with pads of
  // 1 and 1 gives 7.
  int64_t oh = spanH, ow = spanW;
  if (padMode == "SAME") {
    oh = x[2] * stride[0];
    ow = x[3] * stride[1];
  } else if (padMode == "SPECIFIC") {
    oh = spanH - pad[0] - pad[1];
    ow = spanW - pad[2] - pad[3];
  }
  // Pads may only crop. SAME can ask for more than the span when the stride exceeds the kernel:
  // extent 4, stride 3, kernel 2 spans 11 but SAME wants 12, which is refused. Pads that sum to a
  // negative number fail the same way.
  if (oh < 1 || ow < 1 || oh > spanH || ow > spanW) return c.fail("pads do not fit the output");
  out = {{x[0], oc, oh, ow}};
  return true;
}

bool poolingShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  if (!is4D(x)) return c.fail("input must be 4-D");
  Dims window, stride, pad;
  if (!listOf(c, "window", 2, window, {1, 1}) || !listOf(c, "stride", 2, stride, {1, 1}) ||
      !listOf(c, "pad", 4, pad, {0, 0, 0, 0}))
    return false;
  const int64_t mode = attrInt(c.node, "mode", 0);
  const int64_t padMode = attrInt(c.node, "pad_mode", 0);
  if (mode != 0 && mode != 1) return c.fail("mode must be 0 (max) or 1 (average)");
  if (padMode != 0 && padMode != 5 && padMode != 6) return c.fail("pad_mode must be 0, 5 or 6");
  // Returns before the window and stride values are tested, as they do not matter here; the list
  // lengths and both modes have been checked by now all the same.
  if (attrBool(c.node, "global_pooling", false)) {
    out = {{x[0], x[1], 1, 1}};
    return true;
  }
  // Has to precede the SAME branch, where ceilDiv divides by the stride.
  if (window[0] < 1 || window[1] < 1 || stride[0] < 1 || stride[1] < 1) return c.fail("window and stride must be positive");
  int64_t oh, ow;
  if (padMode == 6) {
    // The SAME output does not depend on the window size: extent 7 with stride 2 gives 4 for any
    // window.
    oh = ceilDiv(x[2], stride[0]);
    ow = ceilDiv(x[3], stride[1]);
  } else {
    const Dims pads = padMode == 5 ? Dims{0, 0, 0, 0} : pad;
    // A last partial window is not counted: extent 6, window 3, stride 2 and no pads gives (6 - 3)
    // / 2 + 1 = 2.
    oh = convOut(x[2], window[0], stride[0], 1, pads[0] + pads[1]);
    ow = convOut(x[3], window[1], stride[1], 1, pads[2] + pads[3]);
  }
  if (oh < 1 || ow < 1) return c.fail("window does not fit the input");
  out = {{x[0], x[1], oh, ow}};
  return true;
}

bool concatShape(const ShapeContext& c, Shapes& out) {
  // The first input's shape is the running total, so there must be at least one input. {1, 8, 4,
  // 4} and {1, 24, 4, 4} on axis 1 give {1, 32, 4, 4}.
  Dims y = c.in[0];
  const int64_t r = int64_t(y.size());
  int64_t axis = attrInt(c.node, "axis", 1);
  // A negative axis counts from the end: -1 in rank 4 is axis 3.
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return c.fail("axis out of range");
  for (size_t i = 1; i < c.in.size(); ++i) {
    const Dims& d = c.in[i];
    if (int64_t(d.size()) != r) return c.fail("inputs differ in rank");
    for (int64_t k = 0; k < r; ++k)
      if (k != axis && d[size_t(k)] != y[size_t(k)]) return c.fail("inputs differ outside the axis");
    // Only the extent on the axis grows, so the comparison above still sees the first input's
    // extents in the other dimensions.
    y[size_t(axis)] += d[size_t(axis)];
  }
  out = {y};
  return true;
}

bool eltwiseShape(const ShapeContext& c, Shapes& out) {
  const int64_t mode = attrInt(c.node, "mode", 1);
  if (mode < 0 || mode > 2) return c.fail("mode must be 0, 1 or 2");
  const auto coeff = c.node.attrs.count("coeff") ? c.node.attrs.at("coeff").fl : std::vector<float>{};
  // Without coefficients any number of inputs is accepted.
  if (!coeff.empty() && coeff.size() != c.in.size()) return c.fail("coeff needs one value per input");
  // There is no broadcasting here, unlike in the two-input arithmetic operators.
  for (const Dims& d : c.in)
    if (d != c.in[0]) return c.fail("inputs differ in shape");
  return sameShape(c, out);
}

bool reshapeShape(const ShapeContext& c, Shapes& out) {
  // A working copy: zeros and the -1 are replaced in place until it is the output shape. An input
  // of {2, 12, 4, 4} with shape {0, -1, 8} has 384 elements; the 0 becomes 2, known reaches 16,
  // and the -1 becomes 384 / 16 = 24.
  Dims shape = attrInts(c.node, "shape", {});
  const int64_t total = elementCount(c.in[0]);
  int64_t known = 1, infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The copied extent falls through to the tests below, so that it is multiplied into known like
    // one written out.
    if (shape[i] == 0) {
      if (i >= c.in[0].size()) return c.fail("0 in shape copies a dimension the input lacks");
      shape[i] = c.in[0][i];
    }
    if (shape[i] == -1) {
      if (infer >= 0) return c.fail("more than one -1 in shape");
      infer = int64_t(i);
    } else if (shape[i] < 0) {
      return c.fail("negative extent in shape");
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // Zero is tested first, because known is the divisor; with a zero extent any value would fit
    // the -1 and none can be inferred.
    if (known == 0 || total % known != 0) return c.fail("cannot infer the -1 extent");
    // The remainder test above makes this exact, so the element count is kept.
    shape[size_t(infer)] = total / known;
  } else if (known != total) {
    return c.fail("element count changes");
  }
  out = {shape};
  return true;
}

bool permuteShape(const ShapeContext& c, Shapes& out) {
  // order[i] names the input dimension that becomes output dimension i: {1, 3, 224, 200} with {0,
  // 2, 3, 1} gives {1, 224, 200, 3}.
  const Dims order = attrInts(c.node, "order", {});
  const Dims& x = c.in[0];
  if (order.size() != x.size()) return c.fail("order must name every dimension");
  Dims y(x.size());
  std::vector<bool> seen(x.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    // As the lengths are equal, in range and without repeats is enough to prove that every
    // dimension is used once. The range test must come first, since seen is indexed by the same
    // value.
    if (order[i] < 0 || order[i] >= int64_t(x.size()) || seen[size_t(order[i])]) return c.fail("order is not a permutation");
    seen[size_t(order[i])] = true;
    y[i] = x[size_t(order[i])];
  }
  out = {y};
  return true;
}

bool scaleShape(const ShapeContext& c, Shapes& out) {
  if (!is4D(c.in[0])) return c.fail("input must be 4-D");
  if (attrInt(c.node, "axis", 1) != 1) return c.fail("only axis 1 is supported");
  // Counted by elements, so the filter's rank is free as long as it holds one value per channel.
  if (elementCount(c.in[1]) != c.in[0][1]) return c.fail("filter needs one value per channel");
  if (!c.in[2].empty() && elementCount(c.in[2]) != c.in[0][1]) return c.fail("bias needs one value per channel");
  return sameShape(c, out);
}

bool depthToSpaceShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  const int64_t b = attrInt(c.node, "block_size", 0);
  // The default layout is NHWC, while the convolutions here default to NCHW; a node without the
  // attribute has its last dimension read as channels.
  const std::string format = attrString(c.node, "data_format", "NHWC");
  const std::string mode = attrString(c.node, "mode", "DCR");
  if (!is4D(x) || b < 1) return c.fail("needs a 4-D input and a positive block_size");
  // The mode is checked but leaves the shape alone.
  if (mode != "DCR" && mode != "CRD") return c.fail("mode must be DCR or CRD");
  if (format == "NHWC") {
    if (x[3] % (b * b) != 0) return c.fail("channels not divisible by block_size squared");
    out = {{x[0], x[1] * b, x[2] * b, x[3] / (b * b)}};
  } else if (format == "NCHW") {
    // Each block of b * b channels becomes a b by b patch: {1, 12, 4, 5} with block 2 gives {1, 3,
    // 8, 10}.
    if (x[1] % (b * b) != 0) return c.fail("channels not divisible by block_size squared");
    out = {{x[0], x[1] / (b * b), x[2] * b, x[3] * b}};
  } else {
    return c.fail("data_format must be NHWC or NCHW");
  }
  return true;
}

bool clipShape(const ShapeContext& c, Shapes& out) {
  if (elementCount(c.in[1]) != 1 || elementCount(c.in[2]) != 1) return c.fail("clip bounds must be scalars");
  return sameShape(c, out);
}

bool softmaxShape(const ShapeContext& c, Shapes& out) {
  const int64_t r = int64_t(c.in[0].size());
  // The axis is only validated; the output has the input's shape whichever it is.
  int64_t axis = attrInt(c.node, "axis", 1);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return c.fail("axis out of range");
  return sameShape(c, out);
}

bool dataShape(const ShapeContext& c, Shapes& out) {
  // A Data node has no producer to take a shape from, so the shape comes from the node's own
  // description of x.
  auto found = c.node.inputDescs.find("x");
  if (found == c.node.inputDescs.end()) return c.fail("input description missing");
  if (found->second.dataType != 0 && found->second.dataType != 1) return c.fail("input must be float32 or float16");
  // Rules out zero extents and placeholders such as -1: later shape functions do arithmetic on
  // these numbers.
  for (int64_t d : found->second.shape)
    if (d < 1) return c.fail("input extents must be positive");
  out = {found->second.shape};
  return true;
}

bool constShape(const ShapeContext& c, Shapes& out) {
  // at throws if the attribute is missing, so this relies on the node having been checked for
  // value, which the catalogue marks as required, before it is called.
  const TensorData& t = c.node.attrs.at("value").t;
  // A shape of {4, 0, 0, 0} means four values, so the byte count has to be checked against the
  // effective shape: 16 bytes for a 4-byte type, not 0.
  const Dims shape = effectiveShape(t.shape);
  const int64_t n = elementCount(shape);
  const size_t size = elementSize(t.dataType);
  // Refuses a negative count before it is cast to an unsigned size below.
  if (n < 0 || size == 0) return c.fail("constant has a bad shape or data type");
  if (t.bytes.size() != size_t(n) * size)
    return c.fail("constant holds " + std::to_string(t.bytes.size()) + " bytes, its shape needs " +
                  std::to_string(size_t(n) * size));
  out = {shape};
  return true;
}

// Constant zero padding of a 4-D input by a constant {4, 2} table of
// (before, after) pairs per dimension.
bool padShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  if (!is4D(x)) return c.fail("input must be 4-D");
  if (attrInt(c.node, "mode", 0) != 0) return c.fail("only constant padding (mode 0) is supported");
  const TensorData* p = c.constIn[1];
  // The byte count is tested besides the shape, since the loop below reads 32 bytes straight from
  // the buffer: 4 rows of two 4-byte values.
  if (p == nullptr || p->dataType != 3 || p->shape != Dims{4, 2} || p->bytes.size() != 32)
    return c.fail("paddings must be a constant {4, 2} table of int32");
  Dims y = x;
  for (size_t k = 0; k < 4; ++k) {
    int32_t v[2];
    // Row k starts 8 bytes after the one before it. The copy avoids reading integers through a
    // pointer into a byte buffer.
    std::memcpy(v, p->bytes.data() + 8 * k, 8);
    if (v[0] < 0 || v[1] < 0) return c.fail("paddings must not be negative");
    // Rows {0, 0}, {0, 0}, {1, 1}, {2, 3} turn {1, 3, 8, 8} into {1, 3, 10, 13}.
    y[k] += v[0] + v[1];
  }
  out = {y};
  return true;
}

// The integers of a constant int32 tensor; false when the input is not one.
bool constInts(const TensorData* t, Dims& v) {
  // Stricter than constIntBits, which also accepts integer bits declared as float32. On false, v
  // is left as it was.
  if (t == nullptr || t->dataType != 3) return false;
  v.resize(t->bytes.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    int32_t x;
    std::memcpy(&x, t->bytes.data() + 4 * i, 4);
    v[i] = x;
  }
  return true;
}

// Turns a negative axis into its index from the front, in place, and says whether the result is
// valid. In rank 4, -1 becomes 3, while -5 becomes -1 and fails. The axis is changed even when the
// answer is false.
bool wrapAxis(int64_t& axis, int64_t rank) {
  if (axis < 0) axis += rank;
  return axis >= 0 && axis < rank;
}

// Equal parts along one dimension, one output per part.
bool splitDShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  int64_t axis = attrInt(c.node, "split_dim", 0);
  const int64_t n = attrInt(c.node, "num_split", 0);
  if (!wrapAxis(axis, int64_t(x.size()))) return c.fail("split_dim out of range");
  // A missing num_split reads as 0 and is stopped by the first test, before it can be a divisor.
  if (n < 1 || x[size_t(axis)] % n != 0) return c.fail("num_split must divide the split dimension");
  Dims part = x;
  part[size_t(axis)] /= n;
  out.assign(size_t(n), part);
  return true;
}

// Parts along one dimension, one output per part: the sizes of size_split
// (one per output, summing to the extent), or the cut positions of
// slice_point (one fewer than the outputs, rising inside the extent), or
// equal parts when neither is given.
bool splitShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  int64_t axis = attrInt(c.node, "axis", 1);
  const int64_t n = attrInt(c.node, "output_num", 0);
  if (!wrapAxis(axis, int64_t(x.size()))) return c.fail("axis out of range");
  if (n < 1) return c.fail("output_num must be positive");
  const int64_t extent = x[size_t(axis)];
  // All three ways of splitting end up in sizes, so the checks and the output loop at the end are
  // written once.
  Dims sizes = attrInts(c.node, "size_split", {});
  const Dims points = attrInts(c.node, "slice_point", {});
  if (!sizes.empty() && !points.empty()) return c.fail("give size_split or slice_point, not both");
  if (!points.empty()) {
    // The cuts are turned into sizes: extent 10 with cuts {3, 7} gives 3, 4 and then the remaining
    // 3.
    if (int64_t(points.size()) != n - 1) return c.fail("slice_point needs output_num - 1 positions");
    int64_t last = 0;
    for (int64_t p : points) {
      // Strictly rising from above 0 and ending below the extent means that no part comes out
      // empty.
      if (p <= last || p >= extent) return c.fail("slice_point positions must rise inside the dimension");
      sizes.push_back(p - last);
      last = p;
    }
    sizes.push_back(extent - last);
  } else if (sizes.empty()) {
    if (extent % n != 0) return c.fail("output_num must divide the split dimension");
    sizes.assign(size_t(n), extent / n);
  }
  // Matters for sizes given by the node; the other two branches yield n sizes by construction.
  if (int64_t(sizes.size()) != n) return c.fail("size_split needs one size per output");
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s < 1) return c.fail("empty part");
    total += s;
  }
  // The parts must cover the dimension exactly: {3, 4} on an extent of 10 is refused, not cut
  // short.
  if (total != extent) return c.fail("the parts do not add up to the split dimension");
  out.clear();
  for (int64_t s : sizes) {
    Dims part = x;
    part[size_t(axis)] = s;
    out.push_back(part);
  }
  return true;
}

// A box of the input: constant offsets and sizes, one per dimension, as
// int32 (or their bits declared float32); a size of -1 takes the rest of the
// dimension.
bool sliceShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  Dims offsets, sizes;
  if (!constIntBits(c.constIn[1], offsets) || !constIntBits(c.constIn[2], sizes))
    return c.fail("offsets and size must be constants of 32-bit integers");
  if (offsets.size() != x.size() || sizes.size() != x.size())
    return c.fail("offsets and size need one value per dimension");
  Dims y(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    // With extent 10 and offset 4, a size of -1 becomes 6. The offset has not been checked yet,
    // which is harmless as the next line tests both.
    const int64_t s = sizes[k] == -1 ? x[k] - offsets[k] : sizes[k];
    if (offsets[k] < 0 || offsets[k] >= x[k] || s < 1 || offsets[k] + s > x[k])
      return c.fail("the box does not lie inside the input");
    y[k] = s;
  }
  out = {y};
  return true;
}

// begin/end/strides are constant int32 lists of one length; the five masks
// as TensorFlow's strided slice reads them.
bool stridedSliceShape(const ShapeContext& c, Shapes& out) {
  Dims b, e, s;
  // These lists must be declared int32; integer bits declared as float32, which Slice accepts, are
  // refused here.
  if (!constInts(c.constIn[1], b) || !constInts(c.constIn[2], e) || !constInts(c.constIn[3], s))
    return c.fail("begin, end and strides must be constant int32 tensors");
  StridedSlicePlan plan;
  std::string why;
  // The planner applies the masks and checks the lists; its reason is passed on as this node's
  // failure.
  if (!planStridedSlice(c.node, c.in[0], b, e, s, plan, &why)) return c.fail(why);
  out = {plan.shape};
  return true;
}

// Stacks equally shaped inputs along a new dimension.
bool packShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  int64_t axis = attrInt(c.node, "axis", 0);
  // The output has one dimension more than the inputs, so the axis may also stand just past the
  // last: for {3, 4}, axis -1 is 2 and two inputs give {3, 4, 2}.
  if (!wrapAxis(axis, int64_t(x.size()) + 1)) return c.fail("axis out of range");
  // N is redundant and may be left out; when given, it must equal the number of inputs connected.
  if (attrInt(c.node, "N", int64_t(c.in.size())) != int64_t(c.in.size())) return c.fail("N differs from the inputs");
  for (const Dims& d : c.in)
    if (d != x) return c.fail("inputs differ in shape");
  Dims y = x;
  y.insert(y.begin() + axis, int64_t(c.in.size()));
  out = {y};
  return true;
}

bool castShape(const ShapeContext& c, Shapes& out) {
  static const int64_t known[] = {0, 1, 2, 3, 4, 6, 9, 11, 12};
  // The fallback of -1 is not in the list, so a missing type is refused as an unsupported one.
  for (const char* a : {"SrcT", "DstT"}) {
    const int64_t t = attrInt(c.node, a, -1);
    if (std::find(std::begin(known), std::end(known), t) == std::end(known))
      return c.fail(std::string(a) + " " + std::to_string(t) + " is not a supported data type");
  }
  return sameShape(c, out);
}

bool matMulShape(const ShapeContext& c, Shapes& out) {
  const Dims& a = c.in[0];
  const Dims& b = c.in[1];
  if (a.size() != 2 || b.size() != 2) return c.fail("inputs must be 2-D");
  const bool ta = attrBool(c.node, "transpose_x1", false), tb = attrBool(c.node, "transpose_x2", false);
  // Rows and columns are read as they stand after transposing. {2, 3} with {4, 3} and transpose_x2
  // gives k = 3, k2 = 3 and an output of {2, 4}.
  const int64_t m = ta ? a[1] : a[0], k = ta ? a[0] : a[1];
  const int64_t k2 = tb ? b[1] : b[0], n = tb ? b[0] : b[1];
  if (k != k2) return c.fail("inner dimensions differ");
  out = {{m, n}};
  return true;
}

// The reduced shape for a list of axes (duplicates and out-of-range refused).
bool reducedShape(const ShapeContext& c, const Dims& axes, Shapes& out) {
  const Dims& x = c.in[0];
  std::vector<bool> reduced(x.size(), false);
  // The axis is a copy, which wrapAxis may change. Wrapping before the test for repeats means that
  // 1 and -3 in rank 4 count as the same axis.
  for (int64_t a : axes) {
    if (!wrapAxis(a, int64_t(x.size())) || reduced[size_t(a)]) return c.fail("axes out of range or repeated");
    reduced[size_t(a)] = true;
  }
  const bool keep = attrBool(c.node, "keep_dims", false);
  // {2, 3, 4} over axes {1, 2} gives {2, 1, 1} with keep_dims and {2} without. An empty list of
  // axes leaves the shape as it is.
  Dims y;
  for (size_t k = 0; k < x.size(); ++k)
    if (!reduced[k]) y.push_back(x[k]);
    else if (keep) y.push_back(1);
  out = {y};
  return true;
}

bool reduceShape(const ShapeContext& c, Shapes& out) {
  Dims axes;
  // The axes have to be constant, because the output shape depends on their values and not just on
  // their count.
  if (!constInts(c.constIn[1], axes)) return c.fail("axes must be a constant int32 tensor");
  return reducedShape(c, axes, out);
}

// The sum's axes come on "axes" or, in its older form, on "w": one of the
// two, a constant int32 tensor.
bool reduceSumShape(const ShapeContext& c, Shapes& out) {
  const bool onAxes = !c.in[1].empty(), onW = !c.in[2].empty();
  // Equal flags mean that both ports are connected or neither is, and either case is refused.
  if (onAxes == onW) return c.fail("the axes come on exactly one of axes and w");
  Dims axes;
  if (!constInts(c.constIn[onAxes ? 1 : 2], axes)) return c.fail("axes must be a constant int32 tensor");
  return reducedShape(c, axes, out);
}

// The axes are an attribute here, not an input; a node without them keeps the input's shape.
bool reduceAllShape(const ShapeContext& c, Shapes& out) { return reducedShape(c, attrInts(c.node, "axes", {}), out); }

bool resizeShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  Dims size;
  if (!is4D(x)) return c.fail("input must be 4-D");
  // The constant is read and its length tested before the two values are used; height comes first.
  if (!constInts(c.constIn[1], size) || size.size() != 2 || size[0] < 1 || size[1] < 1)
    return c.fail("size must be a constant int32 {height, width}");
  out = {{x[0], x[1], size[0], size[1]}};
  return true;
}

bool argMaxShape(const ShapeContext& c, Shapes& out) {
  Dims axis;
  if (!constInts(c.constIn[1], axis) || axis.size() != 1) return c.fail("axis must be a constant int32 scalar");
  // The fallbacks are the supported values, so a node without these attributes passes.
  if (attrInt(c.node, "topk", 1) != 1 || attrBool(c.node, "outmaxval", false) || attrInt(c.node, "output_type", 3) != 3)
    return c.fail("only the int32 index of the single largest value is supported");
  // Finding the index along an axis shapes the output as a reduction over that axis does,
  // keep_dims included.
  return reducedShape(c, axis, out);
}

bool gatherShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  int64_t axis = attrInt(c.node, "axis", 0);
  if (!wrapAxis(axis, int64_t(x.size()))) return c.fail("axis out of range");
  Dims idx;
  // Constant int32 indices can be checked at this point, and negative ones are refused, not
  // counted from the end. Other indices pass without a range test here.
  if (constInts(c.constIn[1], idx))
    for (int64_t i : idx)
      if (i < 0 || i >= x[size_t(axis)]) return c.fail("index out of range");
  // The indices' shape takes the place of the axis: {5, 8} on axis 0 with indices of {2, 3} gives
  // {2, 3, 8}.
  Dims y(x.begin(), x.begin() + axis);
  y.insert(y.end(), c.in[1].begin(), c.in[1].end());
  y.insert(y.end(), x.begin() + axis + 1, x.end());
  out = {y};
  return true;
}

// The k largest values along the last dimension and their indices.
bool topKShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  Dims k;
  if (!constIntBits(c.constIn[1], k) || k.size() != 1)
    return c.fail("k must be one constant 32-bit integer (int32, or its bits declared float32)");
  // The empty test must come first, since back needs at least one dimension.
  if (x.empty() || k[0] < 1 || k[0] > x.back()) return c.fail("k out of range");
  Dims y = x;
  y.back() = k[0];
  // Values and indices have the same shape: {4, 10} with k 3 gives {4, 3} twice, in the order of
  // ports y1 and y2.
  out = {y, y};
  return true;
}

bool instanceNormShape(const ShapeContext& c, Shapes& out) {
  const Dims& x = c.in[0];
  if (!is4D(x)) return c.fail("input must be 4-D");
  if (attrString(c.node, "data_format", "NCHW") != "NCHW") return c.fail("data_format must be NCHW");
  if (elementCount(c.in[1]) != x[1] || elementCount(c.in[2]) != x[1]) return c.fail("gamma and beta need one value per channel");
  if (attrFloat(c.node, "epsilon", 1e-7f) <= 0.0f) return c.fail("epsilon must be positive");
  return sameShape(c, out);
}

// Short makers for the attribute lists below, one for each kind; where there is a second argument,
// true marks the attribute as one the node must carry.
const AttrSpec I(const char* n, bool req = false) { return {n, A_INT, req}; }
const AttrSpec F(const char* n) { return {n, A_FLOAT, false}; }
const AttrSpec B(const char* n) { return {n, A_BOOL, false}; }
const AttrSpec S(const char* n) { return {n, A_STRING, false}; }
const AttrSpec LI(const char* n, bool req = false) { return {n, A_LIST_INT, req}; }
const AttrSpec LF(const char* n) { return {n, A_LIST_FLOAT, false}; }

std::map<std::string, OpSpec> buildCatalogue() {
  const PortSpec x{"x", REQUIRED}, y{"y", REQUIRED};
  // An entry gives type, input ports, output ports, attributes and shape function. The input order
  // fixes what c.in[1] or c.in[2] means in that function, so a new port belongs at the end of its
  // list. Some attributes are listed although the shape function does not read them, such as
  // sorted on TopK, so that a node may carry them. The lambdas let both quantised convolutions
  // share one function.
  std::vector<OpSpec> defs = {
      {"Data", {{"x", OPTIONAL}}, {y}, {}, dataShape},
      {"NetOutput", {x}, {y}, {B("is_output_datatype_set")}, sameShape},
      {"Const", {}, {y}, {{"value", A_TENSOR, true}}, constShape},
      {"Activation", {x}, {y}, {I("mode"), F("negative_slope"), F("coef")}, activationShape},
      {"PRelu", {x, {"weight", REQUIRED}}, {y}, {}, preluShape},
      {"ArgMaxExt2", {x, {"axis", REQUIRED}}, {y}, {I("output_type"), B("keep_dims"), B("outmaxval"), I("topk")},
       argMaxShape},
      {"Mul", {x, {"y", REQUIRED}}, {{"z", REQUIRED}}, {}, broadcastShape},
      {"Cast", {x}, {y}, {I("SrcT", true), I("DstT", true)}, castShape},
      {"Concat", {{"x", DYNAMIC}}, {y}, {I("axis"), I("N")}, concatShape},
      {"Permute", {x}, {y}, {LI("order"), I("NCHW_to_NHWC"), I("NHWC_to_NCHW")}, permuteShape},
      {"Reshape", {{"tensor", REQUIRED}}, {{"output", REQUIRED}}, {LI("shape", true), I("axis"), I("num_axes")}, reshapeShape},
      {"Convolution", {x, {"w", REQUIRED}, {"b", OPTIONAL}}, {y},
       {LI("kernel"), I("mode"), LI("stride"), LI("dilation"), I("group"), LI("pad"), I("pad_mode"), I("num_output")},
       convolutionShape},
      {"ConvolutionDepthwise", {x, {"filter", REQUIRED}, {"bias", OPTIONAL}, {"offset_w", OPTIONAL}}, {y},
       {LI("strides", true), LI("dilations"), LI("pads"), S("pad_mode"), S("data_format"), I("offset_x")}, depthwiseShape},
      {"QuantizedConvolution", {x, {"filter", REQUIRED}, {"bias", OPTIONAL}}, {y},
       {LI("kernel"), LI("stride"), LI("dilation"), I("group"), LI("pad"), I("pad_mode"), I("num_output"),
        I("filter_quant_type"), I("x_quant_type"), I("x_quant_offset"), F("x_quant_scale"), LF("filter_quant_scales"),
        I("format")},
       [](const ShapeContext& c, Shapes& out) { return quantizedConvolutionShape(c, out, false); }},
      {"QuantizedConvolutionDepthwise", {x, {"filter", REQUIRED}, {"bias", OPTIONAL}}, {y},
       {LI("kernel"), LI("stride"), LI("dilation"), I("group"), LI("pad"), I("pad_mode"), I("num_output"),
        I("filter_quant_type"), I("x_quant_type"), I("x_quant_offset"), F("x_quant_scale"), LF("filter_quant_scales"),
        I("format"), I("algo")},
       [](const ShapeContext& c, Shapes& out) { return quantizedConvolutionShape(c, out, true); }},
      {"ConvTranspose",
       {x, {"filter", REQUIRED}, {"bias", OPTIONAL}, {"output_shape", OPTIONAL}, {"offset_w", OPTIONAL}}, {y},
       {LI("strides"), LI("dilations"), I("groups"), LI("pads"), S("pad_mode"), S("data_format"), I("offset_x")},
       convTransposeShape},
      {"DepthToSpace", {x}, {y}, {I("block_size", true), S("data_format"), S("mode")}, depthToSpaceShape},
      {"Eltwise", {{"x", DYNAMIC}}, {y}, {LF("coeff"), {"weight", A_LIST_TENSOR, false}, I("mode"), I("N")}, eltwiseShape},
      {"ClipByValue", {x, {"clip_value_min", REQUIRED}, {"clip_value_max", REQUIRED}}, {y}, {}, clipShape},
      {"Scale", {x, {"filter", REQUIRED}, {"bias", OPTIONAL}}, {y}, {I("axis"), B("bias_term"), B("has_bias_value")},
       scaleShape},
      {"Gather", {{"params", REQUIRED}, {"indices", REQUIRED}}, {y}, {I("axis")}, gatherShape},
      {"Pack", {{"values", DYNAMIC}}, {y}, {I("axis"), I("N")}, packShape},
      {"Pad", {x, {"paddings", REQUIRED}}, {y}, {I("mode")}, padShape},
      {"Split", {x}, {{"y", DYNAMIC}}, {I("axis"), I("output_num", true), LI("slice_point"), LI("size_split")}, splitShape},
      {"InstanceNorm", {x, {"gamma", REQUIRED}, {"beta", REQUIRED}}, {y}, {F("epsilon"), S("data_format")},
       instanceNormShape},
      {"ResizeNearestNeighbor", {x, {"size", REQUIRED}}, {y}, {B("align_corners")}, resizeShape},
      {"ResizeBilinear", {x, {"size", REQUIRED}}, {y}, {B("align_corners")}, resizeShape},
      {"MatMul", {{"x1", REQUIRED}, {"x2", REQUIRED}}, {y}, {B("transpose_x1"), B("transpose_x2")}, matMulShape},
      {"Pooling", {x}, {y},
       {I("data_mode"), I("pad_mode"), I("ceil_mode"), I("mode"), LI("pad"), LI("window"), LI("stride"),
        B("global_pooling")},
       poolingShape},
      {"ReduceSum", {x, {"axes", OPTIONAL}, {"w", OPTIONAL}}, {y}, {B("keep_dims")}, reduceSumShape},
      {"ReduceMean", {x, {"axes", REQUIRED}}, {y}, {B("keep_dims")}, reduceShape},
      {"ReduceMax", {x, {"axes", REQUIRED}}, {y}, {B("keep_dims")}, reduceShape},
      {"ReduceAll", {x}, {{"output", REQUIRED}}, {LI("axes"), B("keep_dims")}, reduceAllShape},
      {"Softmax", {x}, {y}, {I("axis"), I("algo")}, softmaxShape},
      {"Exp", {x}, {y}, {}, sameShape},
      {"Reciprocal", {x}, {y}, {}, sameShape},
      {"Neg", {x}, {y}, {}, sameShape},
      {"Sqrt", {x}, {y}, {}, sameShape},
      {"SplitD", {x}, {{"y", DYNAMIC}}, {I("split_dim"), I("num_split", true)}, splitDShape},
      {"Slice", {{"input", REQUIRED}, {"offsets", REQUIRED}, {"size", REQUIRED}}, {y}, {I("axis")}, sliceShape},
      {"StridedSlice", {x, {"begin", REQUIRED}, {"end", REQUIRED}, {"strides", REQUIRED}}, {y},
       {I("begin_mask"), I("end_mask"), I("ellipsis_mask"), I("new_axis_mask"), I("shrink_axis_mask")},
       stridedSliceShape},
      {"TopK", {x, {"k", REQUIRED}}, {{"y1", REQUIRED}, {"y2", REQUIRED}}, {B("sorted"), I("format")}, topKShape},
  };
  // These operators differ in name only as far as ports and shapes go. Mul has its own entry
  // because its ports are x, y and z.
  for (const char* t : {"Add", "Sub", "RealDiv", "Minimum", "Maximum", "Equal", "LessEqual"})
    defs.push_back({t, {{"x1", REQUIRED}, {"x2", REQUIRED}}, {y}, {}, broadcastShape});
  std::map<std::string, OpSpec> byType;
  // The key is copied before the entry is moved from, as a pair builds its first member first.
  // Should a type be listed twice, the earlier entry stays.
  for (auto& s : defs) byType.emplace(s.type, std::move(s));
  return byType;
}

}  // namespace

const OpSpec* findOpSpec(const std::string& type) {
  // Built on the first call, and by one thread even if several arrive together. The map is not
  // changed afterwards, so the returned pointer stays valid while the program runs; an unknown
  // type gives null.
  static const std::map<std::string, OpSpec> catalogue = buildCatalogue();
  auto found = catalogue.find(type);
  return found == catalogue.end() ? nullptr : &found->second;
}

}  // namespace hiai_om
