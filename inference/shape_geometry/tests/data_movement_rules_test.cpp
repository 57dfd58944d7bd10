// Data-movement lowerings: gather, gather-nd and cumulative sums through
// their loop descriptions against numpy (tools/hnq-model/
// gen_geometry_a_fixtures.py), worked slices with hand-computed results, and
// the refusals at resize of what no view can express. The views themselves
// run through the interpreter in the interpreter's fixture tests.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_geometry/data_movement_geometry.h"
#include "hnq_geometry/geometry.h"
#include "hnq_shape/shape_rules.h"
#include "orvia_test/tree_paths.h"

namespace hnq::data_movement_rules_test {
namespace {

// Sets up the process-wide registries once and gives each test its own single-threaded CPU
// backend. A test builds host tensors and a flatbuffer op, has the shape rule size the output,
// then lowers the op and inspects or replays the resulting slices and loops. The registries must
// be filled before a test looks up a runtime factory, a shape rule or a geometry rule.
struct Rules : ::testing::Test {
  static void SetUpTestSuite() {
    registerCPUBackend();
    initShapeRules();
    initGeometryRules();
  }
  void SetUp() override {
    RuntimeRequest request;
    request.threadCount = 1;
    // The factory's result is cast down because the member, and later RefusingBackend, need the
    // CPU runtime type. The runtime has to exist before the next line, which creates the backend
    // from it.
    runtime.reset(static_cast<CPUBackendRuntime*>(findRuntimeFactory(0)->onCreate(request)));
    backend.reset(runtime->onCreateBackend(nullptr));
  }
  // Members are destroyed in reverse order of declaration, so the fixture gives up its backend
  // before the runtime that created it. Keep the two in this order.
  std::unique_ptr<CPUBackendRuntime> runtime;
  std::shared_ptr<Backend> backend;
};

// Host tensors with their storage.
struct Host {
  std::vector<float> f;
  std::vector<int32_t> i;
  // Declared last so that it is destroyed before the vectors whose data pointer it was created
  // with. Code that replaces f or i must also create this tensor anew, as the round-trip test
  // does.
  std::unique_ptr<Tensor> t;
};

std::unique_ptr<Host> floats(const std::vector<int>& shape, std::vector<float> v,
                             DimensionType dim = DIMENSION_NCHW) {
  auto h = std::make_unique<Host>();
  // The values move into the Host first and the pointer is taken from there. A pointer into the
  // parameter's own storage would not be one the Host visibly owns.
  h->f = std::move(v);
  h->t.reset(Tensor::createHost(shape, kFloat32, h->f.data(), dim));
  return h;
}

// The constant flag decides whether the tensor is marked as known at resize. Shape and axis
// operands keep the default. Gather tests pass false to stand for indices computed at run time,
// while the refusal tests keep true so that bad index values are caught during lowering.
std::unique_ptr<Host> ints(const std::vector<int>& shape, std::vector<int32_t> v, bool constant = true) {
  auto h = std::make_unique<Host>();
  h->i = std::move(v);
  h->t.reset(Tensor::createHost(shape, kInt32, h->i.data(), DIMENSION_NCHW));
  if (constant) getTensorDescription(h->t.get())->role = ROLE_CONSTANT;
  return h;
}

// The shape {1} is only a placeholder: computeOpOutputShape overwrites it, so one blank can serve
// several ops in a row.
std::unique_ptr<Tensor> blank() { return std::unique_ptr<Tensor>(Tensor::createUnallocated({1}, kFloat32)); }

template <typename Make>
flatbuffers::DetachedBuffer makeOp(OpType type, OpParams paramsType, Make make) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<void> params = make(fbb);
  fbb.Finish(CreateModelOp(fbb, 0, paramsType, params, 0, 0, type));
  return fbb.Release();
}

flatbuffers::DetachedBuffer bare(OpType type) {
  // A null offset together with OpParams_NONE leaves the parameter field out of the buffer, so the
  // rules see an op without parameters.
  return makeOp(type, OpParams_NONE, [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); });
}

flatbuffers::DetachedBuffer axisOp(OpType type, int axis) {
  return makeOp(type, OpParams_AxisParams, [=](flatbuffers::FlatBufferBuilder& b) {
    AxisParamsBuilder p(b);
    p.add_axis(axis);
    // Union() drops the table's type from the offset. Only the OpParams tag given to makeOp tells
    // a reader which table it is.
    return p.Finish().Union();
  });
}

flatbuffers::DetachedBuffer cumSumOp(bool exclusive, bool reverse) {
  return makeOp(OpType_CumSum, OpParams_CumSumParams, [=](flatbuffers::FlatBufferBuilder& b) {
    CumSumParamsBuilder p(b);
    p.add_exclusive(exclusive);
    p.add_reverse(reverse);
    return p.Finish().Union();
  });
}

flatbuffers::DetachedBuffer padOp(int mode) {
  return makeOp(OpType_Padding, OpParams_PadParams, [=](flatbuffers::FlatBufferBuilder& b) {
    PadParamsBuilder p(b);
    p.add_mode(int8_t(mode));
    return p.Finish().Union();
  });
}

flatbuffers::DetachedBuffer stridedOp(int beginMask, int endMask, int ellipsisMask) {
  return makeOp(OpType_StridedSlice, OpParams_StridedSliceParams, [=](flatbuffers::FlatBufferBuilder& b) {
    StridedSliceParamsBuilder p(b);
    p.add_beginMask(beginMask);
    p.add_endMask(endMask);
    p.add_ellipsisMask(ellipsisMask);
    return p.Finish().Union();
  });
}

// The result points into the buffer, so the buffer must outlive it. Passing a temporary op is fine
// within one call, since the temporary lives until the full expression ends.
const ModelOp* root(const flatbuffers::DetachedBuffer& b) { return flatbuffers::GetRoot<ModelOp>(b.data()); }

// The Raster step's meaning of a virtual tensor: zeros, then every slice.
std::vector<float> rasterize(const Tensor* t, int count, const std::function<float(const Tensor*, int)>& read) {
  // The zero fill is part of the result: elements that no slice writes stay 0. The space-to-batch
  // check depends on this for its padding.
  std::vector<float> out(size_t(count), 0.0f);
  // Slices are applied in list order, so a later one wins where two overlap. Positions are not
  // checked here; callers test the view with slicesInBounds beforehand. The reader receives the
  // slice's origin tensor as well as the flat index, so it can serve views over several inputs.
  for (const RasterSlice& s : getTensorDescription(t)->regions)
    for (int a = 0; a < s.size[0]; ++a)
      for (int b = 0; b < s.size[1]; ++b)
        for (int c = 0; c < s.size[2]; ++c) {
          const int src = s.src.offset + a * s.src.stride[0] + b * s.src.stride[1] + c * s.src.stride[2];
          const int dst = s.dst.offset + a * s.dst.stride[0] + b * s.dst.stride[1] + c * s.dst.stride[2];
          out[size_t(dst)] = read(s.origin, src);
        }
  return out;
}

