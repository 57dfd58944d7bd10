// Test hooks of the TensorFlow Lite substitute: make a step fail, or make it
// slow, the way a device's runtime or GPU driver sometimes does.
#pragma once

namespace orvia::tflite_faults {

enum class Step {
  kBuildModel,          // FlatBufferModel::BuildFromBuffer
  kBuildInterpreter,    // InterpreterBuilder
  kCreateGpuDelegate,   // TfLiteGpuDelegateV2Create
  kModifyGraph,         // the delegate's take-over of the graph
  kAllocateTensors,     // Interpreter::AllocateTensors
  kInvoke,              // Interpreter::Invoke
};

// After `skip` successful passes, the next `count` passes of `step` fail
// (count < 0: every pass until reset).
void fail(Step step, int count = -1, int skip = 0);
// Every pass of `step` sleeps this long first.
void delay(Step step, int milliseconds);
// Back to no faults and no delays.
void reset();

// Used by the substitute itself: sleeps the step's delay, then tells whether
// this pass must fail.
bool pass(Step step);

}  // namespace orvia::tflite_faults
