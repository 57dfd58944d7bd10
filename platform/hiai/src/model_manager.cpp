// The model manager: loads compiled models (checked again, as the device's
// service does), reports their input and output dimensions and runs them on
// the CPU. The NPU computes in half precision: model inputs, constants and
// every operator's output are rounded to binary16, sums inside an operator
// are kept in single precision.
#include <android/log.h>
#include <sys/system_properties.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hiai_ddk/model_manager.h"
#include "kernels.h"
#include "hiai_om/om.h"
#include "orvia_common/half_float.h"

namespace hiai {

// What Load keeps for one model: the graph read from its bytes and what checkGraph worked out from
// it. The shapes and inputs in checked are indexed by node id, the position in graph.nodes, so the
// two members describe the same graph and must be replaced together.
struct LoadedModel {
  hiai_om::Graph graph;
  hiai_om::CheckedGraph checked;
};

namespace {

constexpr const char* kTag = "HIAI_DDK";
// The device's toolkit version and the time (in milliseconds) the NPU takes
// for one run of a model, as system properties of the device.
constexpr const char* kVersionProperty = "ro.vendor.hiai.version";
constexpr const char* kRunTimeProperty = "vendor.hiai.process_ms";

// The call returns the length of the value, 0 for an unset property, so unset and empty both come
// back as an empty string.
std::string property(const char* name) {
  char value[PROP_VALUE_MAX] = {0};
  return __system_property_get(name, value) > 0 ? std::string(value) : std::string();
}

// The NPU service exists on HiSilicon Kirin chips only.
bool deviceHasNpu() {
  // Both words have to stand on the same line: "Hardware : Kirin 990 5G" counts, a Kirin mentioned
  // elsewhere does not. A file that cannot be opened means no NPU.
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return false;
  char line[512];
  bool kirin = false;
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, "Hardware") && std::strstr(line, "Kirin")) kirin = true;
  std::fclose(f);
  return kirin;
}

// A round trip through binary16 drops the bits a half cannot hold: 1 + 2^-12 becomes 1, and 70000,
// above the largest finite half 65504, becomes infinity.
float roundHalf(float v) { return orvia::half_to_float(orvia::float_to_half(v)); }

uint32_t dimOf(const std::vector<int64_t>& shape, size_t i) {
  // Shapes below four dimensions are aligned at the end ({C} is {1, C, 1, 1}
  // is not assumed: the model's Data and output shapes are 4-D here).
  const size_t r = shape.size();
  if (r >= 4) return uint32_t(shape[i]);
  // For {8, 5} the offset is 2: dimensions 0 and 1 read as 1, dimensions 2 and 3 as 8 and 5.
  const size_t offset = 4 - r;
  return i < offset ? 1u : uint32_t(shape[i - offset]);
}

TensorDimension dimensionOf(const std::vector<int64_t>& shape) {
  return TensorDimension(dimOf(shape, 0), dimOf(shape, 1), dimOf(shape, 2), dimOf(shape, 3));
}

size_t bytesOf(HIAI_DataType type) {
  switch (type) {
    case HIAI_DATATYPE_UINT8: return 1;
    case HIAI_DATATYPE_FLOAT16: return 2;
    default: return 4;
  }
}

// Decodes a constant to floats by its declared type. Float32 values are rounded to binary16, but
// int32 values are only converted to single precision, so an integer such as 2049 keeps its exact
// value where a half would not.
std::vector<float> constantValues(const hiai_om::TensorData& t) {
  const size_t n = size_t(hiai_om::elementCount(hiai_om::effectiveShape(t.shape)));
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = t.bytes.data() + i * hiai_om::elementSize(t.dataType);
    switch (t.dataType) {
      case 0: {
        float f;
        std::memcpy(&f, p, 4);
        v[i] = roundHalf(f);
        break;
      }
      case 1: {
        uint16_t h;
        std::memcpy(&h, p, 2);
        v[i] = orvia::half_to_float(h);
        break;
      }
      case 3: {
        int32_t s;
        std::memcpy(&s, p, 4);
        v[i] = float(s);
        break;
      }
      // The same byte is signed for type 2 and unsigned for types 4 and 12: 0xFF gives -1 or 255.
      case 2: v[i] = float(int8_t(*p)); break;
      case 4: case 12: v[i] = float(*p); break;
      default: v[i] = 0.0f; break;
    }
  }
  return v;
}

}  // namespace

AiTensor::~AiTensor() { std::free(buffer_); }