// One While op of the loop execution's meaning, over slots of float or
// int32 content: copy (UnaryOp without parameters) and add (BinaryOp 0).
void runLoop(const ModelOp* whileOp, std::vector<std::vector<float>*> slots, const std::vector<int32_t>& indexSlot) {
  const LoopParams* loop = whileOp->paramsAsLoopParams();
  ASSERT_NE(loop, nullptr);
  const LoopCommand* cmd = loop->commands()->Get(0);
  // Any type other than BinaryOp is replayed as a copy. View 0 is the destination and view 1 the
  // first source; an add also uses view 2.
  const bool add = cmd->op()->type() == OpType_BinaryOp;
  const int views = int(cmd->view()->size());
  for (int it = 0; it < loop->loopNumber(); ++it) {
    std::vector<int> base(views);
    for (int v = 0; v < views; ++v) {
      const int iter = cmd->iterIndexes()->Get(v);
      // A negative iterIndexes entry makes the view advance with the iteration number, any other
      // with the index content at that iteration. With offset 0, step 1 and an index entry of 20,
      // the view starts at 20 whichever iteration it is. The entry's own value is not used to
      // choose among slots.
      const int unit = iter < 0 ? it : indexSlot[size_t(it)];
      base[v] = cmd->view()->Get(v)->offset() + cmd->steps()->Get(v) * unit;
    }
    for (int a = 0; a < cmd->size()->Get(0); ++a)
      for (int b = 0; b < cmd->size()->Get(1); ++b)
        for (int c = 0; c < cmd->size()->Get(2); ++c) {
          auto at = [&](int v) {
            const auto* s = cmd->view()->Get(v)->strides();
            return base[v] + a * s->Get(0) + b * s->Get(1) + c * s->Get(2);
          };
          // The slots are looked up as references for each element because they may be the same
          // vector. The cumulative sum passes its result as both destination and second source,
          // and buffering either would lose the running total.
          std::vector<float>& dst = *slots[size_t(cmd->indexes()->Get(0))];
          const std::vector<float>& x = *slots[size_t(cmd->indexes()->Get(1))];
          // The cast to size_t turns a negative position into a huge one, so this single
          // comparison catches both ends of the range.
          ASSERT_LT(size_t(at(0)), dst.size());
          ASSERT_LT(size_t(at(1)), x.size());
          if (add) {
            const std::vector<float>& y = *slots[size_t(cmd->indexes()->Get(2))];
            ASSERT_LT(size_t(at(2)), y.size());
            dst[size_t(at(0))] = x[size_t(at(1))] + y[size_t(at(2))];
          } else {
            dst[size_t(at(0))] = x[size_t(at(1))];
          }
        }
  }
}

// One case of the fixture file. attrs holds the integer settings of its case line, such as axis,
// exclusive and reverse. The shapes are kept apart from the values so that the test can compare
// the inferred shape as well.
struct LoopCase {
  std::string kind;
  std::map<std::string, int> attrs;
  std::vector<int> dataShape, indexShape, expectedShape;
  std::vector<float> data, expected;
  std::vector<int32_t> indices;
};

std::vector<int> parseShape(const std::string& s) {
  std::vector<int> shape;
  std::istringstream d(s);
  // "2,3,4" becomes {2, 3, 4} and an empty string becomes an empty shape, which countOf counts as
  // one element. Text that is not a number makes std::stoi throw.
  for (std::string e; std::getline(d, e, ',');) shape.push_back(std::stoi(e));
  return shape;
}

std::vector<LoopCase> readLoopCases() {
  // A file that cannot be opened gives no lines and therefore an empty list; the case count
  // asserted by the test turns that into a failure.
  std::ifstream in(orvia_test::sourcePath(HNQ_GEOMETRY_DATA_DIR) + "/geometry_a_loops.txt");
  std::vector<LoopCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag, shape;
    words >> tag;
    if (tag == "case") {
      cases.emplace_back();
      words >> cases.back().kind;
      for (std::string kv; words >> kv;) {
        // "axis=1" splits at position 4 into the key "axis" and the value 1. Settings are integers
        // only, so flags are written as 0 or 1.
        const size_t eq = kv.find('=');
        cases.back().attrs[kv.substr(0, eq)] = std::stoi(kv.substr(eq + 1));
      }
      continue;
    }
    words >> shape;
    // A value line belongs to the most recent case line, so a case line must come first. After the
    // indices branch, a tag other than "data" is stored as the expected result.
    LoopCase& c = cases.back();
    if (tag == "indices") {
      c.indexShape = parseShape(shape);
      for (int32_t v; words >> v;) c.indices.push_back(v);
    } else {
      // The reference selects where the numbers go and the next statement selects the matching
      // shape by the same test; both must agree on the tag.
      std::vector<float>& v = tag == "data" ? c.data : c.expected;
      (tag == "data" ? c.dataShape : c.expectedShape) = parseShape(shape);
      for (float x; words >> x;) v.push_back(x);
    }
  }
  return cases;
}

int countOf(const std::vector<int>& shape) {
  // Starting from 1 gives a shape without axes one element, while a zero extent makes the count 0.
  int n = 1;
  for (int e : shape) n *= e;
  return n;
}

// Each case goes through the shape rule and the lowering, and then the produced loop is replayed
// on plain vectors. Gather and gather-nd consist of a loop alone, preceded by offset arithmetic
// for gather-nd. A cumulative sum is a view that places the starting values, followed by a loop
// that accumulates over them.
TEST_F(Rules, LoopLoweringsMatchNumpy) {
  const std::vector<LoopCase> cases = readLoopCases();
  // Nineteen cases are expected. Without this check a missing or shortened fixture file would let
  // the test pass while checking little or nothing.
  ASSERT_EQ(cases.size(), 4u + 3u + 12u);
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.kind);
    auto data = floats(c.dataShape, c.data);
    auto out = blank();
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    std::vector<float> result;
    if (c.kind == "gather" || c.kind == "gathernd") {
      const bool nd = c.kind == "gathernd";
      // Indices computed at run time: the loop gets them as they are.
      auto idx = ints(c.indexShape, c.indices, false);
      // A case without an axis setting uses 0. For gather-nd the tensor is built but not passed,
      // as that op takes only data and indices.
      auto axis = ints({1}, {c.attrs.count("axis") ? c.attrs.at("axis") : 0});
      auto op = nd ? bare(OpType_GatherND) : bare(OpType_GatherV2);
      std::vector<Tensor*> inputs{data->t.get(), idx->t.get()};
      if (!nd) inputs.push_back(axis->t.get());
      ASSERT_TRUE(computeOpOutputShape(root(op), inputs, {out.get()}));
      EXPECT_EQ(out->shape(), c.expectedShape);
      const int type = nd ? OpType_GatherND : OpType_GatherV2;
      // Without loops the lookup returns the same rule as op type 0 does, so these gathers have no
      // lowering of their own in Basic mode and need WithLoops.
      EXPECT_EQ(findGeometryRule(type, GeometryMode::Basic), findGeometryRule(0, GeometryMode::Basic));
      ASSERT_TRUE(findGeometryRule(type, GeometryMode::WithLoops)->lower(root(op), inputs, {out.get()}, ctx, list));
      ASSERT_EQ(list.ops.size(), nd ? 4u : 1u);
      // The output starts at -1 rather than 0, so that an element the loop skips is not mistaken
      // for a copied zero.
      result.assign(size_t(countOf(c.expectedShape)), -1.0f);
      // Plain gather uses the indices as the loop's index content directly. Gather-nd replaces
      // them below with one flat offset per tuple.
      std::vector<int32_t> offsets = c.indices;
      if (nd) {
        // Cast, MatMul with the strides constant, Cast: flat offsets.
        ASSERT_EQ(list.tensors.size(), 5u);
        const Tensor* strides = list.tensors[0].get();
        // K is the tuple length and b the number of tuples: index shape {5, 2} gives K = 2 and b =
        // 5. The max avoids dividing by zero for empty tuples, where the count is 0 and b becomes
        // 0.
        const int K = c.indexShape.back(), b = countOf(c.indexShape) / std::max(K, 1);
        offsets.assign(size_t(b), 0);
        for (int i = 0; i < b; ++i) {
          float sum = 0.0f;
          // The sum is taken in float because the steps between the two casts work on floats.
          // Strides 12 and 4 with the tuple (1, 2) give 12 + 8 = 20. Floats hold whole numbers
          // exactly up to 2^24, far beyond the small offsets used here.
          for (int k = 0; k < K; ++k) sum += float(c.indices[size_t(i * K + k)]) * strides->data<float>()[k];
          offsets[size_t(i)] = int32_t(sum);
        }
        EXPECT_EQ(list.ops[0]->op->type(), OpType_Cast);
        EXPECT_EQ(list.ops[1]->op->type(), OpType_MatMul);
        EXPECT_EQ(list.ops[2]->op->type(), OpType_Cast);
      }
      std::vector<float> dataCopy = c.data;
      std::vector<float> unused;
      // The While op comes last, after any offset steps. Slot 0 is the data and slot 2 the result.
      // Slot 1 stays empty because the index content travels separately in offsets; a command that
      // read slot 1 as floats would fail the range assertion.
      runLoop(list.ops.back()->op, {&dataCopy, &unused, &result}, offsets);
    } else {
      auto axis = ints({1}, {c.attrs.at("axis")});
      auto op = cumSumOp(c.attrs.at("exclusive") != 0, c.attrs.at("reverse") != 0);
      std::vector<Tensor*> inputs{data->t.get(), axis->t.get()};
      ASSERT_TRUE(computeOpOutputShape(root(op), inputs, {out.get()}));
      ASSERT_TRUE(findGeometryRule(OpType_CumSum, GeometryMode::Basic)->lower(root(op), inputs, {out.get()}, ctx, list));
      EXPECT_TRUE(slicesInBounds(out.get()));
      // The reader ignores the origin tensor and takes the case's data, since the data input is
      // the only tensor with float content to view. This fills the output before the loop runs,
      // and the loop adds onto these values.
      result = rasterize(out.get(), countOf(c.dataShape), [&](const Tensor*, int i) { return c.data[size_t(i)]; });
      ASSERT_EQ(list.ops.size(), 1u);
      // The loop's first operand is the output tensor itself, so it accumulates in place.
      EXPECT_EQ(list.ops[0]->inputs[0], out.get());
      std::vector<float> input = c.data;
      // Slots 0 and 2 are the same vector, which mirrors the in-place accumulation. The index
      // content is empty, so the views of this loop have to advance by the iteration number.
      runLoop(list.ops[0]->op, {&result, &input, &result}, {});
    }
    ASSERT_EQ(result.size(), c.expected.size());
    // The comparison is exact, with no tolerance for rounding. ASSERT stops at the first wrong
    // element, so one shifted slice does not flood the log.
    for (size_t i = 0; i < result.size(); ++i) ASSERT_EQ(result[i], c.expected[i]) << "element " << i;
  }
}

