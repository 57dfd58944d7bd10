// A runnable instance of a scheduled model: one pipeline per session path,
// every tensor of the model, the named inputs and outputs.
#include <android/log.h>

#include <cstring>
#include <set>

#include "hnq_core/utils.h"
#include "hnq_interpreter/session.h"

namespace hnq {

// Turns a schedule plan into pipelines that share one tensor table and one execution cache, then
// drives them through resize, run and teardown. The constructor pairs each path with a primary and
// a backup backend and collects the tensors used by more than one pipeline, which resize() later
// treats apart. needResize_ and needAllocate_ carry the state between calls: resize() encodes and
// allocates according to them, and both run methods refuse to start while needResize_ is set.
// Pipelines run in plan order and the first error ends the call. Callers must look at valid_ after
// construction, because a path without a usable backend stops it halfway.
Session::Session(SchedulePlan&& plan, const SessionModes& modes, const RuntimeSet& runtimes) {
  setRuntimes(runtimes);
  if (plan.pipelinePlans.empty()) {
    valid_ = false;
    return;
  }
  tensors_ = std::move(plan.tensors);
  for (PipelinePlan& p : plan.pipelinePlans) {
    auto found = runtimes_.find(p.request.forwardType);
    // defaultRuntime_ is required even for a path that ends up with no backup of its own, because
    // the pipeline below is handed its raw pointer in either case.
    if (found == runtimes_.end() || found->second == nullptr || defaultRuntime_ == nullptr) {
      // Every path needs its runtime; a path whose runtime could not be made
      // leaves the session unusable.
      valid_ = false;
      return;
    }
    Runtime* runtime = found->second.get();
    std::shared_ptr<Backend> primary(runtime->onCreateBackend(p.request.tuning));
    if (primary == nullptr) {
      valid_ = false;
      return;
    }
    std::shared_ptr<Backend> backup;
    // A path gets its own backup backend when its tuning sets backupFlag or when its primary is
    // not a CPU backend. A plain CPU path without the flag uses one backend in both roles, so
    // primary and backup are then the same object.
    const bool separate = (p.request.tuning != nullptr && p.request.tuning->backupFlag != 0) ||
                          primary->forwardType() != FORWARD_CPU;
    if (separate)
      backup.reset(defaultRuntime_->onCreateBackend(engineTuning()));
    else
      backup = primary;
    if (backup == nullptr) {
      valid_ = false;
      return;
    }
    // The pipeline receives raw pointers to the runtimes and to cache_, so the session has to keep
    // all of these alive for as long as the pipeline exists.
    pipelines_.push_back(std::make_shared<Pipeline>(
        std::move(p.units), primary, backup, plan.constBackend, modes.words[1] == 2, modes.words[2] == 5,
        modes.words[3] == 9, modes.words[5], runtime, defaultRuntime_.get(), &cache_));
  }
  inputs_ = std::move(plan.inputs);
  outputs_ = std::move(plan.outputs);
  opInfoMode_ = modes.words[0];
  // A tensor that several pipelines touch is written by one and read by a
  // later one (or read by several): each pipeline plans its storage alone,
  // so such a tensor keeps its storage for the whole run.
  std::map<const Tensor*, std::set<size_t>> users;
  // The sets hold pipeline indexes, not uses. A tensor read five times inside pipeline 0 ends with
  // {0} and is not shared; one written by pipeline 0 and read by pipeline 2 ends with {0, 2} and
  // is.
  for (size_t i = 0; i < pipelines_.size(); ++i)
    for (const OpUnit& u : pipelines_[i]->units()) {
      for (const Tensor* t : u.inputs) users[t].insert(i);
      for (const Tensor* t : u.outputs) users[t].insert(i);
    }
  for (const auto& entry : users)
    if (entry.second.size() > 1) shared_.insert(entry.first);
  // This needs the full set, so it has to wait until the units of all pipelines have been scanned.
  for (auto& p : pipelines_) p->setSharedTensors(shared_);
}

Session::~Session() {
  // Teardown order matters. Pending work ends first, then executions and tensors go while the
  // backends they refer to still exist, then the pipelines with their backends, and the runtimes
  // last.
  waitPendingTasks();
  cache_.clear();
  while (!tensors_.empty()) tensors_.pop_back();
  while (!pipelines_.empty()) pipelines_.pop_back();
  runtimes_.clear();
  defaultRuntime_.reset();
  inputs_.clear();
  outputs_.clear();
}

void Session::cloneExecutionsFrom(const ExecutionCache& source) {
  for (const auto& entry : source) {
    Execution* from = entry.second.first.get();
    // Entries already in cache_ win over the source, so a second call with the same source adds
    // nothing for operators that were cloned before.
    if (from == nullptr || from->backend() == nullptr || cache_.count(entry.first) != 0) continue;
    // The clone goes to the first pipeline with a backend of the same forward type, trying primary
    // before backup. If onClone declines there, the next pipeline is tried; if all decline, the
    // operator simply stays out of the cache.
    for (auto& p : pipelines_) {
      Backend* target = nullptr;
      if (p->primary()->forwardType() == from->backend()->forwardType())
        target = p->primary();
      else if (p->backup()->forwardType() == from->backend()->forwardType())
        target = p->backup();
      if (target == nullptr) continue;
      Execution* copy = nullptr;
      if (from->onClone(target, entry.first, &copy) && copy != nullptr) {
        cache_.emplace(entry.first, std::make_pair(std::shared_ptr<Execution>(copy), entry.second.second));
        break;
      }
    }
  }
}

void Session::setRuntimes(const RuntimeSet& runtimes) {
  runtimes_ = runtimes.runtimes;
  defaultRuntime_ = runtimes.defaultRuntime;
}

void Session::clearRegions() {
  for (auto& t : tensors_) {
    TensorDescription* d = getTensorDescription(t.get());
    // Constants and trainable parameters keep their regions; the other tensors enter encode() with
    // none left from the previous pass.
    if (d->role != ROLE_CONSTANT && d->role != ROLE_TRAINABLE) d->regions.clear();
  }
}

ErrorCode Session::resize(bool isStatic) {
  // There are three ways through: needResize_ set means encode and allocate, needAllocate_ alone
  // means allocate only, and neither means there is nothing to do. A failing encode() returns with
  // needResize_ still set.
  if (needResize_) {
    if (!isStatic) clearRegions();
    for (auto& p : pipelines_) {
      const ErrorCode code = p->encode(isStatic, opInfoMode_ == 0);
      if (code != NO_ERROR) return code;
    }
    needResize_ = false;
    needAllocate_ = true;
  } else if (!needAllocate_) {
    return NO_ERROR;
  }
  // Raised again for the time of the allocation. If a pipeline fails to allocate, the early return
  // leaves it set, so run() refuses and the next resize() encodes from the start.
  needResize_ = true;
  // Storage of shared tensors was kept past the last plan; it goes back to
  // its allocator before any pipeline plans anew.
  for (const Tensor* t : shared_) {
    TensorDescription* d = getTensorDescription(t);
    if (d->role == ROLE_CONSTANT || d->role == ROLE_TRAINABLE) continue;
    delete d->bufferHandle;
    // Cleared after the delete so that a resize that fails later and is repeated does not free the
    // same handle twice.
    d->bufferHandle = nullptr;
  }
  for (auto& p : pipelines_) {
    const ErrorCode code = p->allocate(true);
    if (code != NO_ERROR) return code;
  }
  // Placed after the loop so that all pipelines have their storage before the runtimes let go of
  // what is unused.
  for (auto& r : runtimes_) r.second->onReleaseUnused(0);
  needAllocate_ = false;
  needResize_ = false;
  return NO_ERROR;
}

ErrorCode Session::run() {
  if (needResize_) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't run session because not resized\n");
    return COMPUTE_SIZE_ERROR;
  }
  for (auto& p : pipelines_) {
    const ErrorCode code = p->execute();
    if (code != NO_ERROR) return code;
  }
  return NO_ERROR;
}