// Allocates a zeroed buffer of the size the dimensions and type need. The old buffer is freed
// after the new one is there, so a failed call leaves the tensor as it was. A zero dimension is
// refused, and the byte limit lets the size fit the 32-bit size_.
AIStatus AiTensor::Init(const TensorDimension* dim, HIAI_DataType type) {
  if (dim == nullptr) return AI_INVALID_PARA;
  const uint64_t n = uint64_t(dim->GetNumber()) * dim->GetChannel() * dim->GetHeight() * dim->GetWidth();
  const uint64_t bytes = n * bytesOf(type);
  if (n == 0 || bytes > 0x7FFFFFFFu) return AI_INVALID_PARA;
  void* fresh = std::calloc(size_t(bytes), 1);
  if (!fresh) return AI_FAILED;
  std::free(buffer_);
  buffer_ = fresh;
  size_ = uint32_t(bytes);
  dim_ = *dim;
  type_ = type;
  return AI_SUCCESS;
}

void* AiTensor::GetBuffer() const { return buffer_; }
uint32_t AiTensor::GetSize() const { return size_; }

std::string AiContext::GetPara(const std::string& key) const {
  auto f = params_.find(key);
  return f == params_.end() ? std::string() : f->second;
}

MemBuffer* AiModelBuilder::InputMemBufferCreate(void* data, uint32_t size) {
  if (data == nullptr || size == 0) return nullptr;
  auto* buffer = new MemBuffer;
  buffer->data_ = std::malloc(size);
  if (!buffer->data_) {
    delete buffer;
    return nullptr;
  }
  std::memcpy(buffer->data_, data, size);
  buffer->size_ = size;
  return buffer;
}

// Frees the copy made by InputMemBufferCreate together with its holder; null is accepted.
void AiModelBuilder::MemBufferDestroy(MemBuffer* buffer) {
  if (!buffer) return;
  std::free(buffer->data_);
  delete buffer;
}

AiModelMngerClient::AiModelMngerClient() = default;
AiModelMngerClient::~AiModelMngerClient() = default;

AIStatus AiModelMngerClient::Init(std::shared_ptr<AiModelManagerClientListener> listener) {
  if (listener) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "asynchronous runs are not supported");
    return AI_INVALID_API;
  }
  if (!deviceHasNpu()) return AI_FAILED;
  initialised_ = true;
  return AI_SUCCESS;
}

// The pointer leads into version_, so it holds until the next GetVersion or the end of the client.
// The property is read again at each call.
char* AiModelMngerClient::GetVersion() {
  if (!initialised_) return nullptr;
  version_ = property(kVersionProperty);
  return version_.empty() ? nullptr : version_.data();
}

AIStatus AiModelMngerClient::Load(std::vector<std::shared_ptr<AiModelDescription>>& models) {
  if (!initialised_) return AI_NOT_INIT;
  if (models.empty()) return AI_INVALID_PARA;
  // Models are collected here first and moved into models_ after the whole list has passed, so one
  // refused model leaves the loaded set unchanged. With a repeated name the later model wins, also
  // over one loaded earlier.
  std::map<std::string, std::shared_ptr<LoadedModel>> loaded;
  for (const auto& d : models) {
    if (!d) return AI_INVALID_PARA;
    auto m = std::make_shared<LoadedModel>();
    std::string error;
    // Reading comes before checking: deserialise vouches for the byte layout and the node indices,
    // and checkGraph then fills the shapes and the order that a run uses. Whichever fails puts its
    // reason in error.
    if (!hiai_om::deserialise(static_cast<const uint8_t*>(d->GetModelBuffer()), d->GetModelNetSize(),
                              hiai_om::kCompiledMagic, m->graph, &error) ||
        !hiai_om::checkGraph(m->graph, m->checked, &error)) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "model %s refused: %s", d->GetName().c_str(), error.c_str());
      return AI_INVALID_PARA;
    }
    loaded[d->GetName()] = std::move(m);
  }
  for (auto& [name, m] : loaded) models_[name] = std::move(m);
  return AI_SUCCESS;
}

AIStatus AiModelMngerClient::GetModelIOTensorDim(const std::string& modelName, std::vector<TensorDimension>& inputs,
                                                 std::vector<TensorDimension>& outputs) {
  auto found = models_.find(modelName);
  if (found == models_.end()) return AI_INVALID_PARA;
  const LoadedModel& m = *found->second;
  inputs.clear();
  outputs.clear();
  // Dimensions come in the order of graph.inputs and graph.outputs, the order in which Process
  // expects its tensors. A node's first output stands for it.
  for (int32_t id : m.graph.inputs) inputs.push_back(dimensionOf(m.checked.shapes[size_t(id)][0]));
  for (int32_t id : m.graph.outputs) outputs.push_back(dimensionOf(m.checked.shapes[size_t(id)][0]));
  return AI_SUCCESS;
}

AIStatus AiModelMngerClient::UnLoadModel() {
  if (!initialised_) return AI_NOT_INIT;
  models_.clear();
  return AI_SUCCESS;
}