// A resize that changes only the number of indices must update the existing loop instead of adding
// a second one. OpType_Gather reads its axis from the op's parameters, unlike GatherV2, which
// takes it from a third input.
TEST_F(Rules, GatherRelowerPatchesTheLoop) {
  auto data = floats({4, 3}, std::vector<float>(12, 0.0f));
  auto idx = ints({2}, {2, 0}, false);
  auto out = blank();
  auto op = axisOp(OpType_Gather, 0);
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  GeometryRule* rule = findGeometryRule(OpType_Gather, GeometryMode::WithLoops);
  ASSERT_TRUE(computeOpOutputShape(root(op), {data->t.get(), idx->t.get()}, {out.get()}));
  EXPECT_EQ(out->shape(), (std::vector<int>{2, 3}));
  ASSERT_TRUE(rule->lower(root(op), {data->t.get(), idx->t.get()}, {out.get()}, ctx, list));
  // The shape rule is not run again, so out still has the shape for two indices. The relowering
  // therefore has to take its count from the new index tensor. Repeated indices, here 3 twice, are
  // allowed.
  auto more = ints({5}, {0, 1, 2, 3, 3}, false);
  ASSERT_TRUE(rule->relower(root(op), {data->t.get(), more->t.get()}, {out.get()}, ctx, list));
  ASSERT_EQ(list.ops.size(), 1u);
  EXPECT_EQ(list.ops[0]->op->paramsAsLoopParams()->loopNumber(), 5);
  // The destination's outer stride spans the whole gathered block: 5 indices times rows of 3 make
  // 15, where the first lowering had 2 times 3, or 6.
  EXPECT_EQ(list.ops[0]->op->paramsAsLoopParams()->commands()->Get(0)->view()->Get(0)->strides()->Get(0), 15);
}

// GatherND on a resize: the same four steps and five tensors, patched for
// more tuples and then for longer ones; the loop then copies what the
// tuples name (element (i, j, k) of the data holds 12 i + 4 j + k).
TEST_F(Rules, GatherNDRelowerPatchesTheStepsInPlace) {
  std::vector<float> values(24);
  // Each element holds its own flat position, so a wrong value in the result directly names the
  // offset it was copied from.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  auto data = floats({2, 3, 4}, values);
  auto out = blank();
  auto op = bare(OpType_GatherND);
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  GeometryRule* rule = findGeometryRule(OpType_GatherND, GeometryMode::WithLoops);
  auto first = ints({2, 2}, {1, 2, 0, 1}, false);
  ASSERT_TRUE(computeOpOutputShape(root(op), {data->t.get(), first->t.get()}, {out.get()}));
  ASSERT_TRUE(rule->lower(root(op), {data->t.get(), first->t.get()}, {out.get()}, ctx, list));
  ASSERT_EQ(list.ops.size(), 4u);
  const std::vector<LoweredOp*> steps = list.ops;
  // The shared pointers keep the first tensors alive. Otherwise a replacement could be allocated
  // at a freed address and pass for the original in the comparison below.
  const std::vector<std::shared_ptr<Tensor>> kept = list.tensors;
  struct Resize {
    std::vector<int> indexShape;
    std::vector<int32_t> tuples;
    std::vector<float> expected;
  } resizes[] = {
      // Five pairs: rows of 4.
      {{5, 2}, {1, 2, 0, 0, 1, 0, 0, 2, 1, 1},
       {20, 21, 22, 23, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11, 16, 17, 18, 19}},
      // Three triples: the strides constant grows to three entries.
      {{3, 3}, {1, 2, 3, 0, 0, 0, 0, 1, 2}, {23, 0, 6}},
  };
  for (const Resize& r : resizes) {
    SCOPED_TRACE(r.indexShape[1]);
    auto idx = ints(r.indexShape, r.tuples, false);
    // The shape rule runs before the relowering, in the order a real resize would use. The list is
    // carried over from the previous turn, so the second entry patches what the first one left.
    ASSERT_TRUE(computeOpOutputShape(root(op), {data->t.get(), idx->t.get()}, {out.get()}));
    ASSERT_TRUE(rule->relower(root(op), {data->t.get(), idx->t.get()}, {out.get()}, ctx, list));
    ASSERT_EQ(list.ops, steps);
    ASSERT_EQ(list.tensors, kept);
    // c is how many elements one tuple copies: a pair leaves the last axis of extent 4 open, a
    // triple names a single element.
    const int b = r.indexShape[0], K = r.indexShape[1], c = K == 2 ? 4 : 1;
    // The {b, K} tuples times the {K, 1} strides give {b, 1}, one flat offset per tuple. All three
    // shapes must follow the new index shape together or the product no longer fits.
    EXPECT_EQ(list.tensors[0]->shape(), (std::vector<int>{K, 1}));
    EXPECT_EQ(list.tensors[1]->shape(), (std::vector<int>{b, K}));
    EXPECT_EQ(list.tensors[4]->shape(), (std::vector<int>{b, 1}));
    EXPECT_EQ(getTensorDescription(list.tensors[1].get())->regions.at(0).size[2], b * K);
    // The index tensor is new on each turn and gone by the next, so the view has to point at the
    // current one. Keeping the former origin would leave a dangling pointer.
    EXPECT_EQ(getTensorDescription(list.tensors[1].get())->regions.at(0).origin, idx->t.get());
    // The loop takes its offsets from the last Cast's output. Patching must not break this link.
    EXPECT_EQ(list.ops[3]->inputs[1], list.tensors[4].get());
    const LoopParams* loop = list.ops[3]->op->paramsAsLoopParams();
    EXPECT_EQ(loop->loopNumber(), b);
    EXPECT_EQ(loop->commands()->Get(0)->size()->Get(2), c);
    // The offsets the Cast, MatMul, Cast steps make from the refilled strides.
    std::vector<int32_t> offsets(static_cast<size_t>(b), 0);
    // The strides are read back from the kept constant, so entries left over from the previous
    // tuple length would show up as wrong offsets.
    for (int i = 0; i < b; ++i) {
      float sum = 0.0f;
      for (int k = 0; k < K; ++k) sum += float(r.tuples[size_t(i * K + k)]) * list.tensors[0]->data<float>()[k];
      offsets[size_t(i)] = int32_t(sum);
    }
    std::vector<float> result(r.expected.size(), -1.0f), dataCopy = values, unused;
    runLoop(list.ops[3]->op, {&dataCopy, &unused, &result}, offsets);
    EXPECT_EQ(result, r.expected);
  }
}

