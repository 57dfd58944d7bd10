/*
 * Runs the CPU side of the engine: a runtime owns the thread slot and the static memory pool, and
 * the back ends it creates allocate tensors, copy between layouts and types, and choose an
 * execution for each op. Every back end shares its runtime's static pool and nests a dynamic pool
 * of its own inside it. onCreateExecution decides whether an op computes in int8 (6) or float (1),
 * records that on the outputs, and wraps the execution in a cast when inputs arrive in the other
 * type. registerCPUBackend has to run first, as it fills the factory registry and the kernel table
 * that the rest reads.
 */
#include <algorithm>

#include "hnq_cpu/cpu_backend.h"

#include <android/log.h>

#include <memory>
#include <mutex>

#include "hnq_core/utils.h"
#include "hnq_cpu/cast.h"
#include "hnq_cpu/tensor_converter.h"
#include "hnq_cpu/thread_pool.h"
#include "hnq_model/names.h"

namespace hnq {

// A tensor without quantization info counts as 1, the float type, whatever its quantDataType field
// holds.
int getQuantizedDataType(const Tensor* tensor) {
  const TensorDescription* d = getTensorDescription(tensor);
  return d->quant ? d->quantDataType : 1;
}

// ---- runtime ----

CPUBackendRuntime::CPUBackendRuntime(const RuntimeRequest& request) {
  staticAllocator = std::make_shared<ChunkAllocator>(makeHostRawAllocator(), 64);
  int threads = request.threadCount;
  if (threads < 2) threads = 1;
  if (threads > 32) threads = 32;
  if (request.tuning != nullptr) {
    algorithmMode = request.tuning->algorithmMode;
    powerMode = request.tuning->powerMode;
    precisionMode = request.tuning->precisionMode;
  }
  // The pool may settle on another number than requested, so its answer is kept and decides
  // whether a task slot is needed.
  threadCount = CPUThreadPool::ensureCreated(threads);
  if (threadCount < 2) {
    taskSlot = -1;
  } else {
    taskSlot = CPUThreadPool::acquireTaskSlot();
    // Power mode 1 keeps the pool active for the runtime's whole life, and the destructor undoes
    // it. In other modes onBeginExecute and onEndExecute switch it around each run, so the two
    // tests must stay exact opposites.
    if (taskSlot >= 0 && powerMode == 1) CPUThreadPool::activate();
  }
}

CPUBackendRuntime::~CPUBackendRuntime() {
  if (taskSlot >= 0 && powerMode == 1) CPUThreadPool::deactivate();
  CPUThreadPool::releaseTaskSlot(taskSlot);
}

// Tuning given here overrides the precision mode the runtime was created with. The back end keeps
// a pointer to this runtime, which must therefore outlive it.
Backend* CPUBackendRuntime::onCreateBackend(const BackendTuning* tuning) const {
  return new CPUBackend(this, tuning != nullptr ? tuning->precisionMode : precisionMode, 0);
}

void CPUBackendRuntime::onReleaseUnused(int level) { staticAllocator->purge(false); }

float CPUBackendRuntime::onGetMemoryMB() {
  return float(double(uint64_t(staticAllocator->totalBytes())) / 1048576.0);
}

int CPUBackendRuntime::onQueryStatus(int which) {
  const CoreKernelTable* t = getCoreKernelTable();
  if (which == 0) return t != nullptr ? t->capabilityFlag0 : 0;
  if (which == 1) return t != nullptr ? t->capabilityFlag1 : 0;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "unsupported interface");
  return 0;
}

Runtime* CPUBackendRuntimeFactory::onCreate(const RuntimeRequest& request) const {
  return new CPUBackendRuntime(request);
}

// Accepts every request, but resets its mode to 0 in place, so the caller sees the change.
bool CPUBackendRuntimeFactory::onValidate(RuntimeRequest& request) const {
  request.mode = 0;
  return true;
}

// ---- back end ----

CPUBackend::CPUBackend(const CPUBackendRuntime* runtime, int32_t precisionMode, ForwardType type)
    : Backend(type),
      coreTable_(getCoreKernelTable()),
      int8Table_(getInt8KernelTable()),
      staticAllocator_(runtime->staticAllocator),
      runtime_(runtime),
      precisionMode_(precisionMode) {
  dynamicAllocator_ =
      std::make_shared<ChunkAllocator>(makeNestedRawAllocator(staticAllocator_.get()), 64);
}