ErrorCode Session::runWithCallback(const StepCallback& before, const StepCallback& after) {
  if (needResize_) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't run session because not resized\n");
    return COMPUTE_SIZE_ERROR;
  }
  for (auto& p : pipelines_) {
    const ErrorCode code = p->executeWithCallback(before, after);
    if (code != NO_ERROR) return code;
  }
  return NO_ERROR;
}

namespace {

Tensor* lookup(const std::map<std::string, Tensor*>& map, const char* name, const char* message) {
  // A null name picks the first entry in key order, not in model order: with inputs "mask" and
  // "data" it returns "data". An empty map gives null.
  if (name == nullptr) return map.empty() ? nullptr : map.begin()->second;
  auto found = map.find(name);
  if (found == map.end()) {
    // message is used as the format string, so a caller has to pass one with exactly one %s for
    // the name.
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, message, name);
    return nullptr;
  }
  return found->second;
}

}  // namespace

Tensor* Session::getInput(const char* name) { return lookup(inputs_, name, "Error: can't find input: %s\n"); }

Tensor* Session::getOutput(const char* name) { return lookup(outputs_, name, "Error: can't find output: %s\n"); }

void Session::waitPendingTasks() {
  for (auto& r : runtimes_) waitPendingTask(r.second.get());
}