// A CPU back end whose static storage can be refused, as when memory runs out.
class RefusingBackend : public CPUBackend {
 public:
  explicit RefusingBackend(const CPUBackendRuntime* runtime) : CPUBackend(runtime, 0) {}
  // Only static storage is refused; requests of other kinds pass through to the real backend. The
  // switch is a public member so that a test can let one lowering succeed and make a later one
  // fail.
  BufferHandle* onAcquireBuffer(const Tensor* tensor, StorageKind kind) override {
    if (refuse && kind == STORAGE_STATIC) return nullptr;
    return CPUBackend::onAcquireBuffer(tensor, kind);
  }
  bool refuse = false;
};

// GatherND on a resize to longer tuples when the strides constant cannot
// grow: the relowering fails and leaves the kept tensors as they were, so
// the next resize asks for the memory again instead of filling three
// strides into storage for two.
TEST_F(Rules, GatherNDRelowerThatCannotGrowTheStridesLeavesTheKeptListWhole) {
  std::vector<float> values(24);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  auto data = floats({2, 3, 4}, values);
  auto out = blank();
  auto op = bare(OpType_GatherND);
  auto refusing = std::make_shared<RefusingBackend>(runtime.get());
  GeometryContext ctx(refusing, 0);
  LoweredOpList list;
  GeometryRule* rule = findGeometryRule(OpType_GatherND, GeometryMode::WithLoops);
  auto pairs = ints({2, 2}, {1, 2, 0, 1}, false);
  ASSERT_TRUE(computeOpOutputShape(root(op), {data->t.get(), pairs->t.get()}, {out.get()}));
  ASSERT_TRUE(rule->lower(root(op), {data->t.get(), pairs->t.get()}, {out.get()}, ctx, list));
  // The storage address is remembered to tell afterwards whether the strides constant was left
  // alone or replaced.
  const void* pairStorage = list.tensors[0]->host;
  auto triples = ints({3, 3}, {1, 2, 3, 0, 0, 0, 0, 1, 2}, false);
  ASSERT_TRUE(computeOpOutputShape(root(op), {data->t.get(), triples->t.get()}, {out.get()}));
  // Set only after the first lowering has succeeded, so the failure comes from growing the
  // constant from two strides to three and not from creating it.
  refusing->refuse = true;
  EXPECT_FALSE(rule->relower(root(op), {data->t.get(), triples->t.get()}, {out.get()}, ctx, list));
  ASSERT_EQ(list.tensors.size(), 5u);
  // The three shapes must still describe pairs. If the strides tensor already claimed {3, 1} over
  // storage for two, the next attempt would see nothing to grow and write past its end.
  EXPECT_EQ(list.tensors[0]->shape(), (std::vector<int>{2, 1}));
  EXPECT_EQ(list.tensors[0]->host, pairStorage);
  EXPECT_EQ(list.tensors[1]->shape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(list.tensors[4]->shape(), (std::vector<int>{2, 1}));
  // With memory again the same resize lowers, into new storage, with the
  // strides of the {2, 3, 4} data: 12, 4, 1.
  refusing->refuse = false;
  ASSERT_TRUE(rule->relower(root(op), {data->t.get(), triples->t.get()}, {out.get()}, ctx, list));
  EXPECT_EQ(list.tensors[0]->shape(), (std::vector<int>{3, 1}));
  EXPECT_NE(list.tensors[0]->host, pairStorage);
  const float* strides = list.tensors[0]->data<float>();
  EXPECT_EQ(std::vector<float>(strides, strides + 3), (std::vector<float>{12, 4, 1}));
}

// Faults: each refused at resize (shape rule or lowering), never a slice
// that leaves its tensors.
TEST_F(Rules, RefusalsAtResize) {
  auto x = floats({2, 3, 4, 5}, std::vector<float>(120, 1.0f));
  auto out = blank();
  GeometryContext ctx(backend, 0);
  struct PadCase {
    int mode, pad;
    bool ok;
  } pads[] = {{1, 4, true}, {1, 5, false}, {2, 5, true}, {2, 6, false}, {3, 9, true}, {0, 9, true}, {0, -1, false}};
  for (const PadCase& p : pads) {
    // Packs both numbers into one trace value: mode 1 with pad 5 shows as 105.
    SCOPED_TRACE(p.mode * 100 + p.pad);
    // There are two amounts per axis, so entry 6 belongs to the fourth axis, the one of extent 5.
    auto amounts = ints({8}, {0, 0, 0, 0, 0, 0, p.pad, 0});
    auto op = padOp(p.mode);
    EXPECT_EQ(computeOpOutputShape(root(op), {x->t.get(), amounts->t.get()}, {out.get()}), p.ok);
  }
  // Gather: an axis outside the data, constant indices outside it.
  auto idx = ints({2}, {0, 3});
  auto axis3 = ints({1}, {4});
  auto gv2 = bare(OpType_GatherV2);
  EXPECT_FALSE(computeOpOutputShape(root(gv2), {x->t.get(), idx->t.get(), axis3->t.get()}, {out.get()}));
  auto axis1 = ints({1}, {1});
  // This must succeed: the output shape depends on how many indices there are, not on their
  // values. The bad value is left for the lowering to find.
  ASSERT_TRUE(computeOpOutputShape(root(gv2), {x->t.get(), idx->t.get(), axis1->t.get()}, {out.get()}));
  LoweredOpList list;
  EXPECT_FALSE(findGeometryRule(OpType_GatherV2, GeometryMode::WithLoops)
                   ->lower(root(gv2), {x->t.get(), idx->t.get(), axis1->t.get()}, {out.get()}, ctx, list));
  // A negative index is refused and not counted back from the end of the axis.
  auto negative = ints({2}, {0, -1});
  EXPECT_FALSE(findGeometryRule(OpType_GatherV2, GeometryMode::WithLoops)
                   ->lower(root(gv2), {x->t.get(), negative->t.get(), axis1->t.get()}, {out.get()}, ctx, list));
  // The first axis has extent 2, so the second tuple's leading 2 lies outside although its other
  // entry is valid.
  auto tuples = ints({2, 2}, {1, 2, 2, 0});
  auto gnd = bare(OpType_GatherND);
  ASSERT_TRUE(computeOpOutputShape(root(gnd), {x->t.get(), tuples->t.get()}, {out.get()}));
  EXPECT_FALSE(findGeometryRule(OpType_GatherND, GeometryMode::WithLoops)
                   ->lower(root(gnd), {x->t.get(), tuples->t.get()}, {out.get()}, ctx, list));
  // Concat along an axis the inputs do not have; Unpack likewise.
  auto cat = axisOp(OpType_Concat, 4);
  EXPECT_FALSE(computeOpOutputShape(root(cat), {x->t.get(), x->t.get()}, {out.get()}));
  // With rank 4 the lowest axis that can be counted from the end is -4, so -5 is the first one
  // beyond it.
  auto unpack = axisOp(OpType_Unpack, -5);
  EXPECT_FALSE(computeOpOutputShape(root(unpack), {x->t.get()}, {out.get()}));
  // CumSum along an axis outside the rank.
  auto sevenAxis = ints({1}, {7});
  auto cum = cumSumOp(false, false);
  EXPECT_FALSE(findGeometryRule(OpType_CumSum, GeometryMode::Basic)
                   ->lower(root(cum), {x->t.get(), sevenAxis->t.get()}, {out.get()}, ctx, list));
  // StridedSlice: a zero step, two ellipsis bits, more slice entries than dimensions.
  auto b = ints({1}, {0}), e = ints({1}, {2}), zero = ints({1}, {0});
  EXPECT_FALSE(computeOpOutputShape(root(stridedOp(0, 0, 0)), {x->t.get(), b->t.get(), e->t.get(), zero->t.get()},
                                    {out.get()}));
  auto b3 = ints({3}, {0, 0, 0}), e3 = ints({3}, {1, 1, 1}), s3 = ints({3}, {1, 1, 1});
  // The mask 5 sets bits 0 and 2, so two entries claim to be the ellipsis and how many axes each
  // covers would be undecided.
  EXPECT_FALSE(computeOpOutputShape(root(stridedOp(0, 0, 5)), {x->t.get(), b3->t.get(), e3->t.get(), s3->t.get()},
                                    {out.get()}));
  // Five slice entries meet four dimensions. The same tensor of ones serves as both end and step,
  // as only the number of entries matters here.
  auto b6 = ints({5}, {0, 0, 0, 0, 0}), s6 = ints({5}, {1, 1, 1, 1, 1});
  EXPECT_FALSE(computeOpOutputShape(root(stridedOp(0, 0, 0)), {x->t.get(), b6->t.get(), s6->t.get(), s6->t.get()},
                                    {out.get()}));
  // SliceTf past the end of an axis.
  auto tb = ints({4}, {0, 0, 3, 0}), ts = ints({4}, {1, 1, 2, 1});
  EXPECT_FALSE(computeOpOutputShape(root(bare(OpType_SliceTf)), {x->t.get(), tb->t.get(), ts->t.get()}, {out.get()}));
  // DepthToSpace with block 0, SpaceToBatch with a negative padding.
  auto d2s = makeOp(OpType_DepthToSpace, OpParams_DepthSpaceParams, [](flatbuffers::FlatBufferBuilder& fb) {
    DepthSpaceParamsBuilder p(fb);
    p.add_blockSize(0);
    return p.Finish().Union();
  });
  EXPECT_FALSE(computeOpOutputShape(root(d2s), {x->t.get()}, {out.get()}));
  // The -1 is one of the first block axis's two paddings. The block itself is valid, so the
  // padding alone causes the refusal.
  auto block = ints({2}, {2, 2}), badPads = ints({4}, {0, -1, 0, 0});
  EXPECT_FALSE(computeOpOutputShape(root(bare(OpType_SpaceToBatchND)), {x->t.get(), block->t.get(), badPads->t.get()},
                                    {out.get()}));
}

TEST_F(Rules, CropOffsetsOutsideTheInputFailTheLowering) {
  auto x = floats({1, 2, 5, 5}, std::vector<float>(50, 1.0f));
  auto like = floats({1, 2, 3, 3}, std::vector<float>(18, 0.0f));
  auto out = blank();
  // Axes 2 and 3 both shrink from 5 to 3 with a single offset. Offset 2 ends exactly at 5 and
  // fits; offset 3 would end at 6. The shape rule accepts both, so the lowering has to check the
  // range.
  for (int offset : {2, 3}) {
    auto op = makeOp(OpType_Crop, OpParams_CropParams, [=](flatbuffers::FlatBufferBuilder& b) {
      // The vector is created before the table builder starts, because flatbuffers does not allow
      // a vector to be built while a table is open.
      auto v = b.CreateVector(std::vector<int32_t>{offset});
      CropParamsBuilder p(b);
      p.add_axis(2);
      p.add_offsets(v);
      return p.Finish().Union();
    });
    ASSERT_TRUE(computeOpOutputShape(root(op), {x->t.get(), like->t.get()}, {out.get()}));
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    EXPECT_EQ(findGeometryRule(OpType_Crop, GeometryMode::Basic)
                  ->lower(root(op), {x->t.get(), like->t.get()}, {out.get()}, ctx, list),
              offset == 2);
  }
}

// Worked slices whose results were computed by hand.
TEST_F(Rules, WorkedSlices) {
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  auto a = floats({2, 3}, std::vector<float>(6)), b = floats({2, 5}, std::vector<float>(10));
  auto out = blank();
  auto cat = axisOp(OpType_Concat, 1);
  ASSERT_TRUE(computeOpOutputShape(root(cat), {a->t.get(), b->t.get()}, {out.get()}));
  ASSERT_TRUE(findGeometryRule(OpType_Concat, GeometryMode::Basic)
                  ->lower(root(cat), {a->t.get(), b->t.get()}, {out.get()}, ctx, list));
  // This is a reference into the description of out. Its checks have to come before the next op is
  // lowered into the same tensor.
  const auto& r = getTensorDescription(out.get())->regions;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].size[0], 2);
  EXPECT_EQ(r[1].size[1], 5);
  // The joined rows are 3 + 5 = 8 wide. The second input therefore starts at 3 and advances by 8
  // in the output, but by 5 in its own storage.
  EXPECT_EQ(r[1].dst.offset, 3);
  EXPECT_EQ(r[1].dst.stride[0], 8);
  EXPECT_EQ(r[1].src.stride[0], 5);

  auto u = floats({2, 3, 4}, std::vector<float>(24));
  std::vector<std::unique_ptr<Tensor>> parts;
  for (int i = 0; i < 3; ++i) parts.push_back(blank());
  auto unpack = axisOp(OpType_Unpack, 1);
  std::vector<Tensor*> outs{parts[0].get(), parts[1].get(), parts[2].get()};
  ASSERT_TRUE(computeOpOutputShape(root(unpack), {u->t.get()}, outs));
  ASSERT_TRUE(findGeometryRule(OpType_Unpack, GeometryMode::Basic)->lower(root(unpack), {u->t.get()}, outs, ctx, list));
  for (int i = 0; i < 3; ++i) {
    const RasterSlice& s = getTensorDescription(outs[i])->regions.at(0);
    // Part i starts at row i of the first block, offset 4i. The next block lies 3 x 4 = 12 further
    // on, which gives two rows of 4 elements per part.
    EXPECT_EQ(s.src.offset, 4 * i);
    EXPECT_EQ(s.src.stride[0], 12);
    EXPECT_EQ(s.size[0], 2);
    EXPECT_EQ(s.size[1], 1);
    EXPECT_EQ(s.size[2], 4);
  }

  // Space to batch, block 2 x 2 without padding on a 1 x 1 x 4 x 4 picture.
  auto pic = floats({1, 1, 4, 4}, std::vector<float>(16));
  auto block = ints({2}, {2, 2}), none = ints({4}, {0, 0, 0, 0});
  auto s2b = bare(OpType_SpaceToBatchND);
  std::vector<Tensor*> in{pic->t.get(), block->t.get(), none->t.get()};
  ASSERT_TRUE(computeOpOutputShape(root(s2b), in, {out.get()}));
  EXPECT_EQ(out->shape(), (std::vector<int>{4, 1, 2, 2}));
  ASSERT_TRUE(findGeometryRule(OpType_SpaceToBatchND, GeometryMode::Basic)->lower(root(s2b), in, {out.get()}, ctx, list));
  const auto& q = getTensorDescription(out.get())->regions;
  ASSERT_EQ(q.size(), 4u);
  // Each position within the 2 x 2 block gets one slice. The second starts one column to the right
  // in the picture and fills batch entry 1, which begins after the 2 x 2 = 4 elements of entry 0.
  EXPECT_EQ(q[1].src.offset, 1);
  EXPECT_EQ(q[1].dst.offset, 4);

  // A begin of -7 on an extent of 5 with step 1 starts at 3 (modulo the extent).
  auto v = floats({5}, {0, 1, 2, 3, 4});
  auto b1 = ints({1}, {-7}), e1 = ints({1}, {5}), s1 = ints({1}, {1});
  auto ss = stridedOp(0, 0, 0);
  std::vector<Tensor*> sin{v->t.get(), b1->t.get(), e1->t.get(), s1->t.get()};
  ASSERT_TRUE(computeOpOutputShape(root(ss), sin, {out.get()}));
  // -7 + 2 x 5 = 3, so elements 3 and 4 remain before the end at 5. Numpy would clamp the begin to
  // 0 and return all five.
  EXPECT_EQ(out->shape(), (std::vector<int>{2}));
  ASSERT_TRUE(findGeometryRule(OpType_StridedSlice, GeometryMode::Basic)->lower(root(ss), sin, {out.get()}, ctx, list));
  EXPECT_EQ(getTensorDescription(out.get())->regions.at(0).src.offset, 3);
}

