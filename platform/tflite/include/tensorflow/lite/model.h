// A TensorFlow Lite model ("TFL3" flatbuffer) read in place from the caller's
// bytes, and the builder that turns it into an interpreter.
#pragma once

#include <cstddef>
#include <memory>

#include "tensorflow/lite/core/api/error_reporter.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/op_resolver.h"

namespace tflite {

struct Model;  // the flatbuffer root table

class FlatBufferModel {
 public:
  // The bytes are not copied: they must outlive the model and every
  // interpreter built from it. Null when they are not a valid model.
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(
      const char* caller_owned_buffer, size_t buffer_size,
      ErrorReporter* error_reporter = DefaultErrorReporter());

  const ::tflite::Model* GetModel() const { return model_; }
  ErrorReporter* error_reporter() const { return error_reporter_; }
  const char* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  FlatBufferModel(const char* bytes, size_t size, const ::tflite::Model* model,
                  ErrorReporter* reporter)
      : bytes_(bytes), size_(size), model_(model), error_reporter_(reporter) {}

  const char* bytes_;
  size_t size_;
  const ::tflite::Model* model_;
  ErrorReporter* error_reporter_;
};

class InterpreterBuilder {
 public:
  InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver);

  // Builds an interpreter for the model's first subgraph; on failure the
  // result is left null and the status is an error.
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads);

 private:
  const FlatBufferModel& model_;
  const OpResolver& op_resolver_;
};

}  // namespace tflite