CPUBackend::~CPUBackend() {
  // Cast copies hold memory from the dynamic pool, so the caches are emptied while that pool still
  // exists.
  convertedTensorCache.clear();
  castCache.clear();
  // The dynamic pool hands its blocks back to the static pool: it goes first.
  dynamicAllocator_.reset();
  staticAllocator_.reset();
}

void CPUBackend::onBeginExecute() {
  if (runtime_->taskSlot >= 0 && runtime_->powerMode != 1) CPUThreadPool::activate();
}

void CPUBackend::onEndExecute() {
  if (runtime_->taskSlot >= 0 && runtime_->powerMode != 1) CPUThreadPool::deactivate();
}

// Returns the element count, or the byte count when withBytes is set. A float NC4HW4 tensor of 1 x
// 3 x 224 x 224 counts 4 channels, giving 200704 elements and 802816 bytes.
int CPUBackend::tensorSize(const Tensor* tensor, bool withBytes) const {
  int64_t n = 1;
  const TensorDescription* d = getTensorDescription(tensor);
  for (int i = 0; i < tensor->dimensionCount; ++i) {
    int64_t e = tensor->dims[i].extent;
    if (i == 1 && d->format == DataFormat_NC4HW4) e = (e + 3) / 4 * 4;
    // Held at 2^40 before the product could leave int64 (hostile extents); a
    // negative extent makes the size negative, which is refused below.
    const int64_t cap = int64_t(1) << 40;
    if (e < 0) {
      n = -1;
      break;
    }
    // Testing n against cap / e before multiplying keeps the product itself from overflowing. A
    // zero extent skips that division and makes the size 0.
    n = e > 0 && n > cap / e ? cap : std::min<int64_t>(n * e, cap);
  }
  if (withBytes && n > 0) {
    if (d->quant) {
      // For quantized tensors the current compute type sets the width, not tensor->type: 4 bytes
      // as float, otherwise 1.
      n *= d->quantDataType == 1 ? 4 : 1;
    } else {
      n *= tensor->type.bytes();
    }
  }
  // Sizes that do not fit the int the pools take are reported as 0 (refused
  // by allocBuffer) rather than wrapped.
  return n > INT32_MAX || n < 0 ? 0 : int(n);
}

int CPUBackend::elementBytes(const Tensor* tensor) const {
  return CPUTensorConver::elementBytes(tensor, coreTable_);
}

// Returns the step per part and the number of parts, with steps rounded up to whole channel packs.
// For 20 items, 4 threads and a pack of 4, the step goes from 5 to 8 and 3 parts result, the last
// holding 4. A count below the thread number gives a step of 0 and one part.
std::pair<int, int> CPUBackend::splitForThreads(int count) const {
  const int pack = coreTable_->channelPack;
  int S = count / threadNumber();
  S = (S + pack - 1) / pack * pack;
  if (S < 1) return {S, 1};
  return {S, (count + S - 1) / S};
}

BufferHandle* CPUBackend::allocBuffer(int size, const Tensor* tensor, StorageKind kind) {
  TensorDescription* d = getTensorDescription(tensor);
  // Only a handle a CPU back end gave out can be read as a CPU handle.
  const bool cpuHandle = d->backend == nullptr || d->backend->forwardType() == 0;
  if (d->bufferHandle != nullptr && cpuHandle) {
    auto* held = static_cast<CPUBufferHandle*>(d->bufferHandle);
    // A large enough buffer is handed back as the same handle, before the size check and without
    // touching host, so a repeated request does not allocate again.
    if (held->size() >= size) return held;
  }
  if (size <= 0) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Acquire buffer size = %d\n", size);
    return nullptr;
  }
  ChunkAllocator* allocator;
  bool separate = false;
  switch (kind) {
    case STORAGE_STATIC: allocator = staticAllocator_.get(); break;
    case STORAGE_DYNAMIC: allocator = dynamicAllocator_.get(); break;
    case STORAGE_DYNAMIC_OWN:
      allocator = dynamicAllocator_.get();
      separate = true;
      break;
    default:
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Alloc buffer error for cpu backend\n");
      return nullptr;
  }
  ChunkRef chunk = allocator->acquireChunk(size, separate, 0);
  if (chunk.isNull()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Alloc buffer error for cpu backend\n");
    return nullptr;
  }
  // The tensor is const in the interface, yet its host pointer is set here. The handle remembers
  // which pool the chunk came from.
  const_cast<Tensor*>(tensor)->host = chunk.address();
  return new CPUBufferHandle(allocator, chunk, size);
}