// Every padding mode and shape of a table: the slices stay inside the input
// and the output and write each output element exactly once.
TEST_F(Rules, PaddingSlicesCoverTheOutputOnce) {
  GeometryContext ctx(backend, 0);
  // No amount exceeds its axis's extent minus 1, the tightest limit among the modes, so the same
  // rows serve all three. Several amounts sit exactly on that limit, such as 4 on an extent of 5,
  // and the ranks go from 1 to 5.
  struct Case {
    std::vector<int> shape;
    std::vector<int32_t> pads;
  } cases[] = {{{2, 3, 4, 5}, {1, 1, 0, 2, 3, 0, 4, 4}},
               {{3, 1, 2}, {2, 0, 0, 0, 1, 1}},
               {{2, 2, 2, 2, 3}, {1, 1, 1, 0, 0, 1, 1, 1, 2, 2}},
               {{5}, {4, 3}}};
  for (const Case& c : cases)
    for (int mode : {1, 2, 3}) {
      SCOPED_TRACE(mode);
      auto x = floats(c.shape, std::vector<float>(size_t(countOf(c.shape)), 1.0f));
      auto amounts = ints({int(c.pads.size())}, c.pads);
      auto out = blank();
      auto op = padOp(mode);
      ASSERT_TRUE(computeOpOutputShape(root(op), {x->t.get(), amounts->t.get()}, {out.get()}));
      LoweredOpList list;
      ASSERT_TRUE(findGeometryRule(OpType_Padding, GeometryMode::Basic)
                      ->lower(root(op), {x->t.get(), amounts->t.get()}, {out.get()}, ctx, list));
      EXPECT_TRUE(slicesInBounds(out.get()));
      // One counter per output element. A gap between slices leaves a 0 and an overlap gives 2 or
      // more, neither of which would show if only the copied values were compared.
      std::vector<int> writes(size_t(out->elementCount()), 0);
      for (const RasterSlice& s : getTensorDescription(out.get())->regions)
        for (int i = 0; i < s.size[0]; ++i)
          for (int j = 0; j < s.size[1]; ++j)
            for (int k = 0; k < s.size[2]; ++k)
              ++writes[size_t(s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2])];
      for (int w : writes) ASSERT_EQ(w, 1);
    }
}

