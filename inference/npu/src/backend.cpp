// The NPU back end: converters add IR operators for every op of a session;
// the back end keeps which operator produces which engine tensor, builds the
// whole graph into one offline model at the end of the resize, loads it and
// runs it once per session run.
#include <algorithm>
#include <cstdio>

#include "hiai_ddk/ir_build.h"
#include "hnq_npu/hiai_backend.h"
#include "npu_log.h"

namespace hnq {
namespace {

// Gathers the IR operators that the converters add during a resize into tables keyed by engine
// tensor index, then turns them into one loaded model. onBeginResize empties those tables,
// onCreateExecution picks a converter for an op, and converters call mapGraphInput, findProducerOp
// and registerOutputOps to link their operators to their neighbours. buildModel reads mInputOps
// and mOutputOps as the two ends of the graph, so it must come after the last registration.
// Nothing is computed per op: onEndExecute runs the whole model and keeps the result for the
// engine to query. Buffers handed to the engine are empty handles, because the data lives in the
// toolkit's tensors.
class EmptyBufferHandle : public BufferHandle {};

// An op without a name yields an empty string, so callers need no null check.
std::string opNameOf(const ModelOp* op) { return op->name() != nullptr ? op->name()->str() : std::string(); }

}  // namespace

std::string HiAiOpConverter::opName() const { return opNameOf(mOp); }

// The runtime holds nothing a backend reads: every session builds and loads
// its own model.
HiAiBackend::HiAiBackend(const HiAiBackendRuntime* /*runtime*/, int32_t precision)
    : Backend(FORWARD_NPU), mPrecision(precision) {}

HiAiBackend::~HiAiBackend() = default;

Execution* HiAiBackend::onCreateExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                          const ModelOp* op) {
  const int32_t type = op != nullptr ? int32_t(op->type()) : 0;
  // Every op of the session is offered here first, in model order, whether
  // the NPU takes it or not: a converter may ask which op wrote its inputs.
  if (op != nullptr && op->outputIndexes() != nullptr)
    for (uint32_t k = 0; k < op->outputIndexes()->size(); ++k)
      mTensorSources.emplace(op->outputIndexes()->Get(k), std::make_pair(op, int32_t(k)));
  // An op can be turned down at two points: no factory exists for its type, or the factory itself
  // returns null after looking at the op. Both give a null execution, and the tensor sources
  // recorded above stay in place either way.
  const HiAiConverterFactory* factory = findHiAiConverterFactory(type);
  if (factory == nullptr) {
    NPU_LOGE("map not find !!! \n");
    if (op != nullptr && op->name() != nullptr) NPU_LOGI("[NPU] Don't support type %d, %s\n", type, op->name()->c_str());
    return nullptr;
  }
  Execution* exe = factory->onCreate(inputs, outputs, op, this);
  if (exe == nullptr) {
    NPU_LOGE("nullptr == exe !!! \n");
    if (op->name() != nullptr) NPU_LOGI("[NPU] The Creator Don't support type %d, %s\n", type, op->name()->c_str());
  }
  return exe;
}

// The tables hold raw tensor and op pointers from the previous resize, so they must be emptied
// before ops are offered again; the emplace calls elsewhere would otherwise keep the old entries.
// The client object stays after its model is unloaded, until buildModel replaces it.
void HiAiBackend::onBeginResize() {
  mTensorProducers.clear();
  mOutputOps.clear();
  mInputOps.clear();
  mInputTensors.clear();
  mOutputTensors.clear();
  mGraphOutputTensors.clear();
  mOutputSlot.clear();
  mTensorSources.clear();
  if (mModelClient) mModelClient->UnLoadModel();
}

// On a miss the caller's position is left untouched, so test the returned op before reading it.
const ModelOp* HiAiBackend::writerOfTensor(int32_t tensorIndex, int32_t* position) const {
  auto found = mTensorSources.find(tensorIndex);
  if (found == mTensorSources.end()) return nullptr;
  if (position != nullptr) *position = found->second.second;
  return found->second.first;
}

// Graph inputs are numbered in the order they are first seen: the argument size() is read before
// the insertion, so the first gets 0 and the next 1. Asking again for the same tensor keeps its
// number.
BufferHandle* HiAiBackend::onAcquireBuffer(const Tensor* tensor, StorageKind) {
  if (getTensorDescription(tensor)->role == ROLE_INPUT)
    mInputTensorOrder.emplace(tensor, int32_t(mInputTensorOrder.size()));
  return new EmptyBufferHandle;
}

