// Models of element-wise, unary, activation, broadcast and raster-lowered ops
// run through the interpreter on the CPU (forward type 0) with 1, 2 and 4
// threads, compared with numpy references written by
// tools/hnq-model/gen_engine_fixtures.py. Batch 2 and channel counts that are
// not multiples of 4 throughout. Tensors are float32 unless cases.txt tags
// them u8 or i32 (integers are compared exactly).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/kernel_forms.h"
#include "orvia_test/tree_paths.h"

namespace hnq {
namespace {

struct FixtureTensor {
  std::string name;
  std::vector<int> shape;
  std::string file;
  int ulp = 0;
  // >= 0: the largest allowed absolute difference instead of a ulp count
  // (written "abs:<value>"; for outputs of approximate kernels whose
  // values may lie near 0).
  double absolute = -1.0;
  ElementType type = kFloat32;
};

struct FixtureCase {
  std::string name;
  std::vector<FixtureTensor> inputs, outputs;
};

// dir: the fixture directory's subdirectory holding the list and the data
// files ("" for the directory itself).
void readCaseFile(const std::string& dir, const char* file, std::vector<FixtureCase>& cases) {
  std::ifstream in(orvia_test::sourcePath(HNQ_FIXTURE_DIR) + "/" + dir + file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "case") {
      cases.emplace_back();
      words >> cases.back().name;
      continue;
    }
    FixtureTensor t;
    std::string dims;
    words >> t.name >> dims >> t.file;
    t.file = dir + t.file;
    if (kind == "output") {
      std::string tolerance;
      words >> tolerance;
      if (tolerance.rfind("abs:", 0) == 0)
        t.absolute = std::stod(tolerance.substr(4));
      else
        t.ulp = std::stoi(tolerance);
    }
    std::string tag;
    if (words >> tag) t.type = tag == "u8" ? kUInt8 : (tag == "i32" ? kInt32 : ElementType{});
    std::istringstream d(dims);
    for (std::string e; std::getline(d, e, ',');) t.shape.push_back(std::stoi(e));
    (kind == "input" ? cases.back().inputs : cases.back().outputs).push_back(t);
  }
}

// The data-movement cases have their own generator and list.
std::vector<FixtureCase> readCases(const std::string& dir = "") {
  std::vector<FixtureCase> cases;
  if (!dir.empty()) {
    readCaseFile(dir, "cases.txt", cases);
    return cases;
  }
  readCaseFile("", "cases.txt", cases);
  readCaseFile("", "geometry_a_cases.txt", cases);
  readCaseFile("", "loop_cases.txt", cases);
  return cases;
}

std::vector<uint8_t> readBytes(const std::string& file) {
  std::ifstream in(orvia_test::sourcePath(HNQ_FIXTURE_DIR) + "/" + file, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Element i of raw little-endian data of a fixture type, as a double.
double elementAt(const std::vector<uint8_t>& bytes, ElementType type, size_t i) {
  if (type == kUInt8) return bytes[i];
  if (type == kInt32) {
    int32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  }
  float v;
  std::memcpy(&v, bytes.data() + 4 * i, 4);
  return v;
}

std::vector<uint8_t> readModel(const std::string& name) {
  std::ifstream in(orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR) + "/" + name + ".hnq", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixture data of an NHWC tensor is in NHWC order; all other data is NCHW.
DimensionType hostLayout(const Tensor* t) {
  return getTensorDescription(t)->format == DataFormat_NHWC ? DIMENSION_NHWC : DIMENSION_NCHW;
}

// Distance in units in the last place of the float32 reference.
double ulpDistance(float got, float want) {
  if (std::isnan(want)) return std::isnan(got) ? 0.0 : INFINITY;
  if (got == want) return 0.0;
  const float next = std::nextafter(std::fabs(want), INFINITY);
  const double ulp = double(next) - double(std::fabs(want));
  return std::fabs(double(got) - double(want)) / ulp;
}

void runCase(ModelInterpreter* net, const FixtureCase& c, int threads) {
  SessionConfig config;
  config.forwardType = FORWARD_CPU;
  config.threadCount = threads;
  Session* s = net->createSession(config);
  ASSERT_NE(s, nullptr);
  // Two runs, each after filling the inputs (a session gives the inputs'
  // storage to later tensors after their last read): the second must not
  // see anything the first left behind.
  for (int run = 0; run < 2; ++run) {
    for (const FixtureTensor& t : c.inputs) {
      Tensor* in = net->sessionInput(s, t.name.c_str());
      ASSERT_NE(in, nullptr) << t.name;
      ASSERT_EQ(in->shape(), t.shape) << t.name;
      std::vector<uint8_t> v = readBytes(t.file);
      std::unique_ptr<Tensor> host(Tensor::createHost(t.shape, t.type, v.data(), hostLayout(in)));
      ASSERT_EQ(int64_t(v.size()), host->byteSize()) << t.name;
      ASSERT_TRUE(in->copyFromHost(host.get()));
    }
    ASSERT_EQ(net->runSession(s), NO_ERROR);
  }
  for (const FixtureTensor& t : c.outputs) {
    Tensor* out = net->sessionOutput(s, t.name.c_str());
    ASSERT_NE(out, nullptr) << t.name;
    ASSERT_EQ(out->shape(), t.shape) << t.name;
    ASSERT_EQ(out->type, t.type) << t.name;
    const std::vector<uint8_t> want = readBytes(t.file);
    std::vector<uint8_t> got(want.size());
    std::unique_ptr<Tensor> host(Tensor::createHost(t.shape, t.type, got.data(), hostLayout(out)));
    ASSERT_EQ(int64_t(want.size()), host->byteSize()) << t.name;
    ASSERT_TRUE(out->copyToHost(host.get()));
    double worst = 0.0;
    const size_t count = want.size() / size_t(t.type.bytes());
    for (size_t i = 0; i < count; ++i) {
      const double g = elementAt(got, t.type, i), w = elementAt(want, t.type, i);
      const bool absolute = t.absolute >= 0.0;
      const double d = t.type == kFloat32 && !absolute ? ulpDistance(float(g), float(w)) : std::fabs(g - w);
      if (d > worst) worst = d;
      ASSERT_LE(d, absolute ? t.absolute : double(t.ulp))
          << c.name << "." << t.name << "[" << i << "]: " << g << " vs " << w;
    }
    ::testing::Test::RecordProperty(c.name + "." + t.name + ".ulp", std::to_string(worst));
  }
  EXPECT_TRUE(net->dropSession(s));
}

// Every case runs through the chosen kernel forms and through every NEON form.
using FixtureParam = std::tuple<std::string, int, KernelForms>;

std::string fixtureName(const ::testing::TestParamInfo<FixtureParam>& info) {
  return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param)) + "threads" +
         test::kernelFormsSuffix(std::get<2>(info.param));
}

class EngineFixtures : public ::testing::TestWithParam<FixtureParam> {};

const FixtureCase* findCase(const std::vector<FixtureCase>& cases, const std::string& name) {
  for (const FixtureCase& c : cases)
    if (c.name == name) return &c;
  return nullptr;
}

TEST_P(EngineFixtures, FromFileAndFromBuffer) {
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const std::vector<FixtureCase> cases = readCases();
  const FixtureCase* c = findCase(cases, std::get<0>(GetParam()));
  ASSERT_NE(c, nullptr);
  const int threads = std::get<1>(GetParam());
  const std::string path = orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR) + "/" + c->name + ".hnq";
  std::unique_ptr<ModelInterpreter> fromFile(ModelInterpreter::loadFromFile(path.c_str()));
  ASSERT_NE(fromFile, nullptr);
  runCase(fromFile.get(), *c, threads);
  const std::vector<uint8_t> bytes = readModel(c->name);
  std::unique_ptr<ModelInterpreter> fromBuffer(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(fromBuffer, nullptr);
  runCase(fromBuffer.get(), *c, threads);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFixtures,
                         ::testing::Combine(::testing::Values("eltwise", "unary", "activations", "broadcast",
                                                              "raster", "pooling", "reduction", "softmax",
                                                              "argmax_cast", "normalisation", "generators",
                                                              "selection", "pool3d_grad", "chain", "interp",
                                                              "gridsample", "crop_resize", "roi", "vision_chain",
                                                              "image_process", "detection", "topk", "gru"),
                                            ::testing::Values(1, 2, 4),
                                            ::testing::ValuesIn(test::kernelFormsToRun())),
                         fixtureName);

INSTANTIATE_TEST_SUITE_P(DataMovement, EngineFixtures,
                         ::testing::Combine(::testing::Values("concat_split", "strided_slice", "crop_pad",
                                                              "depth_space_batch", "fill_convert", "packed_layout"),
                                            ::testing::Values(1, 4),
                                            ::testing::ValuesIn(test::kernelFormsToRun())),
                         fixtureName);

// Ops the CPU runs as loops: recurrent layers, gathers with run-time
// indices, cumulative sums, batched and broadcast products, and a chain of
// them in one session.
INSTANTIATE_TEST_SUITE_P(Loops, EngineFixtures,
                         ::testing::Combine(::testing::Values("lstm", "rnn", "lstm_params", "lstm_block_cell", "loops",
                                                              "loop_chain"),
                                            ::testing::Values(1, 4),
                                            ::testing::ValuesIn(test::kernelFormsToRun())),
                         fixtureName);

class GeometryFixtures : public ::testing::TestWithParam<FixtureParam> {};

TEST_P(GeometryFixtures, FromFileAndFromBuffer) {
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const std::vector<FixtureCase> cases = readCases("geometry_b/");
  const FixtureCase* c = findCase(cases, std::get<0>(GetParam()));
  ASSERT_NE(c, nullptr);
  const std::string path = orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR) + "/" + c->name + ".hnq";
  std::unique_ptr<ModelInterpreter> fromFile(ModelInterpreter::loadFromFile(path.c_str()));
  ASSERT_NE(fromFile, nullptr);
  runCase(fromFile.get(), *c, std::get<1>(GetParam()));
  const std::vector<uint8_t> bytes = readModel(c->name);
  std::unique_ptr<ModelInterpreter> fromBuffer(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(fromBuffer, nullptr);
  runCase(fromBuffer.get(), *c, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, GeometryFixtures,
                         ::testing::Combine(::testing::Values("transpose", "reshape", "reverse", "shape_query",
                                                              "tile_topk", "select_act", "elu", "cosine", "lrn",
                                                              "dilation", "tensor_array", "conv_extra"),
                                            ::testing::Values(1, 4),
                                            ::testing::ValuesIn(test::kernelFormsToRun())),
                         fixtureName);

// Models whose lowering must be refused when the session is resized (an
// axis out of range, an index outside a tensor array, a shape the rule
// cannot express): the run reports an error instead of copying through a
// view that reaches outside a tensor.
TEST(GeometryFaults, RefusedAtResize) {
  std::ifstream list(orvia_test::sourcePath(HNQ_FIXTURE_DIR) + "/geometry_b/faults.txt");
  int count = 0;
  for (std::string name; std::getline(list, name);) {
    if (name.empty()) continue;
    ++count;
    const std::vector<uint8_t> bytes = readModel(name);
    std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr) << name;
    SessionConfig config;
    config.forwardType = FORWARD_CPU;
    config.threadCount = 1;
    Session* s = net->createSession(config);
    if (s == nullptr) continue;
    EXPECT_NE(net->runSession(s), NO_ERROR) << name;
    net->dropSession(s);
  }
  EXPECT_GE(count, 21);
}

}  // namespace
}  // namespace hnq