// Built by hand rather than through makeOp because this op carries a name, which the lowering is
// expected to pass on. The name string must be created before the parameter table is opened.
flatbuffers::DetachedBuffer interpOp(bool alignCorners, bool halfPixel, int resizeType, int ctm,
                                     float tableScale = 0.0f) {
  flatbuffers::FlatBufferBuilder fbb;
  auto name = fbb.CreateString("resample");
  InterpParamsBuilder p(fbb);
  // With the default of 0 the scale and offset fields are left unset. Otherwise the stray offset
  // of 7 is written too, so a lowering that copied the table's offsets would be noticed.
  if (tableScale != 0.0f) {
    p.add_heightScale(tableScale);
    p.add_widthScale(tableScale);
    p.add_heightOffset(7.0f);
    p.add_widthOffset(7.0f);
  }
  p.add_alignCorners(alignCorners);
  p.add_halfPixelCenters(halfPixel);
  p.add_resizeType(resizeType);
  p.add_ctm(CoordinateTransformationMode(ctm));
  auto params = p.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_InterpParams, params.Union(), name, 0, OpType_Interp));
  return fbb.Release();
}

std::unique_ptr<Tensor> planar(const std::vector<int>& shape, DataFormat format = DataFormat_NCHW) {
  std::unique_ptr<Tensor> t(Tensor::createUnallocated(shape, kFloat32, DIMENSION_NCHW));
  // The layout is set in the description after creation. The round-trip test uses this to make
  // blank outputs that are already channel-last when the shape rule sees them.
  getTensorDescription(t.get())->format = format;
  return t;
}

