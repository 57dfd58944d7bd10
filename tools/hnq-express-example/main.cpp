// hnq-express-example: the SR kernel network rebuilt op by op with the
// expression layer's builders from the weights of its model file, run
// through the graph executor, saved as a model, reloaded and run through an
// interpreter session; the original file runs through a session as well.
// Prints the largest differences from the graph's output and exits non-zero
// when the outputs differ (or any step fails).
//
//   hnq-express-example <kernel network .hnq> <path to save the rebuilt model>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hnq_express/builders.h"
#include "hnq_express/expr.h"
#include "hnq_express/variable_io.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_model/verify.h"

namespace ex = hnq::express;

namespace {

// Outputs of a session and of the graph agree when both run the same CPU
// kernels on the same data; the margin only absorbs a different summation
// order of the thread split.
constexpr double kTolerance = 1e-5;

int fail(const char* what) {
  std::fprintf(stderr, "hnq-express-example: %s\n", what);
  return 1;
}

// The network's input: a smooth luma-like ramp with some texture.
std::vector<float> inputValues(size_t count, int width) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    const int x = int(i % size_t(width)), y = int(i / size_t(width));
    v[i] = 0.5f + 0.3f * std::sin(0.21f * float(x)) * std::cos(0.13f * float(y)) + 0.002f * float((x * 7 + y * 3) % 50);
  }
  return v;
}

// The network rebuilt with the builders: each op of the file (an input, the
// convolutions and the global average pooling the kernel network is made of)
// becomes the builder's node with the file's weights. Null on any other op.
struct Rebuilt {
  ex::VarPtr input;
  ex::VarPtr output;
  std::string inputName;
  std::string outputName;
};

bool rebuild(const hnq::ModelGraphObject& graph, Rebuilt* net) {
  std::vector<ex::VarPtr> tensors(graph.tensorName.size());
  for (const auto& op : graph.oplist) {
    if (op == nullptr || op->outputIndexes.size() != 1) return false;
    const int32_t out = op->outputIndexes[0];
    if (out < 0 || size_t(out) >= tensors.size()) return false;
    ex::VarPtr x;
    if (!op->inputIndexes.empty()) {
      const int32_t in = op->inputIndexes[0];
      if (op->inputIndexes.size() != 1 || in < 0 || size_t(in) >= tensors.size() || tensors[size_t(in)] == nullptr)
        return false;
      x = tensors[size_t(in)];
    }
    ex::VarPtr y;
    if (op->type == hnq::OpType_Input && op->params.asInputParams() != nullptr && net->input == nullptr) {
      y = ex::exprPlaceholder(op->params.asInputParams()->dims, ex::LAYOUT_NC4HW4);
      net->input = y;
      net->inputName = graph.tensorName[size_t(out)];
    } else if (op->type == hnq::OpType_Convolution && x != nullptr && op->params.asConvParams() != nullptr &&
               op->params.asConvParams()->common != nullptr) {
      const auto& p = *op->params.asConvParams();
      const auto& c = *p.common;
      y = ex::exprConvFloat(p.weight, p.bias, x, {c.inputCount, c.outputCount}, {c.kernelX, c.kernelY}, c.padMode,
                            {c.strideX, c.strideY}, {c.dilateX, c.dilateY}, c.group, {c.padX, c.padY}, c.relu,
                            c.relu6);
    } else if (op->type == hnq::OpType_Pooling && x != nullptr && op->params.asPoolParams() != nullptr &&
               op->params.asPoolParams()->isGlobal && op->params.asPoolParams()->type == 1) {
      y = ex::exprAvePool(x, {-1, -1}, {1, 1});
    } else {
      return false;
    }
    if (y == nullptr) return false;
    y->setName(graph.tensorName[size_t(out)]);
    tensors[size_t(out)] = y;
    net->output = y;
    net->outputName = graph.tensorName[size_t(out)];
  }
  return net->input != nullptr && net->output != nullptr && net->output != net->input;
}

