// The engine's entry point: loads a model in the engine format (from a file or
// from memory), makes runtimes and sessions for session paths, resizes, runs
// and drops sessions, and hands out their input and output tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hnq_interpreter/session.h"

namespace hnq {

// The numbers are written out because setSessionMode takes a plain int: renumbering would change
// what existing callers ask for.
enum SessionMode : int32_t {
  SESSION_OP_INFO = 0,
  SESSION_NO_OP_INFO = 1,
  SESSION_INPUTS_OWNED = 2,
  SESSION_INPUTS_EXTERNAL = 3,
  SESSION_OUTPUTS_POOLED = 4,
  SESSION_OUTPUTS_STATIC = 5,
  SESSION_RESIZE_AT_CREATE = 6,
  SESSION_RESIZE_ON_DEMAND = 7,
  SESSION_PREPARE_INLINE = 8,
  SESSION_PREPARE_DEFERRED = 9,
};

// Only declared here, so its layout can change without rebuilding the code that includes this
// header.
struct InterpreterState;

// Owns one model and hands out raw Session and Tensor pointers. The usual order is load, create a
// session, set input shapes, resize, fill the inputs, run and read the outputs.
class ModelInterpreter {
 public:
  // The constructor is private, so objects come from these static loaders; the caller deletes the
  // returned pointer.
  static ModelInterpreter* loadFromFile(const char* path);
  static ModelInterpreter* loadFromBuffer(const void* bytes, size_t size);
  // The caller keeps its model bytes complemented (every byte XOR 0xFF).
  static ModelInterpreter* loadFromComplementedBuffer(const void* bytes, size_t size);
  ~ModelInterpreter();
  // A copy would share state_ with the original. Deleting the copy operations also leaves the
  // class without move operations.
  ModelInterpreter(const ModelInterpreter&) = delete;
  ModelInterpreter& operator=(const ModelInterpreter&) = delete;

  RuntimeSet createRuntimes(const std::vector<SessionConfig>& configs);
  Session* createSession(const SessionConfig& config);
  Session* createSessionForConfigs(const std::vector<SessionConfig>& configs);
  // Takes runtimes made beforehand, for example by createRuntimes, so several sessions can be
  // given the same set.
  Session* createSessionOnRuntimes(const SessionConfig& config, const RuntimeSet& runtimes);
  bool dropSession(Session* session);

  Tensor* sessionInput(Session* session, const char* name);
  Tensor* sessionOutput(Session* session, const char* name);
  const std::map<std::string, Tensor*>& sessionInputs(Session* session);
  const std::map<std::string, Tensor*>& sessionOutputs(Session* session);

  // Takes a tensor and no session; call resizeSession once the inputs have their new shapes and
  // before the next run.
  void setTensorShape(Tensor* tensor, const std::vector<int>& extents);
  void setTensorShape4(Tensor* tensor, int batch, int channel, int height, int width);
  void resizeSession(Session* session);
  ErrorCode runSession(Session* session) const;
  ErrorCode runSessionWithObservers(Session* session,
                                    const std::function<bool(const std::vector<Tensor*>&, const std::string&)>& before,
                                    const std::function<bool(const std::vector<Tensor*>&, const std::string&)>& after,
                                    bool sync) const;
  ErrorCode runSessionWithInfoObservers(Session* session, const StepCallback& before, const StepCallback& after,
                                        bool sync) const;
  Backend* backendOfTensor(const Session* session, const Tensor* tensor) const;

  void releaseModel();
  ErrorCode updateSessionToModel(Session* session);
  const char* modelTag() const;
  std::pair<const void*, size_t> modelBuffer() const;
  // out is untyped: the caller must pass storage of the type that belongs to code.
  bool sessionInfo(const Session* session, int code, void* out);

  void setSessionMode(int value);
  void setSessionValue(int kind, int value);

  void attachCacheFile(const char* path);
  void updateCache(Session* session);

 private:
  explicit ModelInterpreter(InterpreterState* state) : state_(state) {}
  static ModelInterpreter* loadFromContent(InterpreterState* state);
  Session* createSessionWithRuntimes(const std::vector<SessionConfig>& configs, const RuntimeSet& runtimes);
  bool writeCache(const void* bytes, size_t size);

  // A raw pointer to an incomplete type, so the destructor has to be defined where
  // InterpreterState is complete.
  InterpreterState* state_;
};

bool writeBufferToFile(const char* path, const void* bytes, size_t size);

}  // namespace hnq