// Looks up the model, checks the tensors and the time-out, then runs the nodes in checked order
// and copies the results out. Output tensors are written after the last node, so an earlier return
// leaves them as they were.
AIStatus AiModelMngerClient::Process(AiContext& context, std::vector<std::shared_ptr<AiTensor>>& inputs,
                                     std::vector<std::shared_ptr<AiTensor>>& outputs, uint32_t timeout,
                                     int32_t& timedOut) {
  timedOut = 0;
  if (!initialised_) return AI_NOT_INIT;
  auto found = models_.find(context.GetPara("model_name"));
  if (found == models_.end()) return AI_INVALID_PARA;
  const LoadedModel& m = *found->second;
  const auto& nodes = m.graph.nodes;
  // Every tensor must be exactly what the model reads or writes.
  if (inputs.size() != m.graph.inputs.size() || outputs.size() != m.graph.outputs.size()) return AI_INVALID_PARA;
  // The byte size must match exactly: a {1, 2, 2, 2} shape needs 32 bytes as float32 or 16 as
  // float16.
  auto fits = [&](const std::shared_ptr<AiTensor>& t, int32_t id) {
    if (!t || !t->GetBuffer()) return false;
    const size_t n = size_t(hiai_om::elementCount(m.checked.shapes[size_t(id)][0]));
    return t->GetDataType() != HIAI_DATATYPE_UINT8 && t->GetSize() == n * bytesOf(t->GetDataType());
  };
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!fits(inputs[i], m.graph.inputs[i])) return AI_INVALID_PARA;
  for (size_t i = 0; i < outputs.size(); ++i)
    if (!fits(outputs[i], m.graph.outputs[i])) return AI_INVALID_PARA;
  // The device abandons a run that outlasts the time-out; its outputs are
  // left as they were.
  const long deviceTime = std::atol(property(kRunTimeProperty).c_str());
  // A run that takes exactly the time-out still counts as finished. An unset property reads as 0
  // and lets the run go on.
  if (deviceTime > 0 && uint64_t(deviceTime) > timeout) {
    timedOut = 1;
    return AI_TIMEOUT;
  }
  // Sized once for all nodes, so the pointers handed to kernels below stay valid while later nodes
  // fill their own entries. This needs an order in which producers come before their consumers.
  std::vector<std::vector<hiai_sub::Value>> values(nodes.size());
  for (int32_t id : m.checked.order) {
    const hiai_om::Node& node = nodes[size_t(id)];
    auto& out = values[size_t(id)];
    out.resize(m.checked.shapes[size_t(id)].size());
    for (size_t k = 0; k < out.size(); ++k) out[k].shape = m.checked.shapes[size_t(id)][k];
    if (node.type == "Data") {
      // Finds the caller's tensor by the node's place in graph.inputs; the loop relies on the Data
      // node being listed there.
      size_t slot = 0;
      while (m.graph.inputs[slot] != id) ++slot;
      const AiTensor& t = *inputs[slot];
      const size_t n = size_t(hiai_om::elementCount(out[0].shape));
      out[0].data.resize(n);
      for (size_t i = 0; i < n; ++i) {
        float v;
        if (t.GetDataType() == HIAI_DATATYPE_FLOAT16) {
          uint16_t h;
          std::memcpy(&h, static_cast<const uint8_t*>(t.GetBuffer()) + 2 * i, 2);
          v = orvia::half_to_float(h);
        } else {
          std::memcpy(&v, static_cast<const uint8_t*>(t.GetBuffer()) + 4 * i, 4);
        }
        out[0].data[i] = roundHalf(v);
      }
      continue;
    }
    if (node.type == "Const") {
      // The constant's own tensor goes along with the decoded floats, so a kernel can still read
      // the declared type and raw bytes, as for int32 bits declared float32.
      out[0].constant = &node.attrs.at("value").t;
      out[0].data = constantValues(*out[0].constant);
      continue;
    }
    std::vector<const hiai_sub::Value*> in;
    for (const auto& r : m.checked.inputs[size_t(id)])
      in.push_back(r.src < 0 ? nullptr : &values[size_t(r.src)][size_t(r.srcOut)]);
    if (!hiai_sub::runKernel(node, in, out)) return AI_FAILED;
    // Rounding after each node makes the next one see binary16 inputs, while the kernel itself
    // worked on unrounded sums.
    for (auto& v : out)
      for (float& f : v.data) f = roundHalf(f);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<float>& data = values[size_t(m.graph.outputs[i])][0].data;
    AiTensor& t = *outputs[i];
    uint8_t* dst = static_cast<uint8_t*>(t.GetBuffer());
    for (size_t k = 0; k < data.size(); ++k) {
      if (t.GetDataType() == HIAI_DATATYPE_FLOAT16) {
        const uint16_t h = orvia::float_to_half(data[k]);
        std::memcpy(dst + 2 * k, &h, 2);
      } else {
        std::memcpy(dst + 4 * k, &data[k], 4);
      }
    }
  }
  return AI_SUCCESS;
}

}  // namespace hiai