BufferHandle* CPUBackend::onAcquireBuffer(const Tensor* tensor, StorageKind kind) {
  if (tensor == nullptr) return nullptr;
  return allocBuffer(tensorSize(tensor, true), tensor, kind);
}

bool CPUBackend::onReleaseAllBuffers() {
  // The caches go before the purge because their tensors point into the dynamic pool.
  convertedTensorCache.clear();
  castCache.clear();
  dynamicAllocator_->purge(true);
  return true;
}

// Works in up to two steps: a cast into a temporary that has the source's layout and the
// destination's type, then a layout conversion into the destination. When both sides share a
// compute type the cast is skipped and the element types must already match. A missing host
// pointer on either side makes it a silent no-op.
void CPUBackend::onCopyBuffer(const Tensor* src, const Tensor* dst) const {
  if (src->host == nullptr || dst->host == nullptr) return;
  const int qs = getQuantizedDataType(src), qd = getQuantizedDataType(dst);
  std::unique_ptr<Tensor> temporary;
  const Tensor* source = src;
  if (qs == qd) {
    if (src->type != dst->type) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Input type not match session's tensor\n");
      return;
    }
  } else {
    const DataFormat f = getTensorDescription(src)->format;
    const DimensionType dimType = f == DataFormat_NHWC     ? DIMENSION_NHWC
                                  : f == DataFormat_NC4HW4 ? DIMENSION_NC4HW4
                                                           : DIMENSION_NCHW;
    temporary.reset(Tensor::createUnallocated(src->shape(), dst->type, dimType));
    const TensorDescription* dd = getTensorDescription(dst);
    if (dd->quant && dd->quantDataType != 1) applyDataType(temporary.get(), dd->quantDataType);
    const int bytes = tensorSize(temporary.get(), false) * temporary->type.bytes();
    getTensorDescription(temporary.get())->memoryKind = MEMORY_HOST_OWNED;
    // At least one byte is requested, so that a null result means failure and not an empty tensor.
    temporary->host = static_cast<uint8_t*>(alignedMalloc(size_t(bytes > 0 ? bytes : 1), 64));
    const TensorDescription* sd = getTensorDescription(src);
    // Direction 0 goes from int8 to float, 1 from float to int8.
    const int direction = sd->quant && sd->quantDataType == 6 ? 0 : 1;
    if (temporary->host == nullptr ||
        CPUCast::castWithQuantInfo(src, temporary.get(), this, direction) != 0) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error in CPUBackend::onCopyBuffer:cast\n");
    }
    if (temporary->host == nullptr) return;
    source = temporary.get();
  }
  if (CPUTensorConver::convert(source, dst, nullptr, 0, 1) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error in CPUBackend::onCopyBuffer:convert\n");
  }
}

bool copyHostTensorData(const Tensor* src, const Tensor* dst) {
  if (src == nullptr || dst == nullptr || src->host == nullptr || dst->host == nullptr) return false;
  if (CPUTensorConver::convert(src, dst, nullptr, 0, 1) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error in CPUBackend::onCopyBuffer\n");
  }
  return true;
}