// Looks at the op's first input only and adds a Data operator when that tensor is a session input.
// A second op reading the same input finds it already in mTensorProducers and returns early, so
// both share one operator.
void HiAiBackend::mapGraphInput(const std::vector<Tensor*>& inputs, const ModelOp* op) {
  if (inputs.empty() || op->inputIndexes() == nullptr || op->inputIndexes()->size() == 0) return;
  const Tensor* tensor = inputs[0];
  const int32_t i = op->inputIndexes()->Get(0);
  // The input is filed under the first output of the op that reads it, or under its own index if
  // the op has no outputs. buildModel walks mInputOps by ascending key, so an input feeding tensor
  // 4 comes before one feeding tensor 9, whatever the inputs' own indexes are.
  const int32_t o = op->outputIndexes() != nullptr && op->outputIndexes()->size() > 0 ? op->outputIndexes()->Get(0) : i;
  if (getTensorDescription(tensor)->role != ROLE_INPUT || mTensorProducers.count(i) != 0) return;
  auto data = std::make_shared<ge::Operator>("input" + std::to_string(i), "Data");
  data->InputRegister("x");
  data->OutputRegister("y");
  const TensorDescription* d = getTensorDescription(tensor);
  // These extents serve the log line only; a missing dimension prints as 0. The real shape comes
  // from tensorShapeToNpu4D.
  int extents[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4 && k < tensor->dimensionCount; ++k) extents[k] = tensor->extent(k);
  NPU_LOGI("input format : %d \n", int(d->format));
  NPU_LOGI("shape : [%d, %d, %d, %d] \n", extents[0], extents[1], extents[2], extents[3]);
  data->UpdateInputDesc("x", ge::TensorDesc(ge::Shape(tensorShapeToNpu4D(tensor)), ge::FORMAT_NCHW,
                                            mPrecision == 2 ? ge::DT_FLOAT16 : ge::DT_FLOAT));
  mTensorProducers[i] = {{data, ""}};
  mInputOps[o] = {data};
}

// Converters register a chain of operators in order, and the last one carries the tensor's value.
OperatorPtr HiAiBackend::producerOfTensor(int tensorIndex) const {
  auto found = mTensorProducers.find(tensorIndex);
  if (found == mTensorProducers.end() || found->second.empty()) return nullptr;
  return found->second.back().first;
}

// The index counts the inputs that have a producer, not the op's inputs. For inputs {7, 9} where 7
// has no registered operator, index 0 gives the operator of 9 and index 1 gives null.
OperatorPtr HiAiBackend::findProducerOp(const ModelOp* op, int index) const {
  std::vector<OperatorPtr> found;
  if (op->inputIndexes() != nullptr)
    for (int32_t t : *op->inputIndexes())
      if (OperatorPtr p = producerOfTensor(t)) found.push_back(p);
  if (found.empty()) NPU_LOGI("not find input \n ");
  // An index past the producers found has no operator.
  if (index < 0 || size_t(index) >= found.size()) return nullptr;
  return found[size_t(index)];
}

// Gives every output of the op the same operator chain. An op whose outputs come from different
// operators uses registerOutputOp for each one instead. The emplace keeps a chain registered
// earlier for the same tensor.
void HiAiBackend::registerOutputOps(const ModelOp* op, const std::vector<OperatorPtr>& operators,
                                    const std::vector<Tensor*>& outputs) {
  if (operators.empty()) return;
  const auto* outIndexes = op->outputIndexes();
  const uint32_t outCount = outIndexes != nullptr ? outIndexes->size() : 0;
  // Slice outputs share one chain, so the position is stored as well: the third output gets slot
  // 2, which outputSlotOf returns later.
  if (op->type() == OpType_Slice)
    for (uint32_t k = 0; k < outCount; ++k) mOutputSlot[outIndexes->Get(k)] = int32_t(k);
  for (uint32_t k = 0; k < outCount; ++k) {
    std::vector<std::pair<OperatorPtr, std::string>> list;
    for (const auto& o : operators) list.emplace_back(o, "");
    mTensorProducers.emplace(outIndexes->Get(k), std::move(list));
  }
  addGraphOutputs(operators.back(), outputs);
}

void HiAiBackend::registerOutputOp(int32_t tensorIndex, const std::vector<OperatorPtr>& operators, Tensor* output) {
  if (operators.empty()) return;
  std::vector<std::pair<OperatorPtr, std::string>> list;
  for (const auto& o : operators) list.emplace_back(o, "");
  mTensorProducers.emplace(tensorIndex, std::move(list));
  addGraphOutputs(operators.back(), {output});
}