// The saved model run through a CPU session with the same input.
bool runSession(const char* path, const Rebuilt& net, const std::vector<float>& in, std::vector<float>* out) {
  std::unique_ptr<hnq::ModelInterpreter> interpreter(hnq::ModelInterpreter::loadFromFile(path));
  if (interpreter == nullptr) return false;
  hnq::SessionConfig config;
  config.forwardType = hnq::FORWARD_CPU;
  config.threadCount = 1;
  hnq::Session* session = interpreter->createSession(config);
  if (session == nullptr) return false;
  hnq::Tensor* x = interpreter->sessionInput(session, net.inputName.c_str());
  if (x == nullptr) return false;
  std::unique_ptr<hnq::Tensor> host(hnq::Tensor::createHost(x->shape(), hnq::kFloat32,
                                                            const_cast<float*>(in.data()), hnq::DIMENSION_NCHW));
  if (host == nullptr || size_t(host->elementCount()) != in.size() || !x->copyFromHost(host.get())) return false;
  if (interpreter->runSession(session) != hnq::NO_ERROR) return false;
  hnq::Tensor* y = interpreter->sessionOutput(session, net.outputName.c_str());
  if (y == nullptr) return false;
  out->assign(size_t(y->elementCount()), 0.0f);
  std::unique_ptr<hnq::Tensor> result(hnq::Tensor::createHost(y->shape(), hnq::kFloat32, out->data(),
                                                              hnq::DIMENSION_NCHW));
  return result != nullptr && y->copyToHost(result.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: hnq-express-example <kernel network .hnq> <path to save the rebuilt model>");
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<uint64_t> aligned((raw.size() + 7) / 8);
  if (!raw.empty()) std::memcpy(aligned.data(), raw.data(), raw.size());
  if (raw.empty() || !hnq::verifyModelGraph(aligned.data(), raw.size())) return fail("cannot read the model file");
  std::unique_ptr<hnq::ModelGraphObject> graph(hnq::GetModelGraph(aligned.data())->UnPack());

  Rebuilt net;
  if (graph == nullptr || !rebuild(*graph, &net)) return fail("the model is not a chain of input, convolution and global average pooling ops");
  const ex::VariableInfo* inInfo = net.input->info();
  if (inInfo == nullptr || inInfo->dims.size() != 4 || inInfo->size <= 0 || inInfo->dims[3] <= 0) return fail("the input has no fixed shape");
  // (The NC4HW4 size counts the channel padding: the values are the dims' product.)
  size_t count = 1;
  for (int32_t d : inInfo->dims) count *= size_t(d);
  const std::vector<float> in = inputValues(count, inInfo->dims[3]);
  // Written in NCHW order (the session's host copy below uses the same).
  ex::VarPtr nchw = ex::exprPlaceholder(inInfo->dims, ex::LAYOUT_NCHW);
  std::memcpy(nchw->writeData(), in.data(), in.size() * sizeof(float));
  if (!net.input->feed(ex::exprConvert(nchw, ex::LAYOUT_NC4HW4))) return fail("cannot fill the graph's input");

  ex::VarPtr graphOut = ex::exprConvert(net.output, ex::LAYOUT_NCHW);
  const ex::VariableInfo* outInfo = graphOut->info();
  const auto* graphValues = static_cast<const float*>(graphOut->readData());
  if (outInfo == nullptr || graphValues == nullptr || outInfo->size <= 0) return fail("the graph did not run");
  const std::vector<float> expected(graphValues, graphValues + outInfo->size);

  ex::saveVariables({net.output}, argv[2]);
  std::vector<float> got;
  if (!runSession(argv[2], net, in, &got)) return fail("the saved model did not run through a session");
  if (got.size() != expected.size()) return fail("the session's output has another size");

  // The original file through a session too: the rebuilt graph must be the
  // same network, not only agree with its own saved form.
  std::vector<float> original;
  if (!runSession(argv[1], net, in, &original) || original.size() != expected.size())
    return fail("the original model did not run through a session");

  double maxDiff = 0.0, maxOriginalDiff = 0.0, maxAbs = 0.0;
  for (size_t i = 0; i < got.size(); ++i) {
    maxDiff = std::max(maxDiff, std::fabs(double(got[i]) - double(expected[i])));
    maxOriginalDiff = std::max(maxOriginalDiff, std::fabs(double(original[i]) - double(expected[i])));
    maxAbs = std::max(maxAbs, std::fabs(double(expected[i])));
  }
  std::printf("%zu ops rebuilt, output %s: %zu values (largest magnitude %.6g); max difference of the graph's output "
              "from the saved model's session %.3g, from the original model's session %.3g\n",
              graph->oplist.size(), net.outputName.c_str(), got.size(), maxAbs, maxDiff, maxOriginalDiff);
  if (!(maxDiff <= kTolerance) || !(maxOriginalDiff <= kTolerance) || !(maxAbs > 0.0))
    return fail("the outputs differ");
  return 0;
}
