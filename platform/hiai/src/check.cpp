/*
 * Checks a graph against the operator definitions and works out the shape of each tensor, and
 * supplies attribute readers and slice arithmetic that the kernels use too. checkGraph first
 * resolves each node's attributes and inputs, then orders the nodes by dependency, then runs the
 * shape rules in that order, so that a rule finds its input shapes already filled in. Results
 * gather in CheckedGraph, indexed by node id like graph.nodes. The first failure ends the check
 * and leaves CheckedGraph partly filled.
 */
#include <algorithm>
#include <cstring>
#include <functional>

#include "catalogue.h"
#include "hiai_om/om.h"

namespace hiai_om {

// An attribute stored under another kind counts as absent: the fallback comes back, not a
// reinterpreted field. The readers below follow the same rule.
int64_t attrInt(const Node& node, const std::string& name, int64_t fallback) {
  auto f = node.attrs.find(name);
  return f != node.attrs.end() && f->second.kind == A_INT ? f->second.i : fallback;
}
float attrFloat(const Node& node, const std::string& name, float fallback) {
  auto f = node.attrs.find(name);
  return f != node.attrs.end() && f->second.kind == A_FLOAT ? f->second.f : fallback;
}
bool attrBool(const Node& node, const std::string& name, bool fallback) {
  auto f = node.attrs.find(name);
  return f != node.attrs.end() && f->second.kind == A_BOOL ? f->second.b : fallback;
}
std::string attrString(const Node& node, const std::string& name, const std::string& fallback) {
  auto f = node.attrs.find(name);
  return f != node.attrs.end() && f->second.kind == A_STRING ? f->second.s : fallback;
}
std::vector<int64_t> attrInts(const Node& node, const std::string& name, const std::vector<int64_t>& fallback) {
  auto f = node.attrs.find(name);
  return f != node.attrs.end() && f->second.kind == A_LIST_INT ? f->second.il : fallback;
}

// Turns one slice entry into the range from lo up to but not including hi. With a negative stride
// hi lies below lo: extent 5 with both masks and stride -1 gives lo 4 and hi -1, which is five
// elements.
bool stridedRange(int64_t extent, int64_t begin, int64_t end, int64_t stride, bool beginMask, bool endMask,
                  bool shrink, int64_t& lo, int64_t& hi) {
  // A shrunk entry picks one index, so the masks and end are ignored and a bad index is refused,
  // not clamped: with extent 4, begin -1 gives 3 and begin 4 fails.
  if (shrink) {
    lo = begin < 0 ? begin + extent : begin;
    hi = lo + 1;
    return lo >= 0 && lo < extent;
  }
  // The extent is added once, then the result is clamped: with extent 5, -2 becomes 3, while -7
  // becomes -2 and ends at the low bound.
  auto clampIndex = [&](int64_t v, int64_t low, int64_t high) {
    if (v < 0) v += extent;
    return std::min(std::max(v, low), high);
  };
  if (stride > 0) {
    lo = beginMask ? 0 : clampIndex(begin, 0, extent);
    hi = endMask ? extent : clampIndex(end, 0, extent);
  } else {
    // Walking backwards, -1 is the position before index 0. An end given as -1 still wraps to
    // extent - 1, so only the mask or an end below -extent reaches the front element.
    lo = beginMask ? extent - 1 : clampIndex(begin, -1, extent - 1);
    hi = endMask ? -1 : clampIndex(end, -1, extent - 1);
  }
  return true;
}

// Takes the bits as int32 under either accepted type code, without converting from float. Null,
// another type or a trailing partial element returns false before v is touched.
bool constIntBits(const TensorData* t, std::vector<int64_t>& v) {
  if (t == nullptr || (t->dataType != 3 && t->dataType != 0) || t->bytes.size() % 4 != 0) return false;
  v.resize(t->bytes.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    int32_t x;
    // Copying avoids reading an int32_t through a byte pointer that may not be aligned for it.
    std::memcpy(&x, t->bytes.data() + 4 * i, 4);
    v[i] = x;
  }
  return true;
}

// Drops trailing zeros: {2, 3, 0, 0} becomes {2, 3}. A zero in front, or one followed by a
// non-zero dimension as in {2, 0, 3}, leaves the shape as it is.
std::vector<int64_t> effectiveShape(const std::vector<int64_t>& shape) {
  if (shape.empty() || shape[0] == 0) return shape;
  size_t k = 1;
  while (k < shape.size() && shape[k] != 0) ++k;
  for (size_t j = k; j < shape.size(); ++j)
    if (shape[j] != 0) return shape;
  return std::vector<int64_t>(shape.begin(), shape.begin() + std::ptrdiff_t(k));
}

// Works in two passes: the first counts the entries that use up an input dimension, so the second
// knows how many an ellipsis covers. lo, step and n hold one entry per input dimension, while
// plan.shape is the output shape. For input {4, 5, 6} with an ellipsis and then 1:3, one dimension
// is named, two are covered and the shape is {4, 5, 2}.
bool planStridedSlice(const Node& node, const std::vector<int64_t>& x, const std::vector<int64_t>& begin,
                      const std::vector<int64_t>& end, const std::vector<int64_t>& strides, StridedSlicePlan& plan,
                      std::string* why) {
  auto no = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  const size_t m = begin.size();
  if (end.size() != m || strides.size() != m) return no("begin, end and strides differ in length");
  const int64_t beginMask = attrInt(node, "begin_mask", 0), endMask = attrInt(node, "end_mask", 0);
  const int64_t ellipsis = attrInt(node, "ellipsis_mask", 0), newAxis = attrInt(node, "new_axis_mask", 0);
  const int64_t shrink = attrInt(node, "shrink_axis_mask", 0);
  // Keeps every shift of the 64-bit masks below within the width of the type.
  if (m > 62) return no("too many slice entries");
  // The first ellipsis alone counts; the entries that name input dimensions.
  int64_t firstEllipsis = -1;
  size_t named = 0;
  for (size_t i = 0; i < m; ++i) {
    const bool e = ellipsis >> i & 1;
    if (e && firstEllipsis < 0) firstEllipsis = int64_t(i);
    else if (!(newAxis >> i & 1) && !e) ++named;
  }
  if (named > x.size()) return no("the lists name more dimensions than the input has");
  const size_t covered = x.size() - named;
  plan = StridedSlicePlan();
  // The defaults describe a dimension taken whole, so whole() only has to add to the output shape
  // and advance dim.
  plan.lo.assign(x.size(), 0);
  plan.step.assign(x.size(), 1);
  plan.n = x;
  size_t dim = 0;
  auto whole = [&](size_t count) {
    for (size_t k = 0; k < count; ++k, ++dim) plan.shape.push_back(x[dim]);
  };
  for (size_t i = 0; i < m; ++i) {
    if (int64_t(i) == firstEllipsis) {
      whole(covered);
      continue;
    }
    // The first ellipsis has already taken all unnamed dimensions, so a later one adds nothing.
    // Testing it here also gives the ellipsis bit precedence over the new-axis and shrink bits.
    if (ellipsis >> i & 1) continue;
    if (newAxis >> i & 1) {
      plan.shape.push_back(1);
      continue;
    }
    if (strides[i] == 0) return no("stride 0");
    const bool drop = shrink >> i & 1;
    int64_t lo, hi;
    if (!stridedRange(x[dim], begin[i], end[i], strides[i], beginMask >> i & 1, endMask >> i & 1, drop, lo, hi))
      return no("shrunk index out of range");
    const int64_t s = drop ? 1 : strides[i];
    // Both divisions round up. lo 1, hi 6, step 2 gives (5 + 1) / 2 = 3 elements; lo 4, hi -1,
    // step -2 gives (5 + 2 - 1) / 2 = 3. A range that runs the wrong way counts as 0.
    const int64_t count = s > 0 ? std::max<int64_t>(0, (hi - lo + s - 1) / s) : std::max<int64_t>(0, (lo - hi - s - 1) / -s);
    plan.lo[dim] = lo;
    plan.step[dim] = s;
    plan.n[dim] = count;
    // A dropped dimension keeps its count of 1 in plan.n, which the copy loop needs, and vanishes
    // from the output shape alone.
    if (!drop) plan.shape.push_back(count);
    ++dim;
  }
  // Without an ellipsis, the input dimensions after the last entry are taken whole.
  if (firstEllipsis < 0) whole(x.size() - dim);
  // Since n started as the input shape, this also refuses an input that has a zero dimension.
  for (int64_t d : plan.n)
    if (d < 1) return no("empty result");
  return true;
}

namespace {

bool fail(std::string* error, const Node& node, const std::string& why) {
  if (error) *error = node.type + " " + node.name + ": " + why;
  return false;
}

// The node's declared input slots: (port name, kind), dynamic groups expanded.
std::vector<std::pair<std::string, PortKind>> inputSlots(const Node& node, const OpSpec& def) {
  std::vector<std::pair<std::string, PortKind>> slots;
  for (const PortSpec& p : def.inputs) {
    if (p.kind != DYNAMIC) {
      slots.emplace_back(p.name, p.kind);
      continue;
    }
    // An undeclared group is sized by counting the connected ports whose name starts with the
    // group's name and goes on after it.
    uint32_t count = 0;
    auto declared = node.dynamicInputs.find(p.name);
    if (declared != node.dynamicInputs.end()) {
      count = declared->second;
    } else {
      for (const Input& in : node.inputs)
        if (in.port.rfind(p.name, 0) == 0 && in.port.size() > std::string(p.name).size()) ++count;
    }
    // Members are numbered from 1 and each must be connected: a group "x" of two yields "x1" and
    // "x2".
    for (uint32_t k = 1; k <= count; ++k) slots.emplace_back(p.name + std::to_string(k), REQUIRED);
  }
  return slots;
}

}  // namespace

size_t outputCount(const Node& node, const OpSpec& def) {
  size_t count = 0;
  for (const PortSpec& p : def.outputs) {
    if (p.kind != DYNAMIC) {
      ++count;
      continue;
    }
    auto declared = node.dynamicOutputs.find(p.name);
    count += declared != node.dynamicOutputs.end() ? declared->second : 1;
  }
  return count;
}

bool checkGraph(const Graph& graph, CheckedGraph& checked, std::string* error) {
  const size_t n = graph.nodes.size();
  checked = CheckedGraph();
  checked.inputs.resize(n);
  checked.shapes.resize(n);
  if (graph.outputs.empty()) {
    if (error) *error = "graph has no outputs";
    return false;
  }
  std::vector<const OpSpec*> defs(n);
  for (size_t i = 0; i < n; ++i) {
    const Node& node = graph.nodes[i];
    const OpSpec* def = findOpSpec(node.type);
    if (!def) return fail(error, node, "unknown operator type");
    if (!def->shapes) return fail(error, node, "operator type is not supported by this device");
    defs[i] = def;
    for (const auto& [name, attr] : node.attrs) {
      const AttrSpec* a = nullptr;
      for (const AttrSpec& s : def->attrs)
        if (name == s.name) a = &s;
      if (!a) return fail(error, node, "unknown attribute " + name);
      if (a->kind != attr.kind) return fail(error, node, "attribute " + name + " has the wrong kind");
    }
    // The loop above checked what is set; this one finds what is missing.
    for (const AttrSpec& s : def->attrs)
      if (s.required && !node.attrs.count(s.name)) return fail(error, node, std::string("required attribute ") + s.name + " missing");
    const auto slots = inputSlots(node, *def);
    checked.inputs[i].assign(slots.size(), ResolvedInput{});
    std::vector<bool> wired(slots.size(), false);
    for (const Input& in : node.inputs) {
      size_t slot = slots.size();
      // "#2" means the third slot of the expanded list, where each member of a dynamic group
      // counts singly.
      if (!in.port.empty() && in.port[0] == '#') {
        slot = size_t(std::stoul(in.port.substr(1)));
      } else {
        for (size_t k = 0; k < slots.size(); ++k)
          if (slots[k].first == in.port) slot = k;
      }
      if (slot >= slots.size()) return fail(error, node, "no input port " + in.port);
      const Node& src = graph.nodes[size_t(in.src)];
      const OpSpec* srcSpec = findOpSpec(src.type);
      int32_t srcOut = in.srcOut;
      // A source output given by name overrides the index. An unmatched name stays at -1 and fails
      // the range test below.
      if (srcSpec && !in.srcName.empty()) {
        srcOut = -1;
        for (size_t k = 0; k < srcSpec->outputs.size(); ++k)
          if (in.srcName == srcSpec->outputs[k].name) srcOut = int32_t(k);
      }
      if (!srcSpec || srcOut < 0 || size_t(srcOut) >= outputCount(src, *srcSpec))
        return fail(error, node, "input " + in.port + " reads an output " + src.name + " does not have");
      // A slot can be reached by name and by position; if two inputs land on the same one, the
      // later wins.
      checked.inputs[i][slot] = {in.src, srcOut};
      wired[slot] = true;
    }
    for (size_t k = 0; k < slots.size(); ++k)
      if (!wired[k] && slots[k].second == REQUIRED) return fail(error, node, "input " + slots[k].first + " is not connected");
  }
  // Dependency order; a cycle is refused.
  std::vector<int> state(n, 0);
  // Depth-first walk: 0 is unseen, 1 is on the current path, 2 is finished. Meeting a 1 means the
  // path has come back to itself. A node joins the order after its sources have.
  std::function<bool(size_t)> visit = [&](size_t i) -> bool {
    if (state[i] == 2) return true;
    if (state[i] == 1) return fail(error, graph.nodes[i], "graph has a cycle");
    state[i] = 1;
    for (const ResolvedInput& in : checked.inputs[i])
      if (in.src >= 0 && !visit(size_t(in.src))) return false;
    state[i] = 2;
    checked.order.push_back(int32_t(i));
    return true;
  };
  // Starting from each node in turn means that nodes no output depends on are ordered and checked
  // as well.
  for (size_t i = 0; i < n; ++i)
    if (!visit(i)) return false;
  for (int32_t id : graph.inputs)
    if (graph.nodes[size_t(id)].type != "Data") return fail(error, graph.nodes[size_t(id)], "graph input is not a Data operator");
  for (int32_t i : checked.order) {
    const Node& node = graph.nodes[size_t(i)];
    Shapes in;
    std::vector<const TensorData*> constIn;
    for (const ResolvedInput& r : checked.inputs[size_t(i)]) {
      if (r.src < 0) {
        // The placeholders keep both lists aligned with the slots, so a shape rule can index them
        // by port position.
        in.emplace_back();
        constIn.push_back(nullptr);
        continue;
      }
      // The dependency order has already filled in the source's shapes, and srcOut was tested
      // against its output count.
      in.push_back(checked.shapes[size_t(r.src)][size_t(r.srcOut)]);
      const Node& src = graph.nodes[size_t(r.src)];
      // Only a direct Const source counts; a constant that passes through another operator gives
      // null. The pointer refers to the node's own attribute.
      constIn.push_back(src.type == "Const" ? &src.attrs.at("value").t : nullptr);
    }
    Shapes out;
    if (!defs[size_t(i)]->shapes(ShapeContext{node, in, constIn, error}, out)) return false;
    // Edges were accepted against outputCount, so a differing number of shapes would let a
    // consumer index past the end.
    if (out.size() != outputCount(node, *defs[size_t(i)]))
      return fail(error, node, "declared outputs differ from the outputs the operator makes");
    for (const auto& s : out)
      if (elementCount(s) < 0) return fail(error, node, "output shape is too large");
    checked.shapes[size_t(i)] = std::move(out);
  }
  return true;
}

}  // namespace hiai_om
