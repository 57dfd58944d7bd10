// The load-time validation pass: every value that later stages use as an index
// is checked once, and a model that fails is refused with one log line.
#include <android/log.h>
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <functional>
#include <ostream>
#include <string>

#include "test_buffers.h"
#include "orvia_test/tree_paths.h"

namespace hnq {
namespace {

using test::Bytes;

// The SR-like model: 0 input, 1 conv, 2 const {1,4,1,1} floats, 3 add,
// 4 depth-to-space; five tensors.
std::unique_ptr<ModelGraphObject> srModel() {
  const Bytes bytes = orvia_test::readFileBytes(orvia_test::buildPath(HNQ_TEST_SR_MODEL));
  // A null result is caught by the ASSERT_NE in the test body before any case edits the graph.
  if (!verifyModelGraph(bytes.data(), bytes.size())) return nullptr;
  return test::unpackModel(bytes);
}

TensorDataObject& constantOf(ModelGraphObject& graph) {
  // Op 2 is the model's constant. The reference points into the graph's parameter holder, so it
  // lasts only until those params are reset or replaced.
  return *graph.oplist[2]->params.asTensorData();
}

std::unique_ptr<TensorDescObject> descFor(int index) {
  auto desc = std::make_unique<TensorDescObject>();
  desc->index = index;
  return desc;
}

std::unique_ptr<RegionViewObject> view(std::vector<int32_t> strides) {
  auto v = std::make_unique<RegionViewObject>();
  v->strides = std::move(strides);
  return v;
}

// Both views get three valid strides, so a case built on this varies only origin and size, or
// breaks a view afterwards on purpose.
std::unique_ptr<CopyRegionObject> region(int origin, std::vector<int32_t> size) {
  auto r = std::make_unique<CopyRegionObject>();
  r->origin = origin;
  r->size = std::move(size);
  r->src = view({1, 1, 1});
  r->dst = view({1, 1, 1});
  return r;
}

// Turns op 3 (add, inputs {1, 2}, output {3}) into a While op over a loop of
// one BinaryOp command, as geometry lowering writes it.
void makeLoop(ModelGraphObject& graph) {
  // The loop has three slots of its own, 0 to 2. Slots 0 and 1 are bound to the op's two inputs
  // and slot 2 to its one output, so the binding counts match op 3 exactly;
  // LoopBindsMoreInputsThanTheOpHas breaks that match from the op's side.
  LoopParamsObject loop;
  loop.tensorNumber = 3;
  loop.inputIndexes = {0, 1};
  loop.outputIndexes = {2};
  loop.loopNumber = 1;
  auto command = std::make_unique<LoopCommandObject>();
  command->op = std::make_unique<ModelOpObject>();
  command->op->type = OpType_BinaryOp;
  command->size = {1, 4, 16};
  // One entry for each view: view 0 is the loop's output slot 2, views 1 and 2 are its input slots
  // 0 and 1.
  command->indexes = {2, 0, 1};
  command->steps = {0, 0, 0};
  // -1 is accepted here although it is no slot; LoopIterationSource shows that -2 is refused.
  command->iterIndexes = {-1, -1, -1};
  // These are the dense strides of the 1 x 4 x 16 extents above: 4 x 16 = 64, then 16, then 1.
  for (int v = 0; v < 3; ++v) command->view.push_back(view({64, 16, 1}));
  loop.commands.push_back(std::move(command));
  graph.oplist[3]->type = OpType_While;
  // Replaces the add's own parameters. Type and params have to change together, or the op would be
  // a While without a loop to check.
  graph.oplist[3]->params.set(std::move(loop));
}

LoopCommandObject& commandOf(ModelGraphObject& graph) {
  // Usable only after makeLoop has put the loop parameters into op 3.
  return *graph.oplist[3]->params.asLoopParams()->commands[0];
}

// One edit to a fresh SR-like model and the expected verdict. The message is compared only for
// refusals, so accepted cases leave it empty.
struct ValidationCase {
  const char* name;
  std::function<void(ModelGraphObject&)> change;
  bool accepted;
  const char* message;  // part of the log line of a refusal
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, AcceptsOrRefusesWithOneLogLine) {
  const ValidationCase& c = GetParam();
  // Unpacked anew for each case, so one case's edit cannot reach another.
  std::unique_ptr<ModelGraphObject> graph = srModel();
  ASSERT_NE(graph, nullptr);
  c.change(*graph);
  const Bytes bytes = test::packModel(*graph);
  // The edited model must still be a well-formed buffer. Otherwise checkedModelGraph would refuse
  // it at verification, without the log line expected below, and the case would say nothing about
  // validation.
  ASSERT_TRUE(verifyModelGraph(bytes.data(), bytes.size()));

  // Cleared right before the call, so that the captured lines are those of checkedModelGraph
  // alone.
  orvia::platform::log_clear();
  const ModelGraph* accepted = checkedModelGraph(bytes.data(), bytes.size());
  const auto log = orvia::platform::log_captured();
  if (c.accepted) {
    EXPECT_NE(accepted, nullptr);
    EXPECT_TRUE(log.empty());
    return;
  }
  EXPECT_EQ(accepted, nullptr);
  // Stops the test on an empty log, since the checks below index log[0].
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(log[0].tag, "HNQJNI");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log[0].text.rfind("Invalid model: ", 0), 0u) << log[0].text;
  EXPECT_NE(log[0].text.find(c.message), std::string::npos) << log[0].text;
  EXPECT_EQ(log[0].text.back(), '\n');
}

// Most edits break a single rule, and neighbouring cases mark its boundary: type 604 passes and
// 605 is refused, tensor 4 of five passes and 5 is refused. A message may be any part of the line,
// so some cases leave out the op number.
const ValidationCase kCases[] = {
    {"Unchanged", [](ModelGraphObject&) {}, true, ""},
    // op types
    {"TypeNegative", [](ModelGraphObject& g) { g.oplist[3]->type = static_cast<OpType>(-1); },
     false, "op 3 has type -1"},
    {"Type605", [](ModelGraphObject& g) { g.oplist[1]->type = static_cast<OpType>(605); }, false,
     "op 1 has type 605"},
    {"TypeUnnamedInRange",
     [](ModelGraphObject& g) { g.oplist[1]->type = static_cast<OpType>(602); }, true, ""},
    {"Type604", [](ModelGraphObject& g) { g.oplist[1]->type = OpType_GridSample; }, true, ""},
    // tensor indexes of ops
    {"InputBeyondTensorCount", [](ModelGraphObject& g) { g.oplist[3]->inputIndexes[1] = 5; }, false,
     "op 3 input 1 is tensor 5, the model has 5 tensors"},
    {"InputNegative", [](ModelGraphObject& g) { g.oplist[1]->inputIndexes[0] = -1; }, false,
     "op 1 input 0 is tensor -1"},
    {"OutputBeyondTensorCount", [](ModelGraphObject& g) { g.oplist[4]->outputIndexes[0] = 9; },
     false, "op 4 output 0 is tensor 9"},
    {"LastTensorIndex", [](ModelGraphObject& g) { g.oplist[4]->outputIndexes[0] = 4; }, true, ""},
    {"NoTensorNames", [](ModelGraphObject& g) { g.tensorName.clear(); }, false,
     "op 0 output 0 is tensor 0, the model has 0 tensors"},
    // constants
    {"ConstantOneFloatShort", [](ModelGraphObject& g) { constantOf(g).floats.pop_back(); }, false,
     "constant op 2 needs 16 bytes of data, its vector holds 12"},
    {"ConstantWithoutVector", [](ModelGraphObject& g) { constantOf(g).floats.clear(); }, false,
     "constant op 2 has no data for data type 1"},
    {"ConstantLongerVector", [](ModelGraphObject& g) { constantOf(g).floats.push_back(5); }, true,
     ""},
    {"ConstantPackedChannels",
     [](ModelGraphObject& g) {
       constantOf(g).dims = {1, 3, 1, 1};  // NC4HW4 rounds 3 channels up to 4
       constantOf(g).format = DataFormat_NC4HW4;
       // Padded to 4 channels the constant needs 4 x 4 = 16 bytes, while three floats give 12.
       constantOf(g).floats = {1, 2, 3};
     },
     false, "needs 16 bytes of data, its vector holds 12"},
    {"ConstantPackedChannelsPadded",
     [](ModelGraphObject& g) {
       // The model's own four floats stay in place: 16 bytes, just enough for the padded size.
       constantOf(g).dims = {1, 3, 1, 1};
       constantOf(g).format = DataFormat_NC4HW4;
     },
     true, ""},
    {"ConstantUnknownShape",
     [](ModelGraphObject& g) {
       // A negative extent leaves the size unknown, so there is nothing to compare and even an
       // empty vector passes.
       constantOf(g).dims = {1, -1, 1, 1};
       constantOf(g).floats.clear();
     },
     true, ""},
    {"ConstantScalar", [](ModelGraphObject& g) { constantOf(g).dims.clear(); }, true, ""},
    {"ConstantInt8",
     [](ModelGraphObject& g) {
       // The same four elements now take one byte each, so 4 bytes are needed and three values
       // fall short.
       constantOf(g).dataType = DT_INT8;
       constantOf(g).floats.clear();
       constantOf(g).int8s = {1, 2, 3};
     },
     false, "needs 4 bytes of data, its vector holds 3"},
    {"ConstantUint8",
     [](ModelGraphObject& g) {
       constantOf(g).dataType = DT_QUINT8;
       constantOf(g).uint8s = {1, 2, 3, 4};
     },
     true, ""},
    {"ConstantInt32Short",
     [](ModelGraphObject& g) {
       constantOf(g).dataType = DT_INT32;
       // The floats vector still holds 16 bytes. Being refused with 12 shows that the data type
       // selects which vector is measured.
       constantOf(g).int32s = {1, 2, 3};
     },
     false, "needs 16 bytes of data, its vector holds 12"},
    {"ConstantHalves",
     [](ModelGraphObject& g) {
       constantOf(g).dataType = DT_HALF;
       // Half floats are kept as raw bytes in uint8s: 4 elements x 2 bytes = 8.
       constantOf(g).uint8s = std::vector<uint8_t>(8, 0x3c);
     },
     true, ""},
    {"ConstantHalvesShort",
     [](ModelGraphObject& g) {
       constantOf(g).dataType = DT_HALF;
       constantOf(g).uint8s = std::vector<uint8_t>(7, 0x3c);
     },
     false, "needs 8 bytes of data, its vector holds 7"},
    {"ConstantCodeWithoutSource", [](ModelGraphObject& g) { constantOf(g).dataType = DT_DOUBLE; },
     false, "has no data for data type 2"},
    {"ConstantUnsupportedCode", [](ModelGraphObject& g) { constantOf(g).dataType = DT_STRING; },
     false, "has no data for data type 7"},
    {"ConstantHuge",
     [](ModelGraphObject& g) {
       // 65536 x 65536 is 2^32 elements, which no longer fits a 32-bit count. The refusal is about
       // the size itself, not about the short vector.
       constantOf(g).dims = {65536, 65536};
     },
     false, "constant op 2 is too large"},
    {"ConstantWithoutTensorData", [](ModelGraphObject& g) { g.oplist[2]->params.reset(); }, false,
     "constant op 2 has no tensor data"},
    {"ConstantWithoutOutput", [](ModelGraphObject& g) { g.oplist[2]->outputIndexes.clear(); },
     false, "constant op 2 has no output"},
    {"TrainableParamIsAConstant",
     [](ModelGraphObject& g) {
       // This op type goes through the same constant checks, down to the same wording in the log.
       g.oplist[2]->type = OpType_TrainableParam;
       constantOf(g).floats.pop_back();
     },
     false, "constant op 2 needs 16 bytes"},
    // tensor descriptions and copy regions
    {"DescriptionIndex", [](ModelGraphObject& g) { g.tensorDescs.push_back(descFor(5)); }, false,
     "tensor description 0 is for tensor 5"},
    {"DescriptionRegionsUnreadWithoutUsage2",
     [](ModelGraphObject& g) {
       g.tensorDescs.push_back(descFor(4));
       // The origin and the single extent would both be refused under usage 2. Here usage is left
       // as the model has it, so regions are not checked.
       g.tensorDescs[0]->regions.push_back(region(17, {1}));
     },
     true, ""},
    {"RegionOrigin",
     [](ModelGraphObject& g) {
       // Usage 2 switches the region checks on; without it this case would pass like the one
       // above.
       g.usage = 2;
       g.tensorDescs.push_back(descFor(4));
       g.tensorDescs[0]->regions.push_back(region(17, {1, 1, 4}));
     },
     false, "tensor description 0 copies from tensor 17"},
    {"RegionSizeShort",
     [](ModelGraphObject& g) {
       g.usage = 2;
       g.tensorDescs.push_back(descFor(4));
       g.tensorDescs[0]->regions.push_back(region(3, {4, 4}));
     },
     false, "tensor description 0 has a region without 3 extents"},
    {"RegionWithoutView",
     [](ModelGraphObject& g) {
       g.usage = 2;
       g.tensorDescs.push_back(descFor(4));
       g.tensorDescs[0]->regions.push_back(region(3, {1, 1, 4}));
       // A missing view is reported with the same words as a view that has too few strides.
       g.tensorDescs[0]->regions[0]->dst.reset();
     },
     false, "has a view without 3 strides"},
    {"RegionValid",
     [](ModelGraphObject& g) {
       g.usage = 2;
       g.tensorDescs.push_back(descFor(4));
       g.tensorDescs[0]->regions.push_back(region(3, {1, 1, 4}));
     },
     true, ""},
    // loops
    {"Loop", [](ModelGraphObject& g) { makeLoop(g); }, true, ""},
    {"LoopViewSlot",
     [](ModelGraphObject& g) {
       makeLoop(g);
       // With tensorNumber 3 the slots run from 0 to 2, so 3 is the first one out of range.
       commandOf(g).indexes[2] = 3;
     },
     false, "view 2 is slot 3 of 3"},
    {"LoopIterationSource",
     [](ModelGraphObject& g) {
       makeLoop(g);
       commandOf(g).iterIndexes[1] = -2;
     },
     false, "iteration source 1 is slot -2 of 3"},
    {"LoopInputSlot",
     [](ModelGraphObject& g) {
       makeLoop(g);
       g.oplist[3]->params.asLoopParams()->inputIndexes[0] = 7;
     },
     false, "input 0 is slot 7 of 3"},
    {"LoopBindsMoreInputsThanTheOpHas",
     [](ModelGraphObject& g) {
       makeLoop(g);
       // The op keeps one input while the loop still binds two, which would leave the second
       // binding without a tensor.
       g.oplist[3]->inputIndexes.pop_back();
     },
     false, "binds more slots than the op has tensors"},
    {"LoopCommandTooFewViewsForBinaryOp",
     [](ModelGraphObject& g) {
       makeLoop(g);
       // A BinaryOp command needs an output and two inputs; this leaves only two slot indexes for
       // them.
       commandOf(g).indexes.pop_back();
     },
     false, "command 0 is missing views, steps or extents"},
    {"LoopCommandShortSteps",
     [](ModelGraphObject& g) {
       makeLoop(g);
       commandOf(g).steps.pop_back();
     },
     false, "command 0 is missing views"},
    {"LoopCommandShortSize",
     [](ModelGraphObject& g) {
       makeLoop(g);
       commandOf(g).size.pop_back();
     },
     false, "command 0 is missing views"},
    {"LoopCommandViewStrides",
     [](ModelGraphObject& g) {
       makeLoop(g);
       commandOf(g).view[1]->strides.pop_back();
     },
     false, "has a view without 3 strides"},
    {"LoopCommandOpType",
     [](ModelGraphObject& g) {
       makeLoop(g);
       // The op inside a command is held to the type range too, not just the ops in oplist.
       commandOf(g).op->type = static_cast<OpType>(700);
     },
     false, "has type 700"},
    // sub-graphs
    {"SubGraphNode",
     [](ModelGraphObject& g) {
       auto sub = std::make_unique<SubGraphObject>();
       // A sub-graph's indexes count against its own names. Output 2 would be fine in the main
       // model with its five tensors, but here only 0 and 1 exist.
       sub->tensorNames = {"a", "b"};
       sub->nodes.push_back(std::make_unique<ModelOpObject>());
       sub->nodes[0]->inputIndexes = {0};
       sub->nodes[0]->outputIndexes = {2};
       g.subgraphs.push_back(std::move(sub));
     },
     false, "sub-graph node 0 output 0 is tensor 2, the model has 2 tensors"},
    {"SubGraphOutputs",
     [](ModelGraphObject& g) {
       auto sub = std::make_unique<SubGraphObject>();
       sub->tensorNames = {"a"};
       // The sub-graph's own output list is checked as well as its nodes: with one tensor, only
       // index 0 is valid.
       sub->outputs = {1};
       g.subgraphs.push_back(std::move(sub));
     },
     false, "sub-graph 0 output 0 is tensor 1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValidationTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValidationCase>& info) {
                           // gtest appends this to the test name, so case names have to be unique
                           // and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(Validation, ModelWithoutOpsOrTensorsPasses) {
  flatbuffers::FlatBufferBuilder builder;
  // All fields are left at their defaults, so validation has to cope with an absent op list and
  // absent tensor names.
  builder.Finish(createModelGraph(builder));
  EXPECT_NE(checkedModelGraph(builder.GetBufferPointer(), builder.GetSize()), nullptr);
}

TEST(Validation, UnverifiableBufferIsRefusedWithoutValidationLog) {
  // Zero bytes give a root offset of 0, which verification refuses, so validation never starts and
  // logs nothing.
  const uint8_t zeros[16] = {};
  orvia::platform::log_clear();
  EXPECT_EQ(checkedModelGraph(zeros, sizeof(zeros)), nullptr);
  EXPECT_TRUE(orvia::platform::log_captured().empty());
}

}  // namespace
}  // namespace hnq