// Keeps just the tensors with the output role, so an operator feeding only inner tensors adds
// nothing. Operators are compared by pointer, and one already listed is not added again.
void HiAiBackend::addGraphOutputs(const OperatorPtr& last, const std::vector<Tensor*>& outputs) {
  std::vector<Tensor*> graphOutputs;
  for (Tensor* t : outputs)
    if (getTensorDescription(t)->role == ROLE_OUTPUT) graphOutputs.push_back(t);
  if (graphOutputs.empty()) return;
  for (const auto& entry : mOutputOps)
    if (entry.first == last) return;
  mOutputOps.emplace_back(last, std::move(graphOutputs));
}

// The lookup inserts 0 for a tensor that was never given a slot, which is why this method is not
// const.
int32_t HiAiBackend::outputSlotOf(int tensorIndex) { return mOutputSlot[tensorIndex]; }

// With a second tensor, the larger rank of the two sets the alignment, as in broadcasting: extents
// {5} beside a rank 4 tensor become {1, 1, 1, 5}.
std::vector<int64_t> tensorShapeToNpu4D(const Tensor* tensor, const Tensor* other) {
  int r = tensor->dimensionCount;
  if (other != nullptr) r = std::max(r, other->dimensionCount);
  r = std::min(r, 8);
  int64_t pos[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // The tensor's extents aligned at the end of the first r positions.
  const int count = std::min(tensor->dimensionCount, r);
  for (int k = 0; k < count; ++k) pos[r - count + k] = tensor->extent(tensor->dimensionCount - count + k);
  const DataFormat format = getTensorDescription(tensor)->format;
  // These formats already have channels second, so the first four positions are taken as they are:
  // {2, 3} gives {2, 3, 1, 1}.
  if (format == DataFormat_NCHW || format == DataFormat_NC4HW4) return {pos[0], pos[1], pos[2], pos[3]};
  int64_t n = pos[0], c = pos[1], h = pos[2], w = pos[3];
  // For rank 4 the channel moves from last to second: {1, 224, 200, 3} becomes {1, 3, 224, 200}.
  // Other ranks are overridden below.
  if (format == DataFormat_NHWC) {
    h = pos[1];
    w = pos[2];
    c = pos[3];
  }
  // The leading dimensions are folded into the batch and the last three are kept: {2, 3, 4, 5, 6}
  // becomes {6, 4, 5, 6}. The lower ranks put the last dimension in the channel place, so {7, 8,
  // 9} becomes {1, 9, 7, 8}.
  if (r >= 5) {
    n = 1;
    for (int k = 0; k <= r - 4; ++k) n *= pos[k];
    c = pos[r - 3];
    h = pos[r - 2];
    w = pos[r - 1];
  } else if (r == 1) {
    return {1, pos[0], 1, 1};
  } else if (r == 2) {
    return {1, pos[1], pos[0], 1};
  } else if (r == 3) {
    return {1, pos[2], pos[0], pos[1]};
  }
  return {n, c, h, w};
}

// Negative axes count from the end: -1 on a rank 4 NHWC tensor becomes 3 and then NPU axis 1.
int32_t convertAxisToNpu(const Tensor* tensor, int32_t axis) {
  const int32_t r = tensor->dimensionCount;
  if (axis < 0) axis += r;
  if (axis < 0 || (r > 0 && axis >= r)) return -1;
  if (getTensorDescription(tensor)->format != DataFormat_NHWC) return axis;
  // These tables must agree with the placement in tensorShapeToNpu4D. Rank 3 NHWC extents land in
  // positions 2, 3 and 1, so r3 is {2, 3, 1}; changing one without the other would make an op work
  // along the wrong dimension.
  static const int32_t r2[] = {2, 1}, r3[] = {2, 3, 1}, r4[] = {0, 2, 3, 1};
  switch (r) {
    case 1: return 1;
    case 2: return r2[axis];
    case 3: return r3[axis];
    case 4: return r4[axis];
    default: return axis;
  }
}

OperatorPtr makeConstOperator(const std::string& name, const std::vector<int64_t>& shape, const void* data,
                              size_t bytes, ge::DataType type, bool withFormat) {
  auto op = std::make_shared<ge::Operator>(name, "Const");
  auto tensor = std::make_shared<ge::Tensor>(withFormat ? ge::TensorDesc(ge::Shape(shape), ge::FORMAT_NCHW, type)
                                                        : ge::TensorDesc(ge::Shape(shape), type));
  // The length is in bytes, not elements: four floats need 16.
  tensor->SetData(static_cast<const uint8_t*>(data), bytes);
  op->SetAttr("value", ge::AttrValue::CreateFrom(tensor));
  return op;
}

// Model build, load and run.

std::shared_ptr<hiai::AiModelMngerClient> loadOfflineModel(const void* data, uint32_t size, const std::string& name) {
  auto client = std::make_shared<hiai::AiModelMngerClient>();
  if (client->Init(nullptr) != hiai::AI_SUCCESS) {
    NPU_LOGE("[NPU] Model Manager Init Failed.");
    return nullptr;
  }
  hiai::AiModelBuilder builder(client);
  // The toolkit takes a non-const pointer, hence the cast. Every return before this point leaves
  // no buffer to destroy.
  hiai::MemBuffer* buffer = builder.InputMemBufferCreate(const_cast<void*>(data), size);
  if (buffer == nullptr) {
    NPU_LOGE("[NPU] create MemBuffer failed");
    return nullptr;
  }
  auto description = std::make_shared<hiai::AiModelDescription>(name, 3, 0, 0, 0);
  description->SetModelBuffer(buffer->GetMemBufferData(), buffer->GetMemBufferSize());
  NPU_LOGI("[NPU] loadModel %s \n", description->GetName().c_str());
  std::vector<std::shared_ptr<hiai::AiModelDescription>> list{description};
  // A failed load drops the client but does not return here, so the memory buffer below is
  // destroyed on both paths.
  if (client->Load(list) != hiai::AI_SUCCESS) {
    NPU_LOGE("[NPU] Model Load Failed.");
    client.reset();
  }
  builder.MemBufferDestroy(buffer);
  return client;
}

bool dumpOfflineModel(const void* data, size_t size, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::printf("%s open failed !!!", path.c_str());
    return false;
  }
  // Bytes still buffered count as written only once the file is closed.
  const bool written = (size == 0 || (data != nullptr && std::fwrite(data, 1, size, f) == size));
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::printf("write om file failed !!!");
    return false;
  }
  return true;
}