bool Session::setCache(const void* buffer, size_t size) {
  // The buffer is offered to the runtimes in map order, and the first that accepts it ends the
  // search.
  for (auto& r : runtimes_)
    if (r.second->onSetCache(buffer, size)) return true;
  return false;
}

std::pair<const void*, size_t> Session::getCache() {
  // Pending tasks are finished first, so the cache is read after their work is done.
  waitPendingTasks();
  for (auto& r : runtimes_) {
    auto c = r.second->onGetCache();
    if (c.first != nullptr) return c;
  }
  return {nullptr, 0};
}

bool Session::info(int code, void* out) {
  switch (code) {
    case 0: {
      float mb = defaultRuntime_ != nullptr ? defaultRuntime_->onGetMemoryMB() : 0.0f;
      // The default runtime may also be listed in runtimes_, so it is skipped here to be counted
      // once: 10 MB for it and 30 MB for another runtime give 40, not 50.
      for (auto& r : runtimes_)
        if (r.second != defaultRuntime_) mb += r.second->onGetMemoryMB();
      *static_cast<float*>(out) = mb;
      return true;
    }
    case 1: {
      float flops = 0.0f;
      for (auto& p : pipelines_) flops += p->flops();
      *static_cast<float*>(out) = flops;
      return true;
    }
    case 2: {
      // out must have room for one int32_t per pipeline; the number of entries is not reported
      // back.
      int32_t* types = static_cast<int32_t*>(out);
      for (size_t i = 0; i < pipelines_.size(); ++i) types[i] = pipelines_[i]->primary()->forwardType();
      return true;
    }
    default:
      return false;
  }
}

Backend* Session::backendOfTensor(const Tensor* tensor) const { return getTensorDescription(tensor)->backend; }

ErrorCode Session::updateToModel(const ModelGraph* root) {
  // A session that still needs a resize is turned away before any model bytes are touched.
  if (needResize_) return NOT_SUPPORTED;
  const auto* ops = root->oplist();
  if (ops == nullptr) return NO_ERROR;
  const int usage = root->usage();
  for (uint32_t k = 0; k < ops->size(); ++k) {
    const ModelOp* op = ops->Get(k);
    const int type = int(op->type());
    bool selected;
    // usage 0 and 2 select constants, 1 selects trainable parameters, and other values let all
    // operators through to the checks below.
    if (usage == 0 || usage == 2)
      selected = type == OpType_Const;
    else if (usage == 1)
      selected = type == OpType_TrainableParam;
    else
      selected = true;
    if (!selected || op->outputIndexes() == nullptr || op->outputIndexes()->size() != 1) continue;
    const TensorData* data = op->paramsAsTensorData();
    if (data == nullptr || data->dataType() != 1 || data->floats() == nullptr) continue;
    const int index = op->outputIndexes()->Get(0);
    // The output index comes from the model data, so it is checked against the tensor table before
    // it is used.
    if (index < 0 || size_t(index) >= tensors_.size()) continue;
    Tensor* t = tensors_[size_t(index)].get();
    std::unique_ptr<Tensor> hostCopy;
    const Tensor* source = t;
    if (t->host == nullptr) {
      // With neither host nor device memory there is no value to write back, and the model keeps
      // the one it has.
      if (t->device == 0) continue;
      hostCopy.reset(Tensor::createHostTensorFromDevice(t, true));
      if (hostCopy == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "failed to copy trained param from device to host\n");
        return INVALID_VALUE;
      }
      source = hostCopy.get();
    }
    // The interpreter's own copy of the model bytes is written in place;
    // never more bytes than the model's vector holds.
    const size_t room = size_t(data->floats()->size()) * sizeof(float);
    // For a model vector of 10 floats (40 bytes) and a tensor of 48 bytes, 40 are copied; for a
    // tensor of 32 bytes, 32 are, and the last two floats keep their old values.
    const size_t bytes = std::min(room, size_t(source->byteSize()));
    std::memcpy(const_cast<float*>(data->floats()->data()), source->host, bytes);
  }
  return NO_ERROR;
}

}  // namespace hnq
