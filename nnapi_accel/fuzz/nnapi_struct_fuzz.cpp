// libFuzzer target over the NNAPI road's imports with a structure-aware
// mutator. An input that verifies as an engine model is imported as "hnq",
// anything else as "onnx"; the graph is built into NNAPI operators for the
// FP32, FP16 and quantised capabilities and resized once. A model the road
// cannot express must be refused (an incomplete model and a log line),
// never crash or read outside a buffer.
//
// The mutator edits the fields that size and index things instead of bytes:
// in an ONNX model the nodes' attributes (kernel shapes, strides, pads,
// dilations, groups, axes...), the initializers' dimensions, data types,
// integer and float contents (shapes, zero points, scales) and the declared
// input and output shapes; in an engine model the same roles through the
// engine schema (engine_mutator.h). One mutation in sixteen, and every input
// that is neither, falls back to libFuzzer's byte mutations.
#include <orvia_platform/log_capture.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hnq_fuzz/engine_mutator.h"
#include "hnq_model/verify.h"
#include "model.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

uint64_t hashBytes(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

bool isEngineModel(const uint8_t* data, size_t size) {
  std::vector<uint8_t> aligned(data, data + size);
  return size >= 8 && hnq::verifyModelGraph(aligned.data(), aligned.size());
}

// Builds the graph for each capability kind; the channel count is the first
// convolution weight's when the bytes give one, else 4 (what the crafted
// regressions were made for).
void runModel(const uint8_t* data, size_t size) {
  const bool engine = isEngineModel(data, size);
  const QIV::TmpGraph graph(data, int32_t(size), engine ? "hnq" : "onnx");
  if (!graph.ok()) return;
  const uint64_t seed = hashBytes(data, size);
  int32_t channels = 4;
  if (!engine) {
    for (const onnx::NodeProto& n : graph.model.graph().node()) {
      if (n.op_type() != "Conv" || n.input_size() < 2) continue;
      const auto it = graph.initializers.find(n.input(1));
      if (it != graph.initializers.end() && it->second->dims_size() == 4) {
        int64_t group = 1;
        for (const onnx::AttributeProto& a : n.attribute())
          if (a.name() == "group") group = a.i();
        const int64_t per_group = it->second->dims(1);
        if (per_group >= 1 && per_group <= 64 && group >= 1 && group <= 64 && per_group * group <= 64)
          channels = int32_t(per_group * group);
      }
      break;
    }
  }
  const int32_t h = 1 + int32_t(seed % 9), w = 1 + int32_t((seed >> 8) % 9);
  for (int32_t dtype : {FP32, FP16, QUInt8PerTensor}) {
    QIVDeviceCapability cap;
    cap.dtype = dtype;
    cap.add_supported = true;
    cap.conv2d_relu6_supported = (seed >> 16) & 1;
    cap.grouped_conv2d_supported = true;
    cap.prelu_single_alpha_supported = true;
    cap.prelu_channel_alpha_supported = (seed >> 17) & 1;
    cap.max_pool_supported = true;
    cap.per_channel_supported = dtype == QUInt8PerTensor;
    cap.use_nhwc = (seed >> 18) & 1;
    QIVShapeMap shapes;
    for (const std::string& name : graph.inputs) shapes[name] = QIV::NNAPIShape::nchw(1, channels, 6, 6);
    QIVModel model(graph, shapes, cap, nullptr);
    if (!model.complete()) continue;
    for (auto& s : shapes) s.second = QIV::NNAPIShape::nchw(1 + int32_t((seed >> 20) & 1), channels, h, w);
    model.resize(shapes);
  }
}

// One hostile value for a field that sizes or indexes something.
int64_t hostileInt(std::mt19937& rng, int64_t old) {
  static const int64_t kValues[] = {0,       -1,         1,          2,           3,
                                    -2,      4,          7,          255,         256,
                                    -128,    128,        65536,      1 << 20,     INT_MAX,
                                    INT_MIN, int64_t(INT_MAX) + 1,   int64_t(INT_MIN) - 1,
                                    INT64_MAX, INT64_MIN, int64_t(1) << 62, (int64_t(1) << 62) + 1,
                                    0x40000000, 46341,  -0x40000000};
  switch (rng() % 6) {
    // Neighbours and the negation wrap (the old value may be an extreme).
    case 0: return int64_t(uint64_t(old) + 1);
    case 1: return int64_t(uint64_t(old) - 1);
    case 2: return int64_t(0 - uint64_t(old));
    default: return kValues[rng() % (sizeof(kValues) / sizeof(kValues[0]))];
  }
}

float hostileFloat(std::mt19937& rng) {
  static const float kValues[] = {__builtin_nanf(""), __builtin_inff(), -__builtin_inff(), 0.0f, -0.0f, 1e-45f,
                                  3e38f, -1.0f, 255.5f, 1e10f, 128.0f, -129.0f, 0.5f, 256.0f};
  return kValues[rng() % (sizeof(kValues) / sizeof(kValues[0]))];
}

// Length edits of a list of integers: one more, one less, none, past a rank.
template <typename Repeated>
void editList(Repeated* list, std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: list->Add(decltype(list->Get(0))(hostileInt(rng, 1))); break;
    case 1:
      if (list->size() > 0) list->RemoveLast();
      break;
    case 2: list->Clear(); break;
    case 3:
      while (list->size() < 5 + int(rng() % 4)) list->Add(1);
      break;
    default:
      if (list->size() == 0) {
        list->Add(decltype(list->Get(0))(hostileInt(rng, 0)));
      } else {
        const int at = int(rng() % unsigned(list->size()));
        list->Set(at, decltype(list->Get(0))(hostileInt(rng, int64_t(list->Get(at)))));
      }
      break;
  }
}

