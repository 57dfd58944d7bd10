/*
 * Turns model bytes into an interpreter and hands out the sessions that run it. The load functions
 * converge on loadFromContent, which checks the bytes and hands the InterpreterState to a new
 * ModelInterpreter. Creating a session picks runtimes, schedules the net, offers the runtimes a
 * stored cache, then builds the Session and, when the modes allow, resizes it at once. The state
 * owns model bytes, sessions and cache bytes; its tensor map leads from a tensor given to a caller
 * back to its session, so that a shape change marks the right one. New sessions, resizes and
 * updates to the model need the model bytes, so they are refused once releaseModel has dropped
 * them.
 */
#include "hnq_interpreter/interpreter.h"

#include <android/log.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_geometry/geometry.h"
#include "hnq_model/verify.h"
#include "hnq_shape/shape_rules.h"

namespace hnq {

// The engine's once-only registration: the CPU back end (its executions,
// kernel tables and runtime factory 0), the shape rules, the geometry rules.
// It lives here, above the three libraries it calls.
void registerEngineComponents() {
  registerCPUBackend();
  initShapeRules();
  initGeometryRules();
}

// Everything an interpreter owns. Sessions work on ops that lie inside the model bytes, so the
// destructor empties the session list before this struct, and the bytes with it, is deleted.
struct InterpreterState {
  AlignedStorage<uint8_t> modelBytes;
  // Points into modelBytes and owns nothing: it is valid only while those bytes stay put, and
  // releaseModel sets it to null together with them.
  const ModelGraph* root = nullptr;
  std::vector<std::unique_ptr<Session>> sessions;
  // Filled only when a caller asks for an input or output. A tensor not listed here can still be
  // reshaped, but no session is marked for it.
  std::map<const Tensor*, Session*> tensorMap;
  // Read when a session is created, so a change of mode affects sessions made afterwards.
  SessionModes modes;
  AlignedStorage<uint8_t> cacheBytes;
  std::string cachePath;
  std::mutex mutex;
  // Size of the cache last loaded or written; updateCache writes only a cache larger than this.
  size_t lastCacheSize = 0;
};

namespace {

// Serves both as the size of a block when reading and as the largest single write in
// writeBufferToFile.
constexpr size_t kBlockBytes = 4096;

// The text goes through "%s", so a percent sign in it is printed and not taken as a format.
void logInfo(const char* text) { __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "%s", text); }
void logError(const char* text) { __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s", text); }

// Reads a whole file in 4096-byte aligned blocks.
class ModelFileReader {
 public:
  explicit ModelFileReader(const char* path) : file_(std::fopen(path, "rb")) {}
  // Frees the blocks whether or not joinBlocks ran, since joinBlocks copies from them and leaves
  // them in place.
  ~ModelFileReader() {
    if (file_ != nullptr) std::fclose(file_);
    for (auto& b : blocks_) alignedFree(b.second);
  }
  bool opened() const { return file_ != nullptr; }
  // Needs an opened file. The loop ends at the first block that is not full: 10000 bytes arrive as
  // 4096, 4096 and 1808, while exactly 8192 bytes take a third read that returns 0.
  bool readAll() {
    for (;;) {
      void* block = alignedMalloc(kBlockBytes, 64);
      if (block == nullptr) {
        logInfo("Memory Alloc Failed\n");
        return false;
      }
      const size_t n = std::fread(block, 1, kBlockBytes, file_);
      // Recorded before the length is looked at, so that the destructor also frees a short or
      // empty last block.
      blocks_.emplace_back(n, block);
      total_ += n;
      if (n < kBlockBytes) break;
    }
    // A short read means either end of file or a read error; only the stream's error flag tells
    // them apart.
    return std::ferror(file_) == 0;
  }
  size_t total() const { return total_; }
  // Copies the blocks in reading order into one contiguous buffer, as the model is addressed by
  // offsets from its start. The blocks live on until the reader goes, so for a while the content
  // is held twice.
  bool joinBlocks(AlignedStorage<uint8_t>& target) {
    // The model's byte count is an int32; a larger file cannot be held.
    if (total_ > size_t(INT32_MAX)) return false;
    target.reset(int32_t(total_));
    // An allocation that failed shows as empty storage; a total of zero ends here too, which is
    // why callers report an empty file beforehand.
    if (target.empty()) return false;
    size_t at = 0;
    for (auto& b : blocks_) {
      std::memcpy(target.get() + at, b.second, b.first);
      at += b.first;
    }
    return true;
  }

 private:
  std::FILE* file_;
  std::vector<std::pair<size_t, void*>> blocks_;
  size_t total_ = 0;
};

// Copies the caller's bytes, so the caller may free its buffer as soon as this returns. The
// finished state goes to `accept`, which takes ownership of it.
ModelInterpreter* loadCopy(const void* bytes, size_t size, bool complemented,
                           ModelInterpreter* (*accept)(InterpreterState*)) {
  if (bytes == nullptr || size == 0) {
    logInfo("Buffer is null for create interpreter\n");
    return nullptr;
  }
  std::unique_ptr<InterpreterState> state(new InterpreterState());
  // The storage counts its bytes in an int32, so a larger size would be cut by the cast below.
  if (size > size_t(INT32_MAX)) {
    logError("Memory not enought!\n");
    return nullptr;
  }
  state->modelBytes.reset(int32_t(size));
  if (state->modelBytes.empty()) {
    logError("Memory not enought!\n");
    return nullptr;
  }
  std::memcpy(state->modelBytes.get(), bytes, size);
  // Flips every bit of the copy and leaves the caller's buffer as it was: a stored 0xE3 becomes
  // 0x1C. It has to happen before `accept`, which reads the bytes as a model.
  if (complemented)
    for (size_t i = 0; i < size; ++i) state->modelBytes.get()[i] ^= 0xFF;
  return accept(state.release());
}

}  // namespace

ModelInterpreter* ModelInterpreter::loadFromFile(const char* path) {
  if (path == nullptr) {
    logInfo("NULL file for create interpreter\n");
    return nullptr;
  }
  ModelFileReader reader(path);
  if (!reader.opened()) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Create interpreter failed, open %s error\n", path);
    return nullptr;
  }
  // Not reached for a file that failed to open: the reader would then pass a null stream to fread.
  if (!reader.readAll()) {
    logInfo("Read file error\n");
    return nullptr;
  }
  if (reader.total() == 0) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Create interpreter failed, %s is empty\n", path);
    return nullptr;
  }
  std::unique_ptr<InterpreterState> state(new InterpreterState());
  if (!reader.joinBlocks(state->modelBytes)) {
    logInfo("Memory Alloc Failed\n");
    return nullptr;
  }
  return loadFromContent(state.release());
}