namespace {

// Decides whether an op can compute in int8. It takes exactly one output, which must be quantized,
// and an op type listed below; apart from Raster, all inputs must be quantized too.
bool int8Eligible(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                  const ModelOp* op, int type) {
  if (outputs.size() != 1 || !getTensorDescription(outputs[0])->quant) return false;
  const auto& outQuant = getTensorDescription(outputs[0])->quant;
  switch (type) {
    case OpType_Convolution:
    case OpType_ConvolutionDepthwise: {
      const ConvParams* conv = op->paramsAsConvParams();
      // A convolution that carries its weights in its parameters stays in float; only one without
      // them can switch.
      if (conv != nullptr && conv->weight() != nullptr) return false;
      break;
    }
    case OpType_ReLU: {
      // Input and output must share the same quantization object, not merely equal values, as no
      // rescaling takes place between them.
      if (inputs.empty() || getTensorDescription(inputs[0])->quant != outQuant) return false;
      const ReluParams* relu = op->paramsAsReluParams();
      if (relu != nullptr && relu->slope() != 0.0f) return false;
      break;
    }
    case OpType_Raster: {
      if (inputs.empty()) return false;
      for (const RasterSlice& s : getTensorDescription(inputs[0])->regions) {
        if (s.origin == nullptr || getTensorDescription(s.origin)->quant != outQuant) return false;
      }
      break;
    }
    case OpType_ConvInt8:
    case OpType_DepthwiseConvInt8:
      break;
    default:
      return false;
  }
  if (type == OpType_Raster) {
    // A Raster input only describes regions, so the origin tensors are tested instead, and each
    // must currently be int8. The loop above has already ruled out null origins.
    for (const RasterSlice& s : getTensorDescription(inputs[0])->regions) {
      if (getQuantizedDataType(s.origin) == 1) return false;
    }
    return true;
  }
  for (const Tensor* t : inputs) {
    if (!getTensorDescription(t)->quant) return false;
  }
  return true;
}

}  // namespace

Execution* CPUBackend::onCreateExecution(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs, const ModelOp* op) {
  int type = op->type();
  if (type == OpType_BatchNorm) return nullptr;
  const bool int8 = int8Eligible(inputs, outputs, op, type);
  int computeType = 1;
  if (int8) {
    // The type is swapped only for the factory lookup; the op itself keeps its own type.
    if (type == OpType_Convolution) type = OpType_ConvInt8;
    if (type == OpType_ConvolutionDepthwise) type = OpType_DepthwiseConvInt8;
    getTensorDescription(outputs[0])->quantDataType = 6;
    computeType = 6;
  }
  const ExecutionFactory* factory = findCPUExecutionFactory(type);
  if (factory == nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Don't support type [%s], %s\n",
                        opTypeName(type), op->name() != nullptr ? op->name()->c_str() : "");
    return nullptr;
  }
  bool needsCast = false;
  if (type == OpType_Raster) {
    if (!inputs.empty()) {
      // The Raster input takes over the output's quantization info, while the type comparison
      // below looks at the region origins.
      if (!outputs.empty()) getTensorDescription(inputs[0])->quant = getTensorDescription(outputs[0])->quant;
      for (const RasterSlice& s : getTensorDescription(inputs[0])->regions) {
        if (s.origin != nullptr && getQuantizedDataType(s.origin) != computeType) needsCast = true;
      }
    }
  } else {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Tensor* t = inputs[i];
      // Inputs read only for their shape, and int32 inputs, never force a cast.
      if (opNeedsInputContent(type, int(i)) && t->type != kInt32 &&
          getQuantizedDataType(t) != computeType) {
        needsCast = true;
      }
    }
  }
  Execution* execution;
  if (needsCast) {
    execution = new InputCastExecution(factory, op, this, inputs, outputs, computeType);
  } else {
    execution = factory->onCreate(inputs, outputs, op, this);
  }
  for (Tensor* t : outputs) {
    // Recording the compute type on the outputs lets the ops that consume them detect a mismatch
    // and cast in turn.
    if (getTensorDescription(t)->quant) getTensorDescription(t)->quantDataType = computeType;
  }
  return execution;
}

void registerCPUBackend() {
  static std::once_flag once;
  // The execution factories and the kernel table are ready before the runtime factory is
  // published, since a back end fetches the table in its constructor. The factory object is never
  // freed.
  std::call_once(once, [] {
    registerCPUExecutionFactories();
    initCoreKernelTable();
    static CPUBackendRuntimeFactory* factory = new CPUBackendRuntimeFactory;
    registerRuntimeFactory(0, factory, false);
  });
}

}  // namespace hnq
