// Runtime bundles: the runtimes, session mode words and cache file a module
// creates its sessions with.
#include <android/log.h>

#include "hnq_core/utils.h"
#include "hnq_express/executor.h"
#include "hnq_interpreter/interpreter.h"
#include "file_bytes.h"

namespace hnq::express {

// Finds or creates the runtime that a session config asks for and keeps it in a bundle with a
// default runtime, mode words and a cache file. Of a list only the first config is used, and an
// empty list gives null. Runtimes live in the current executor's table, so bundles with the same
// type and thread count share one. setCacheFile loads stored bytes into the primary runtime and
// notes their size; updateCacheFile later writes the runtime's cache back if it has grown beyond
// that.
RuntimeBundle* RuntimeBundle::create(const std::vector<SessionConfig>& configs) {
  if (configs.empty()) return nullptr;
  return create(configs[0]);
}

RuntimeBundle* RuntimeBundle::create(const SessionConfig& config) {
  std::unique_ptr<RuntimeBundle> bundle(new RuntimeBundle());
  std::shared_ptr<GraphExecutor> executor = ExecutorStack::current();
  RuntimeRequest request;
  request.forwardType = resolveForwardType(config);
  request.threadCount = config.threadCount;
  request.tuning = config.tuning;
  request.mode = 0;
  // This must come before the key is built, as the count is part of it. Auto resolved to type 3
  // with 4 threads gives the key (3, 16), while an explicit type 3 keeps (3, 4).
  if (config.forwardType == FORWARD_AUTO && (request.forwardType == 1 || request.forwardType == 3))
    request.threadCount = 16;
  const GraphExecutor::Key key(request.forwardType, request.threadCount);
  auto& runtimes = executor->runtimes();
  if (runtimes.find(key) == runtimes.end()) {
    const RuntimeFactory* factory = findRuntimeFactory(request.forwardType);
    if (factory == nullptr) return nullptr;
    std::shared_ptr<Runtime> runtime(factory->onCreate(request));
    if (runtime == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't create Runtime: %s\n",
                          forwardTypeName(request.forwardType));
      return nullptr;
    }
    runtimes[key] = runtime;
  }
  // The executor's constructor adds an entry for (0, 1), so this lookup finds it.
  bundle->runtimeSet_.defaultRuntime = runtimes[GraphExecutor::Key(0, 1)];
  bundle->runtimeSet_.runtimes[request.forwardType] = runtimes[key];
  bundle->primaryRuntime_ = runtimes[key];
  // Ownership passes to the caller here; on the earlier returns the unique_ptr deletes the bundle.
  return bundle.release();
}

RuntimeBundle::~RuntimeBundle() {
  settings_.reset();
  cacheFile_.reset();
  primaryRuntime_.reset();
  runtimeSet_.defaultRuntime.reset();
  runtimeSet_.runtimes.clear();
}

// The modes form pairs, each with its own word: setting 1 replaces 0 but leaves a 2 or 3 in place.
// Unknown values change nothing.
void RuntimeBundle::setMode(int mode) {
  switch (mode) {
    case 0: case 1: settings_->words[0] = mode; break;
    case 2: case 3: settings_->words[1] = mode; break;
    case 4: case 5: settings_->words[2] = mode; break;
    case 8: case 9: settings_->words[3] = mode; break;
    case 6: case 7: settings_->words[4] = mode; break;
    default: break;
  }
}

void RuntimeBundle::setHint(int /*hint*/, int value) { settings_->words[5] = value; }

bool RuntimeBundle::memoryInfo(int code, float* out) const {
  if (code != 0 || out == nullptr) return false;
  float total = runtimeSet_.defaultRuntime != nullptr ? runtimeSet_.defaultRuntime->onGetMemoryMB() : 0.0f;
  // The default runtime is skipped when it is also listed here, so that its memory is not counted
  // twice.
  for (const auto& entry : runtimeSet_.runtimes)
    if (entry.second != nullptr && entry.second != runtimeSet_.defaultRuntime) total += entry.second->onGetMemoryMB();
  *out = total;
  return true;
}

void RuntimeBundle::setCacheFile(const std::string& path) {
  cacheFile_ = std::make_shared<RuntimeCacheFile>();
  // The path is kept even if the load below fails, so updateCacheFile can still write the file
  // later.
  cacheFile_->path = path;
  if (path.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Empty cacheFile\n");
    return;
  }
  std::vector<uint8_t> bytes;
  if (readWholeFile(path.c_str(), bytes) != FileRead::Ok || bytes.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Load Cache file error.\n");
    return;
  }
  cacheFile_->buffer = std::move(bytes);
  if (primaryRuntime_ != nullptr &&
      !primaryRuntime_->onSetCache(cacheFile_->buffer.data(), cacheFile_->buffer.size())) {
    // The runtime refused the bytes, so it is told to let go of them. This is not treated as an
    // error.
    primaryRuntime_->onSetCache(nullptr, 0);
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Cache invalid, will be reset\n");
  }
  cacheFile_->lastSize = cacheFile_->buffer.size();
}

void RuntimeBundle::updateCacheFile() {
  if (primaryRuntime_ == nullptr) return;
  // Pending work has to end before the cache is fetched.
  waitPendingTask(primaryRuntime_.get());
  const std::pair<const void*, size_t> cache = primaryRuntime_->onGetCache();
  // Without a cache file set there is nowhere to write: the runtime's state
  // is still dropped below.
  if (cacheFile_ != nullptr && cache.first != nullptr && cache.second > cacheFile_->lastSize) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Update cache to %s, size = %zu\n",
                        cacheFile_->path.c_str(), cache.second);
    if (!writeBufferToFile(cacheFile_->path.c_str(), cache.first, cache.second))
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Write Cache File error!\n");
    cacheFile_->lastSize = cache.second;
  }
  // This comes last because the write above still reads the runtime's cache.
  primaryRuntime_->onSetCache(nullptr, 0);
}

}  // namespace hnq::express