ModelInterpreter* ModelInterpreter::loadFromBuffer(const void* bytes, size_t size) {
  return loadCopy(bytes, size, false, &ModelInterpreter::loadFromContent);
}

ModelInterpreter* ModelInterpreter::loadFromComplementedBuffer(const void* bytes, size_t size) {
  return loadCopy(bytes, size, true, &ModelInterpreter::loadFromContent);
}

// Takes ownership of `raw` at once, so each refusal below frees the state and its model bytes.
// Only a model that passes every check reaches the constructor.
ModelInterpreter* ModelInterpreter::loadFromContent(InterpreterState* raw) {
  std::unique_ptr<InterpreterState> state(raw);
  const uint8_t* bytes = state->modelBytes.get();
  const size_t length = size_t(state->modelBytes.count());
  // Must come before GetRoot, which merely turns the offset at the start of the buffer into a
  // pointer and checks nothing.
  if (!verifyModelGraph(bytes, length)) {
    logInfo("Invalidate buffer to create interpreter\n");
    return nullptr;
  }
  const ModelGraph* root = flatbuffers::GetRoot<ModelGraph>(bytes);
  if (root->oplist() == nullptr) {
    logError("Model has no oplist\n");
    return nullptr;
  }
  for (uint32_t i = 0; i < root->oplist()->size(); ++i) {
    // An op without an output list is refused here, with its position in the log.
    if (root->oplist()->Get(i)->outputIndexes() == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Model, the %d op is empty\n", int(i));
      return nullptr;
    }
  }
  // Indexes, constant sizes and copy regions from the file are checked once
  // here, so that nothing later reads a table or a buffer with an unchecked
  // value from the model.
  if (!validateModelGraph(*root)) return nullptr;
  state->root = root;
  return new ModelInterpreter(state.release());
}