bool dumpOfflineModel(const domi::ModelBufferData& buffer, const std::string& path) {
  return dumpOfflineModel(buffer.data, buffer.length, path);
}

// Failures are logged rather than returned. Callers see them through mModelClient: while it is
// null, onQueryReady reports false and runModel refuses to run.
void HiAiBackend::buildModel() {
  NPU_LOGI("mInputOps : %lu \n", static_cast<unsigned long>(mInputOps.size()));
  std::vector<ge::Operator> inputs, outputs;
  for (const auto& entry : mInputOps) inputs.push_back(*entry.second.front());
  std::vector<OperatorPtr> netOutputs;
  // In half precision each output operator gets a NetOutput behind it that fixes the type to
  // FLOAT16, matching the tensors createIOTensors makes. Otherwise the operators themselves are
  // the graph's outputs.
  if (mPrecision == 2) {
    for (size_t k = 0; k < mOutputOps.size(); ++k) {
      auto out = std::make_shared<ge::Operator>("netoutput_" + std::to_string(k), "NetOutput");
      out->InputRegister("x");
      out->OutputRegister("y");
      out->SetInput("x", *mOutputOps[k].first);
      const ge::TensorDesc desc(ge::Shape(tensorShapeToNpu4D(mOutputOps[k].second.front())), ge::FORMAT_ND,
                                ge::DT_FLOAT16);
      ge::AttrHolder::SetAttr(*out, "is_output_datatype_set", ge::AttrValue::CreateFrom(true));
      out->UpdateInputDesc("x", desc);
      out->UpdateOutputDesc("y", desc);
      netOutputs.push_back(out);
      outputs.push_back(*out);
    }
  } else {
    for (const auto& entry : mOutputOps) outputs.push_back(*entry.first);
  }
  NPU_LOGI("mOutputOps : %lu \n", static_cast<unsigned long>(outputs.size()));
  // This name must equal the text runModel builds from its model id; onEndExecute passes 0, giving
  // "0".
  const std::string name = "0";
  mModelNames.push_back(name);
  ge::Graph graph("Graph1");
  graph.SetInputs(inputs).SetOutputs(outputs);
  ge::Model model(name, "model_v000011");
  model.SetGraph(graph);
  // Saved before the toolkit builds anything, so savedModel still describes the graph when the
  // build or load fails.
  mSavedModel = ge::Buffer();
  if (model.Save(mSavedModel) != ge::GRAPH_SUCCESS) NPU_LOGE("[NPU] Model save failed \n");
  domi::HiaiIrBuild builder;
  domi::ModelBufferData buffer;
  if (!builder.CreateModelBuff(model, buffer)) NPU_LOGE("[NPU] Create Model Buff failed \n");
  if (!builder.BuildIRModel(model, buffer)) NPU_LOGE("[NPU] IR model build failed  \n");
  mModelClient = loadOfflineModel(buffer.data, buffer.length, name);
  if (mModelClient == nullptr) NPU_LOGE("[NPU] Model Manager Client is null \n");
  // Must follow the load, which reads from this buffer.
  builder.ReleaseModelBuff(buffer);
  createIOTensors(name);
}