void editFloats(google::protobuf::RepeatedField<float>* list, std::mt19937& rng) {
  if (list->size() == 0 || rng() % 4 == 0) {
    list->Add(hostileFloat(rng));
  } else {
    list->Set(int(rng() % unsigned(list->size())), hostileFloat(rng));
  }
}

void addShapeEdits(onnx::ValueInfoProto* v, std::vector<std::function<void(std::mt19937&)>>& edits) {
  if (!v->has_type() || !v->type().has_tensor_type()) return;
  onnx::TensorShapeProto* shape = v->mutable_type()->mutable_tensor_type()->mutable_shape();
  edits.push_back([shape](std::mt19937& rng) {
    if (shape->dim_size() == 0 || rng() % 4 == 0) {
      if (rng() & 1)
        shape->add_dim()->set_dim_value(hostileInt(rng, 1));
      else if (shape->dim_size() > 0)
        shape->mutable_dim()->RemoveLast();
      return;
    }
    onnx::TensorShapeProto_Dimension* d = shape->mutable_dim(int(rng() % unsigned(shape->dim_size())));
    d->set_dim_value(hostileInt(rng, d->dim_value()));
  });
}

// Mutates an ONNX model in place; 0 when the bytes are no model or the
// result does not fit.
size_t mutateOnnx(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  onnx::ModelProto model;
  if (size == 0 || !model.ParseFromArray(data, int(size)) || !model.has_graph()) return 0;
  onnx::GraphProto* g = model.mutable_graph();
  std::vector<std::function<void(std::mt19937&)>> edits;
  for (onnx::NodeProto& n : *g->mutable_node()) {
    for (onnx::AttributeProto& a : *n.mutable_attribute()) {
      onnx::AttributeProto* p = &a;
      if (a.type() == onnx::AttributeProto::INT || a.has_i())
        edits.push_back([p](std::mt19937& rng) { p->set_i(hostileInt(rng, p->i())); });
      if (a.type() == onnx::AttributeProto::INTS || a.ints_size() > 0)
        edits.push_back([p](std::mt19937& rng) { editList(p->mutable_ints(), rng); });
      if (a.type() == onnx::AttributeProto::FLOAT || a.has_f())
        edits.push_back([p](std::mt19937& rng) { p->set_f(hostileFloat(rng)); });
      if (a.has_t()) {
        onnx::TensorProto* t = p->mutable_t();
        edits.push_back([t](std::mt19937& rng) { editList(t->mutable_dims(), rng); });
      }
    }
  }
  for (onnx::TensorProto& t : *g->mutable_initializer()) {
    onnx::TensorProto* p = &t;
    edits.push_back([p](std::mt19937& rng) { editList(p->mutable_dims(), rng); });
    edits.push_back([p](std::mt19937& rng) { editList(p->mutable_dims(), rng); });
    edits.push_back([p](std::mt19937& rng) {
      static const int32_t kTypes[] = {0, 1, 2, 3, 5, 6, 7, 10, 11, 16, 99, -1};
      p->set_data_type(kTypes[rng() % (sizeof(kTypes) / sizeof(kTypes[0]))]);
    });
    if (p->int64_data_size() > 0) edits.push_back([p](std::mt19937& rng) { editList(p->mutable_int64_data(), rng); });
    if (p->int32_data_size() > 0) edits.push_back([p](std::mt19937& rng) { editList(p->mutable_int32_data(), rng); });
    if (p->float_data_size() > 0 && p->float_data_size() <= 16)
      edits.push_back([p](std::mt19937& rng) { editFloats(p->mutable_float_data(), rng); });
    if (!p->raw_data().empty())
      edits.push_back([p](std::mt19937& rng) {
        std::string* raw = p->mutable_raw_data();
        if (rng() & 1) {
          raw->resize(rng() % (raw->size() + 1));
        } else if (raw->size() >= 4 && raw->size() <= 64) {
          // A small raw tensor holds shapes, zero points or scales: one
          // 4-byte word of it hostile.
          const size_t at = (rng() % (raw->size() / 4)) * 4;
          const int32_t v = int32_t(hostileInt(rng, 0));
          std::memcpy(&(*raw)[at], &v, 4);
        }
      });
  }
  for (onnx::ValueInfoProto& v : *g->mutable_input()) addShapeEdits(&v, edits);
  for (onnx::ValueInfoProto& v : *g->mutable_output()) addShapeEdits(&v, edits);
  for (onnx::ValueInfoProto& v : *g->mutable_value_info()) addShapeEdits(&v, edits);
  if (edits.empty()) return 0;
  std::mt19937 rng(seed);
  const int count = 1 + int(rng() % 3);
  for (int i = 0; i < count; ++i) edits[rng() % edits.size()](rng);
  const std::string out = model.SerializeAsString();
  if (out.empty() || out.size() > max_size) return 0;
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvia::platform::log_set_echo(false);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  static hnq_fuzz::EngineModelMutator engineMutator(HNQ_MODEL_ROOT_SCHEMA);
  if (seed % 16 != 0) {
    size_t n = 0;
    if (isEngineModel(data, size))
      n = engineMutator.mutate(data, size, max_size, seed);
    else
      n = mutateOnnx(data, size, max_size, seed);
    if (n != 0) return n;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runModel(data, size);
  return 0;
}