// The inner block ends the lock before the state is deleted, because the mutex is a member of that
// state. Sessions go one by one from the newest to the oldest.
ModelInterpreter::~ModelInterpreter() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    while (!state_->sessions.empty()) state_->sessions.pop_back();
    state_->tensorMap.clear();
  }
  delete state_;
}

// Makes one runtime per resolved device type. The first config of a type decides: two CPU configs
// with 4 and 2 threads share a runtime made with 4, and the second one's tuning is not looked at.
// A type whose runtime cannot be made is logged and left out, so the result may hold fewer types
// than were asked for.
RuntimeSet ModelInterpreter::createRuntimes(const std::vector<SessionConfig>& configs) {
  RuntimeSet set;
  for (const SessionConfig& config : configs) {
    const ForwardType type = resolveForwardType(config);
    if (set.runtimes.count(type) != 0) continue;
    RuntimeRequest request;
    request.forwardType = type;
    request.threadCount = config.threadCount;
    if (config.forwardType == FORWARD_AUTO && (type == 1 || type == 3)) request.threadCount = 16;
    request.tuning = config.tuning;
    request.mode = 0;
    std::shared_ptr<Runtime> runtime(createRuntime(request));
    if (runtime != nullptr)
      set.runtimes[type] = runtime;
    else
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't create Runtime: %s\n", forwardTypeName(type));
  }
  // The default runtime is the requested CPU runtime if there is one, otherwise an extra
  // one-thread CPU runtime that is kept out of the `runtimes` map.
  auto cpu = set.runtimes.find(FORWARD_CPU);
  if (cpu != set.runtimes.end()) {
    set.defaultRuntime = cpu->second;
  } else {
    RuntimeRequest request;
    request.forwardType = FORWARD_CPU;
    request.threadCount = 1;
    set.defaultRuntime.reset(createRuntime(request));
  }
  return set;
}

Session* ModelInterpreter::createSession(const SessionConfig& config) {
  return createSessionForConfigs(std::vector<SessionConfig>{config});
}

Session* ModelInterpreter::createSessionForConfigs(const std::vector<SessionConfig>& configs) {
  RuntimeSet runtimes = createRuntimes(configs);
  // The map is tested and not the default runtime: the CPU fallback alone does not count as a
  // device the caller asked for.
  if (runtimes.runtimes.empty()) {
    logError("Runtime not valid for create session\n");
    return nullptr;
  }
  return createSessionWithRuntimes(configs, runtimes);
}

Session* ModelInterpreter::createSessionOnRuntimes(const SessionConfig& config, const RuntimeSet& runtimes) {
  return createSessionWithRuntimes(std::vector<SessionConfig>{config}, runtimes);
}