// Appends to mInputTensors and mOutputTensors without clearing them; onBeginResize has to have
// done that, or a rebuild would pass Process too many tensors.
int32_t HiAiBackend::createIOTensors(const std::string& name) {
  if (!mModelClient) return -1;
  // The toolkit appends to the lists it is given: start from empty ones.
  mInputDimension.clear();
  mOutputDimension.clear();
  const int32_t status = mModelClient->GetModelIOTensorDim(name, mInputDimension, mOutputDimension);
  if (status != 0) {
    NPU_LOGE("[NPU] Get model IO Tensor failed\xEF\xBC\x9A%d \n", status);
    return -1;
  }
  NPU_LOGI("mInputDimension : %lu , mOutputDimension : %lu \n", static_cast<unsigned long>(mInputDimension.size()),
           static_cast<unsigned long>(mOutputDimension.size()));
  const auto type = mPrecision == 2 ? hiai::HIAI_DATATYPE_FLOAT16 : hiai::HIAI_DATATYPE_FLOAT32;
  for (const auto& dim : mInputDimension) {
    auto t = std::make_shared<hiai::AiTensor>();
    t->Init(&dim, type);
    mInputTensors.push_back(t);
  }
  int j = 0;
  for (const auto& dim : mOutputDimension) {
    auto t = std::make_shared<hiai::AiTensor>();
    NPU_LOGI("%d HiAiTensor output DIM:%u,%u,%u,%u\n", j++, dim.GetNumber(), dim.GetChannel(), dim.GetHeight(),
             dim.GetWidth());
    t->Init(&dim, type);
    mOutputTensors.push_back(t);
  }
  int count = 0;
  for (const auto& entry : mOutputOps)
    for (Tensor* t : entry.second) {
      mGraphOutputTensors.push_back(t);
      const bool nhwc = getTensorDescription(t)->format == DataFormat_NHWC;
      // Dimensions the tensor lacks print as 1, and NHWC extents are reordered, so this line can
      // be compared with the toolkit's N, C, H, W line above.
      auto ext = [&](int k) { return k < t->dimensionCount ? t->extent(k) : 1; };
      NPU_LOGI("%d HNQTensor output DIM:%d,%d,%d,%d\n", count++, ext(0), nhwc ? ext(3) : ext(1),
               nhwc ? ext(1) : ext(2), nhwc ? ext(2) : ext(3));
    }
  return 0;
}

int32_t HiAiBackend::runModel(int32_t modelId) {
  // Without a loaded model nothing can run: report it, call nothing.
  if (!mModelClient) return hiai::AI_NOT_INIT;
  hiai::AiContext context;
  context.AddPara("model_name", std::to_string(modelId));
  // Inputs and outputs are chosen separately, so a caller may replace one side and keep the back
  // end's own tensors for the other.
  auto& inputs = mExternalInputTensors.empty() ? mInputTensors : mExternalInputTensors;
  auto& outputs = mExternalOutputTensors.empty() ? mOutputTensors : mExternalOutputTensors;
  int32_t timedOut = 0;
  return mModelClient->Process(context, inputs, outputs, 1000, timedOut);
}

void HiAiBackend::onEndExecute() {
  // Every op of the session went to the CPU: there is no NPU model to run.
  if (mOutputOps.empty() && mInputOps.empty()) {
    mLastRunResult = NO_ERROR;
    return;
  }
  // This method returns nothing, so the outcome is stored in mLastRunResult, where
  // onQueryExecuteResult picks it up.
  const int32_t status = runModel(0);
  if (status != 0) NPU_LOGE("[NPU] model run failed: %d\n", status);
  // A failed or timed-out run leaves the outputs stale: the session must not
  // report success.
  mLastRunResult = status == 0 ? NO_ERROR : NO_EXECUTION;
}

}  // namespace hnq