// Packed-layout ops: the copies around a planar input, the scales and offsets
// the resampling ops get.
TEST_F(Rules, PackedLayoutWrappingAndInterpScales) {
  GeometryContext ctx(backend, 0);
  GeometryRule* rule = findGeometryRule(OpType_Pooling, GeometryMode::Basic);
  auto pool = bare(OpType_Pooling);
  {
    auto x = planar({2, 5, 4, 4}), y = planar({2, 5, 2, 2});
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(root(pool), {x.get()}, {y.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    ASSERT_EQ(list.tensors.size(), 2u);
    EXPECT_EQ(getTensorDescription(list.ops[0]->inputs[0])->format, DataFormat_NC4HW4);
    EXPECT_EQ(getTensorDescription(list.ops[0]->outputs[0])->format, DataFormat_NC4HW4);
    EXPECT_EQ(getTensorDescription(y.get())->memoryKind, MEMORY_VIRTUAL);
    // The caller's planar output becomes a view of the packed result, so no extra op is needed to
    // unpack it.
    EXPECT_EQ(getTensorDescription(y.get())->regions.at(0).origin, list.ops[0]->outputs[0]);
  }
  {
    auto x = planar({2, 5, 4, 4}, DataFormat_NC4HW4), y = planar({2, 5, 2, 2}, DataFormat_NC4HW4);
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(root(pool), {x.get()}, {y.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0]->inputs[0], x.get());
    EXPECT_EQ(list.ops[0]->outputs[0], y.get());
    // No temporaries at all: an unneeded copy between equal layouts would show up here.
    EXPECT_TRUE(list.tensors.empty());
  }
  struct Case {
    const char* name;
    std::function<flatbuffers::DetachedBuffer()> op;
    int inH, outH;
    std::vector<float> scales;  // a float second input when not empty
    float scale, offset;
    int resizeType;
  } cases[] = {
      {"resize", [] { return bare(OpType_Resize); }, 2, 4, {}, 0.5f, 0.0f, 2},
      {"align", [] { return interpOp(true, false, 2, 0); }, 5, 9, {}, 0.5f, 0.0f, 2},
      {"half", [] { return interpOp(false, true, 2, 0); }, 4, 8, {}, 0.5f, -0.25f, 2},
      {"mode3_single", [] { return interpOp(false, false, 2, 3); }, 4, 1, {}, 0.0f, 0.0f, 2},
      {"given", [] { return interpOp(false, false, 1, 0); }, 3, 6, {1, 1, 2, 2}, 0.5f, 0.0f, 1},
      {"given_half", [] { return interpOp(false, false, 2, 2); }, 3, 6, {1, 1, 2, 2}, 0.5f, -0.25f, 2},
      // A one-input Interp whose table carries the factor that sized its
      // output (and stray offsets): the step still comes from the extents.
      {"table_half", [] { return interpOp(false, true, 2, 0, 2.0f); }, 3, 6, {}, 0.5f, -0.25f, 2},
      {"table_align", [] { return interpOp(true, false, 2, 0, 2.0f); }, 5, 9, {}, 0.5f, 0.0f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = c.op();
    auto x = planar({1, 3, c.inH, c.inH}, DataFormat_NC4HW4), y = planar({1, 3, c.outH, c.outH}, DataFormat_NC4HW4);
    // The tensor is always built, with zeros as filler, but it becomes an input only when the case
    // supplies factors.
    auto scales = floats({4}, c.scales.empty() ? std::vector<float>{0, 0, 0, 0} : c.scales);
    std::vector<Tensor*> inputs{x.get()};
    if (!c.scales.empty()) inputs.push_back(scales->t.get());
    LoweredOpList list;
    ASSERT_TRUE(findGeometryRule(root(op)->type(), GeometryMode::Basic)->lower(root(op), inputs, {y.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    const ModelOp* made = list.ops[0]->op;
    ASSERT_EQ(made->type(), OpType_Interp);
    // The factors are folded into the parameters, so the lowered op has only the picture as input
    // even when a second one was given.
    EXPECT_EQ(list.ops[0]->inputs.size(), 1u);
    const InterpParams* p = made->paramsAsInterpParams();
    ASSERT_NE(p, nullptr);
    EXPECT_FLOAT_EQ(p->heightScale(), c.scale);
    EXPECT_FLOAT_EQ(p->widthScale(), c.scale);
    EXPECT_FLOAT_EQ(p->heightOffset(), c.offset);
    EXPECT_FLOAT_EQ(p->widthOffset(), c.offset);
    EXPECT_EQ(p->resizeType(), c.resizeType);
    // Ops made by bare have no name, so there is nothing to compare for them.
    if (root(op)->name() != nullptr) {
      EXPECT_STREQ(made->name()->c_str(), "resample");
    }
  }
}

flatbuffers::DetachedBuffer depthSpaceOp(OpType type, int block, int mode) {
  return makeOp(type, OpParams_DepthSpaceParams, [=](flatbuffers::FlatBufferBuilder& b) {
    DepthSpaceParamsBuilder p(b);
    p.add_blockSize(block);
    p.add_mode(int8_t(mode));
    return p.Finish().Union();
  });
}

// Lowers op over inputs into a fresh output and returns its content by the
// Raster step's meaning.
std::vector<float> viewOf(const std::shared_ptr<Backend>& backend, const flatbuffers::DetachedBuffer& op,
                          const std::vector<Tensor*>& inputs, Tensor* out) {
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  EXPECT_TRUE(computeOpOutputShape(root(op), inputs, {out}));
  EXPECT_TRUE(findGeometryRule(root(op)->type(), GeometryMode::Basic)->lower(root(op), inputs, {out}, ctx, list));
  EXPECT_TRUE(slicesInBounds(out));
  EXPECT_TRUE(list.ops.empty());
  return rasterize(out, out->elementCount(), [](const Tensor* t, int i) { return t->data<float>()[i]; });
}

// Walking down an axis, a negative end always runs through index 0; it is
// not counted from the axis end (numpy's x[4:-3:-1] would give only 4, 3).
TEST_F(Rules, DownwardSliceNegativeEndRunsThroughZero) {
  struct Case {
    int begin, end;
    // The step is -1 throughout. A non-negative end is still exclusive, so 4 down to 1 gives 4, 3,
    // 2. Ends of -1, -3 and -9 all act as a position below 0, which includes element 0.
    std::vector<float> expected;
  } cases[] = {{4, -3, {4, 3, 2, 1, 0}}, {4, -1, {4, 3, 2, 1, 0}}, {3, -9, {3, 2, 1, 0}}, {4, 1, {4, 3, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    auto v = floats({5}, {0, 1, 2, 3, 4});
    auto b = ints({1}, {c.begin}), e = ints({1}, {c.end}), st = ints({1}, {-1});
    auto out = blank();
    auto op = stridedOp(0, 0, 0);
    const std::vector<float> got = viewOf(backend, op, {v->t.get(), b->t.get(), e->t.get(), st->t.get()}, out.get());
    EXPECT_EQ(out->shape(), (std::vector<int>{int(c.expected.size())}));
    EXPECT_EQ(got, c.expected);
  }
}

// Channel-last tensors with a batch of 2: the rearrangements and their
// inverses give the input back, and DepthToSpace puts each depth element
// where the definition says.
TEST_F(Rules, ChannelLastRoundTrips) {
  const int n = 2, h = 3, w = 5, c = 12, bs = 2;
  std::vector<float> values(size_t(n * h * w * c));
  // The added half keeps every input value away from 0, so an output element that no slice wrote
  // cannot pass for a copied one.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) + 0.5f;
  for (int mode : {0, 1}) {
    auto x = floats({n, h, w, c}, values, DIMENSION_NHWC);
    auto y = planar({1}, DataFormat_NHWC), z = planar({1}, DataFormat_NHWC);
    auto d2s = depthSpaceOp(OpType_DepthToSpace, bs, mode);
    auto space = floats({1}, {0});
    // The result is moved into the Host's vector, which gives it new storage. The placeholder
    // tensor created with the old storage is replaced before the inverse op reads it.
    space->f = viewOf(backend, d2s, {x->t.get()}, y.get());
    ASSERT_EQ(y->shape(), (std::vector<int>{n, h * bs, w * bs, c / 4}));
    const int cs = c / 4;
    for (int b = 0; b < n; ++b)
      for (int yy = 0; yy < h * bs; ++yy)
        for (int xx = 0; xx < w * bs; ++xx)
          for (int ch = 0; ch < cs; ++ch) {
            const int bi = yy % bs, bj = xx % bs;
            // Mode 0 puts the block position first and the channel second; mode 1 does the
            // reverse. With 3 output channels, block row 1, column 0 and channel 2, mode 0 reads
            // depth (2 + 0) x 3 + 2 = 8 and mode 1 reads 2 x 4 + 2 + 0 = 10.
            const int depth = mode == 0 ? (bi * bs + bj) * cs + ch : ch * bs * bs + bi * bs + bj;
            const float want = values[size_t(((b * h + yy / bs) * w + xx / bs) * c + depth)];
            ASSERT_EQ(space->f[size_t(((b * h * bs + yy) * w * bs + xx) * cs + ch)], want);
          }
    space->t.reset(Tensor::createHost(y->shape(), kFloat32, space->f.data(), DIMENSION_NHWC));
    auto s2d = depthSpaceOp(OpType_SpaceToDepth, bs, mode);
    EXPECT_EQ(viewOf(backend, s2d, {space->t.get()}, z.get()), values) << mode;
  }
  // Space to batch and back, batch 2, block 2 x 2, pads 1/0 and 0/1.
  std::vector<float> pic(size_t(2 * 5 * 5 * 3));
  // Starting from 1 leaves 0 to mean padding only.
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = float(i) + 1.0f;
  auto x = floats({2, 5, 5, 3}, pic, DIMENSION_NHWC);
  auto block = ints({2}, {2, 2}), pads = ints({4}, {1, 0, 0, 1});
  auto batch = planar({1}, DataFormat_NHWC), back = planar({1}, DataFormat_NHWC);
  auto s2b = bare(OpType_SpaceToBatchND), b2s = bare(OpType_BatchToSpaceND);
  auto batched = floats({1}, {0});
  batched->f = viewOf(backend, s2b, {x->t.get(), block->t.get(), pads->t.get()}, batch.get());
  // One padded row and one padded column turn 5 x 5 into 6 x 6, which a 2 x 2 block splits into 3
  // x 3 pictures; the batch grows from 2 to 2 x 4 = 8.
  ASSERT_EQ(batch->shape(), (std::vector<int>{8, 3, 3, 3}));
  // Batch entry (ky x 2 + kx) x 2 + b holds padded[b][2i + ky][2j + kx].
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          for (int ch = 0; ch < 3; ++ch) {
            // The row is shifted by the one padded row on top, while the column is not, because
            // the padding is on the right. For k = 0 and i = 0 the row is -1, which is padding;
            // for k = 1 and j = 2 the column is 5, which is padding too.
            const int py = 2 * i + k / 2 - 1, px = 2 * j + k % 2;
            const float want = py < 0 || py >= 5 || px >= 5 ? 0.0f : pic[size_t(((b * 5 + py) * 5 + px) * 3 + ch)];
            ASSERT_EQ(batched->f[size_t((((k * 2 + b) * 3 + i) * 3 + j) * 3 + ch)], want);
          }
  batched->t.reset(Tensor::createHost(batch->shape(), kFloat32, batched->f.data(), DIMENSION_NHWC));
  // The inverse receives the same pads and cuts them off again, so the picture returns in its
  // original 5 x 5 size.
  EXPECT_EQ(viewOf(backend, b2s, {batched->t.get(), block->t.get(), pads->t.get()}, back.get()), pic);
}

// The shape rules' worked numbers.
// Reshape targets whose element count leaves int32 are refused, however
// large: five extents of 2^16 multiply to 2^64, which wraps to 0 in 64 bits.
TEST_F(Rules, ReshapeTargetsBeyondInt32AreRefused) {
  auto in = floats({2, 4}, std::vector<float>(8));
  struct Case {
    std::vector<int32_t> target;
    bool ok;
    std::vector<int> shape;
  };
  // The -1 in the first row is filled in as 8 / 4 = 2. In the third row the known extents multiply
  // to 2^64, so a wrapped product would make that division one by zero. The last row's known
  // extents give 2^31, just one more than int32 can hold.
  const Case cases[] = {
      {{-1, 4}, true, {2, 4}},
      {{8, 1, 1}, true, {8, 1, 1}},
      {{-1, 65536, 65536, 65536, 65536}, false, {}},
      {{65536, 65536, 65536, 65536, 8}, false, {}},
      {{2147483647, 2147483647, 2147483647, 8}, false, {}},
      {{-1, 65536, 32768}, false, {}},
  };
  auto op = bare(OpType_Reshape);
  for (const Case& c : cases) {
    auto target = ints({int(c.target.size())}, c.target);
    auto out = blank();
    EXPECT_EQ(computeOpOutputShape(root(op), {in->t.get(), target->t.get()}, {out.get()}), c.ok) << c.target[1];
    if (c.ok) {
      EXPECT_EQ(out->shape(), c.shape);
    }
  }
}

TEST_F(Rules, ShapeRuleTable) {
  // Runs one shape rule on a fresh output and hands back its shape as well as the verdict. The
  // shape is copied out even after a refusal, so got means something only when the call returned
  // true.
  auto shapeOf = [](const flatbuffers::DetachedBuffer& op, const std::vector<Tensor*>& in, std::vector<int>* got) {
    auto out = blank();
    const bool ok = computeOpOutputShape(root(op), in, {out.get()});
    *got = out->shape();
    return ok;
  };
  std::vector<int> got;
  auto t46 = floats({4, 6}, std::vector<float>(24));
  auto b = ints({2}, {1, 0}), e = ints({2}, {3, 6}), s = ints({2}, {1, 2});
  ASSERT_TRUE(shapeOf(stridedOp(0, 0, 0), {t46->t.get(), b->t.get(), e->t.get(), s->t.get()}, &got));
  // Rows 1 and 2 make 2; columns 0, 2 and 4 make 3.
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  auto shrink = makeOp(OpType_StridedSlice, OpParams_StridedSliceParams, [](flatbuffers::FlatBufferBuilder& fb) {
    StridedSliceParamsBuilder p(fb);
    // Bit 0 removes the first axis from the result, so {2, 3} becomes {3}.
    p.add_shrinkAxisMask(1);
    return p.Finish().Union();
  });
  ASSERT_TRUE(shapeOf(shrink, {t46->t.get(), b->t.get(), e->t.get(), s->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{3}));
  auto v5 = floats({5}, std::vector<float>(5));
  auto m1 = ints({1}, {-1}), z = ints({1}, {0});
  ASSERT_TRUE(shapeOf(stridedOp(0, 0, 0), {v5->t.get(), m1->t.get(), z->t.get(), m1->t.get()}, &got));
  // Begin -1 means element 4, and walking down to an exclusive end of 0 visits 4, 3, 2, 1. With
  // the end masked in the next case, element 0 is included and the count is 5.
  EXPECT_EQ(got, (std::vector<int>{4}));
  ASSERT_TRUE(shapeOf(stridedOp(0, 1, 0), {v5->t.get(), m1->t.get(), z->t.get(), m1->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{5}));
  auto t2345 = floats({2, 3, 4, 5}, std::vector<float>(120));
  auto eb = ints({2}, {0, 0}), ee = ints({2}, {0, 2}), es = ints({2}, {1, 1});
  ASSERT_TRUE(shapeOf(stridedOp(0, 0, 1), {t2345->t.get(), eb->t.get(), ee->t.get(), es->t.get()}, &got));
  // The first entry is the ellipsis and stands for the first three axes, so its begin and end of 0
  // do not empty anything. The second entry then applies to the last axis and keeps 2.
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 2}));
  // SliceTf, GatherV2 axes, GatherND, Padding, Concat, Pack, DepthToSpace.
  auto t45 = floats({4, 5}, std::vector<float>(20));
  // A size of -1 means up to the end of the axis: from row 1 of 4, that leaves 3.
  auto tb = ints({2}, {1, 0}), ts = ints({2}, {-1, 2});
  ASSERT_TRUE(shapeOf(bare(OpType_SliceTf), {t45->t.get(), tb->t.get(), ts->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{3, 2}));
  auto d567 = floats({5, 6, 7}, std::vector<float>(210));
  auto idx = ints({2, 3}, {0, 1, 2, 3, 4, 4}, false);
  // The index shape {2, 3} takes the place of the gathered axis. Axis 1 turns {5, 6, 7} into {5,
  // 2, 3, 7}, and axis -3 is axis 0, which gives {2, 3, 6, 7}.
  for (auto [axis, want] : std::vector<std::pair<int, std::vector<int>>>{{1, {5, 2, 3, 7}}, {-3, {2, 3, 6, 7}}}) {
    auto a = ints({1}, {axis});
    ASSERT_TRUE(shapeOf(bare(OpType_GatherV2), {d567->t.get(), idx->t.get(), a->t.get()}, &got));
    EXPECT_EQ(got, want);
  }
  auto d456 = floats({4, 5, 6}, std::vector<float>(120));
  auto nd = ints({2, 2}, {0, 0, 1, 1}, false);
  ASSERT_TRUE(shapeOf(bare(OpType_GatherND), {d456->t.get(), nd->t.get()}, &got));
  // Two tuples of length 2 fix the first two axes, so each one selects a row of the remaining 6.
  EXPECT_EQ(got, (std::vector<int>{2, 6}));
  auto t1344 = floats({1, 3, 4, 4}, std::vector<float>(48));
  auto pads = ints({8}, {0, 0, 0, 0, 1, 1, 2, 2});
  ASSERT_TRUE(shapeOf(padOp(0), {t1344->t.get(), pads->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{1, 3, 6, 8}));
  auto a23 = floats({2, 3}, std::vector<float>(6)), a43 = floats({4, 3}, std::vector<float>(12)),
       a24 = floats({2, 4}, std::vector<float>(8));
  ASSERT_TRUE(shapeOf(axisOp(OpType_Concat, 0), {a23->t.get(), a43->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{6, 3}));
  // Only the joined axis may differ: 3 and 4 columns cannot be stacked along axis 0.
  EXPECT_FALSE(shapeOf(axisOp(OpType_Concat, 0), {a23->t.get(), a24->t.get()}, &got));
  auto packOp = makeOp(OpType_Pack, OpParams_PackParams, [](flatbuffers::FlatBufferBuilder& fb) {
    PackParamsBuilder p(fb);
    p.add_axis(-1);
    return p.Finish().Union();
  });
  ASSERT_TRUE(shapeOf(packOp, {a23->t.get(), a23->t.get(), a23->t.get()}, &got));
  // Three {2, 3} inputs are stacked along a new last axis. Unlike Concat, Pack requires its inputs
  // to have equal shapes, which the next check covers.
  EXPECT_EQ(got, (std::vector<int>{2, 3, 3}));
  EXPECT_FALSE(shapeOf(packOp, {a23->t.get(), a24->t.get()}, &got));
  auto nchw = floats({1, 12, 5, 5}, std::vector<float>(300));
  ASSERT_TRUE(shapeOf(depthSpaceOp(OpType_DepthToSpace, 2, 0), {nchw->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{1, 3, 10, 10}));
  // Same op and extents as before with the channels last. The tensor's dimension type tells the
  // rule which axis to divide by 4 and which two to double.
  auto nhwc = floats({1, 5, 5, 12}, std::vector<float>(300), DIMENSION_NHWC);
  ASSERT_TRUE(shapeOf(depthSpaceOp(OpType_DepthToSpace, 2, 0), {nhwc->t.get()}, &got));
  EXPECT_EQ(got, (std::vector<int>{1, 10, 10, 3}));
}

}  // namespace
}  // namespace hnq::data_movement_rules_test