// The other create functions end here. The session stays owned by the interpreter; the returned
// pointer is good until dropSession or the interpreter's end.
Session* ModelInterpreter::createSessionWithRuntimes(const std::vector<SessionConfig>& configs,
                                                     const RuntimeSet& runtimes) {
  if (state_->modelBytes.empty()) {
    logError("The model buffer has been released. Can't create session\n");
    return nullptr;
  }
  if (runtimes.runtimes.empty()) {
    logError("Runtime not valid for create session\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  SchedulePlan plan;
  if (!scheduleNet(plan, state_->root, configs, runtimes)) return nullptr;
  bool cacheAccepted = false;
  // The cache is offered before the Session is built. The first runtime to accept it ends the
  // search; one that refuses is given null, so that it does not go on with a buffer it turned
  // down.
  if (!state_->cacheBytes.empty()) {
    for (auto& r : runtimes.runtimes) {
      if (r.second->onSetCache(state_->cacheBytes.get(), size_t(state_->cacheBytes.count()))) {
        cacheAccepted = true;
        state_->lastCacheSize = size_t(state_->cacheBytes.count());
        break;
      }
      r.second->onSetCache(nullptr, 0);
    }
  }
  // Copied out now because the plan is moved into the session on the next line.
  const bool shapesKnown = plan.shapesKnown;
  std::unique_ptr<Session> session(new Session(std::move(plan), state_->modes, runtimes));
  if (!session->valid()) {
    logInfo("Invalide Session!!\n");
    return nullptr;
  }
  // Sizing at creation needs known input shapes, inputs owned by the session and the matching
  // resize mode. In other cases the session is still marked as needing a resize, and the caller
  // has to call resizeSession.
  if (shapesKnown && state_->modes.words[1] == SESSION_INPUTS_OWNED &&
      state_->modes.words[4] == SESSION_RESIZE_AT_CREATE)
    session->resize(state_->root->usage() == 2);
  // Writes a first cache file when no runtime took the stored one. With deferred preparation
  // nothing is written here; updateCache can do it later.
  if (!cacheAccepted && !state_->cachePath.empty() && state_->modes.words[3] == SESSION_PREPARE_INLINE) {
    auto cache = session->getCache();
    if (cache.first != nullptr && cache.second > 0) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Write cache to %s, size = %zu\n",
                          state_->cachePath.c_str(), cache.second);
      writeCache(cache.first, cache.second);
      state_->lastCacheSize = cache.second;
    }
  }
  session->setCache(nullptr, 0);
  // The list holds pointers to sessions, so its growth never moves a Session that a caller already
  // has.
  state_->sessions.push_back(std::move(session));
  return state_->sessions.back().get();
}

// Returns false for a session this interpreter does not hold, null included.
bool ModelInterpreter::dropSession(Session* session) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The map entries go before the session does: a later setTensorShape on an old key would
  // otherwise mark a deleted session.
  for (auto it = state_->tensorMap.begin(); it != state_->tensorMap.end();) {
    if (it->second == session)
      it = state_->tensorMap.erase(it);
    else
      ++it;
  }
  for (auto it = state_->sessions.begin(); it != state_->sessions.end(); ++it) {
    if (it->get() == session) {
      state_->sessions.erase(it);
      return true;
    }
  }
  return false;
}

Tensor* ModelInterpreter::sessionInput(Session* session, const char* name) {
  if (session == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  Tensor* t = session->getInput(name);
  // Asking again for the same tensor is harmless, as emplace keeps an entry that is already there.
  if (t != nullptr) state_->tensorMap.emplace(t, session);
  return t;
}

Tensor* ModelInterpreter::sessionOutput(Session* session, const char* name) {
  if (session == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  Tensor* t = session->getOutput(name);
  if (t != nullptr) state_->tensorMap.emplace(t, session);
  return t;
}

namespace {
const std::map<std::string, Tensor*>& noTensors() {
  // Allocated once and never deleted, so the reference remains valid even while other static
  // objects are being destroyed.
  static const std::map<std::string, Tensor*>* empty = new std::map<std::string, Tensor*>();
  return *empty;
}
}  // namespace

// The result refers to the session's own map and not to a copy, so it must not be used after
// dropSession.
const std::map<std::string, Tensor*>& ModelInterpreter::sessionInputs(Session* session) {
  if (session == nullptr) return noTensors();
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& e : session->inputs()) state_->tensorMap.emplace(e.second, session);
  return session->inputs();
}

const std::map<std::string, Tensor*>& ModelInterpreter::sessionOutputs(Session* session) {
  if (session == nullptr) return noTensors();
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& e : session->outputs()) state_->tensorMap.emplace(e.second, session);
  return session->outputs();
}

// Changes extents only; storage and strides follow at the next resize. An unchanged shape returns
// early, so setting {1, 3, 224, 224} twice costs one resize.
void ModelInterpreter::setTensorShape(Tensor* tensor, const std::vector<int>& extents) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Extents beyond kMaxTensorDimensions are cut off. Such a list never counts as the same shape,
  // because its full length is compared as well.
  const int n = int(std::min<size_t>(extents.size(), kMaxTensorDimensions));
  bool same = tensor->dimensionCount == n && extents.size() == size_t(n);
  for (int i = 0; same && i < n; ++i) same = tensor->dims[i].extent == extents[size_t(i)];
  if (same) return;
  tensor->dimensionCount = n;
  for (int i = 0; i < n; ++i) tensor->dims[i].extent = extents[size_t(i)];
  auto found = state_->tensorMap.find(tensor);
  if (found != state_->tensorMap.end()) found->second->markNeedsResize();
}

// Takes the extents in one fixed order and places them by the tensor's layout: (1, 3, 224, 320) is
// stored as {1, 224, 320, 3} for NHWC and as {1, 3, 224, 320} otherwise.
void ModelInterpreter::setTensorShape4(Tensor* tensor, int batch, int channel, int height, int width) {
  if (dimensionTypeOf(tensor) == DIMENSION_NHWC)
    setTensorShape(tensor, {batch, height, width, channel});
  else
    setTensorShape(tensor, {batch, channel, height, width});
}

void ModelInterpreter::resizeSession(Session* session) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->modelBytes.empty()) {
    logError("The model buffer has been released. Can't resize session\n");
    return;
  }
  session->resize(false);
}

// Runs without taking the state's mutex, so a long run does not hold up calls on other sessions.
// The caller must not resize or drop this session meanwhile.
ErrorCode ModelInterpreter::runSession(Session* session) const { return session->run(); }

ErrorCode ModelInterpreter::runSessionWithObservers(
    Session* session, const std::function<bool(const std::vector<Tensor*>&, const std::string&)>& before,
    const std::function<bool(const std::vector<Tensor*>&, const std::string&)>& after, bool) const {
  // Adapts observers that want only the op's name. The lambdas capture by reference, which holds
  // because the run ends before this function returns.
  return session->runWithCallback(
      [&](const std::vector<Tensor*>& t, const OpInfo* info) { return before(t, info->name()); },
      [&](const std::vector<Tensor*>& t, const OpInfo* info) { return after(t, info->name()); });
}

ErrorCode ModelInterpreter::runSessionWithInfoObservers(Session* session, const StepCallback& before,
                                                        const StepCallback& after, bool) const {
  return session->runWithCallback(before, after);
}

Backend* ModelInterpreter::backendOfTensor(const Session* session, const Tensor* tensor) const {
  return session->backendOfTensor(tensor);
}

void ModelInterpreter::releaseModel() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A background preparation still reads ops inside the model bytes, so it has to finish before
  // those bytes are freed.
  for (auto& s : state_->sessions) s->waitPendingTasks();
  // A model whose usage is 2 keeps its bytes. The emptiness test comes first, because after an
  // earlier release `root` is null and must not be read.
  if (!state_->modelBytes.empty() && state_->root->usage() != 2) {
    state_->modelBytes.reset(0);
    state_->root = nullptr;
  }
  state_->cacheBytes.reset(0);
}

ErrorCode ModelInterpreter::updateSessionToModel(Session* session) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->modelBytes.empty()) {
    logError("Can't updateSessionToModel because you called releaseModel before\n");
    return MODEL_RELEASED;
  }
  return session->updateToModel(state_->root);
}

// The text lies inside the model bytes, so the pointer ends with them; after a release the result
// is an empty string.
const char* ModelInterpreter::modelTag() const {
  if (state_->root == nullptr || state_->root->modelTag() == nullptr) return "";
  return state_->root->modelTag()->c_str();
}

std::pair<const void*, size_t> ModelInterpreter::modelBuffer() const {
  return {state_->modelBytes.get(), state_->modelBytes.empty() ? 0 : size_t(state_->modelBytes.count())};
}

bool ModelInterpreter::sessionInfo(const Session* session, int code, void* out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (session == nullptr || out == nullptr) return false;
  return const_cast<Session*>(session)->info(code, out);
}

// Each pair of values shares one word, so setting one replaces its opposite and leaves the other
// words alone. Unknown values are ignored.
void ModelInterpreter::setSessionMode(int value) {
  int32_t* w = state_->modes.words;
  switch (value) {
    case SESSION_OP_INFO: case SESSION_NO_OP_INFO: w[0] = value; break;
    case SESSION_INPUTS_OWNED: case SESSION_INPUTS_EXTERNAL: w[1] = value; break;
    case SESSION_OUTPUTS_POOLED: case SESSION_OUTPUTS_STATIC: w[2] = value; break;
    case SESSION_PREPARE_INLINE: case SESSION_PREPARE_DEFERRED: w[3] = value; break;
    case SESSION_RESIZE_AT_CREATE: case SESSION_RESIZE_ON_DEMAND: w[4] = value; break;
    default: break;
  }
}

void ModelInterpreter::setSessionValue(int, int value) { state_->modes.words[5] = value; }

void ModelInterpreter::attachCacheFile(const char* path) {
  if (path == nullptr || state_->modelBytes.empty()) {
    logError("Empty cacheFile or the interpreter invalid\n");
    return;
  }
  // Stored before the file is read: if the file does not exist yet, the path remains and a later
  // session creation or updateCache can write to it.
  state_->cachePath = path;
  ModelFileReader reader(path);
  if (!reader.opened() || !reader.readAll() || reader.total() == 0) {
    logError("Load Cache file error.\n");
    return;
  }
  if (!reader.joinBlocks(state_->cacheBytes)) logError("Alloc memory for Cache error.\n");
}

void ModelInterpreter::updateCache(Session* session) {
  auto cache = session->getCache();
  // Rewrites the file only when the cache has grown: after loading 1000 bytes, a cache of 1000 is
  // left alone and one of 1500 is written.
  if (cache.first != nullptr && cache.second > state_->lastCacheSize) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Update cache to %s, from size:%zu -> size:%zu\n",
                        state_->cachePath.c_str(), state_->lastCacheSize, cache.second);
    writeCache(cache.first, cache.second);
    state_->lastCacheSize = cache.second;
  }
  session->setCache(nullptr, 0);
}

bool ModelInterpreter::writeCache(const void* bytes, size_t size) {
  if (!writeBufferToFile(state_->cachePath.c_str(), bytes, size)) {
    logError("Write Cache File error!\n");
    return false;
  }
  return true;
}

bool writeBufferToFile(const char* path, const void* bytes, size_t size) {
  // Opening with "wb" empties an existing file at once, so a failure further on leaves a partial
  // file and not the old content.
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Open %s error\n", path);
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t at = 0; at < size;) {
    // The last piece is whatever remains: 10000 bytes go out as 4096, 4096 and 1808. A size of 0
    // skips the loop and leaves an empty file.
    const size_t n = std::min(kBlockBytes, size - at);
    if (std::fwrite(p + at, 1, n, f) != n) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Write %s error\n", path);
      std::fclose(f);
      return false;
    }
    at += n;
  }
  // The last block may still sit in the stream's buffer: a full disk shows
  // only when it is written out at the close.
  if (std::fclose(f) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Write %s error\n", path);
    return false;
  }
  return true;
}

}  // namespace hnq
