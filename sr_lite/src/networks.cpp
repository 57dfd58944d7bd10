// The two embedded networks: their build on the GPU delegate and their
// reshape to a frame size, in the background or on the calling thread.
#include <system_error>

#include "embedded_networks.h"
#include "log.h"
#include "machine.h"
#include "sr_plugin.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace srlite {

namespace {

constexpr int kInputTensor = 34;

}  // namespace

int SRPlugin::CreateNet20xTf(bool degrade) {
  Network& n = net(degrade);
  const char* name = degrade ? "degrade" : "main";
  const int code = degrade ? -100 : -200;
  const EmbeddedNetwork bytes = degrade ? degrade_network() : main_network();

  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data, bytes.size);
  if (!model) {
    RZ_LOG("failed to mmap %s model\n", name);
    return code - 1;
  }
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::InterpreterBuilder(*model, resolver)(&n.interpreter, 1);
  if (!n.interpreter) {
    // The model read but no interpreter came of it: as unusable as no model.
    RZ_LOG("failed to build %s interpreter!!!\n", name);
    return code - 1;
  }
  // A delegate from an earlier failed build: its interpreter is gone now.
  if (n.delegate) TfLiteGpuDelegateV2Delete(n.delegate);
  TfLiteGpuDelegateOptionsV2 options = TfLiteGpuDelegateOptionsV2Default();
  options.inference_preference = TFLITE_GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED;
  options.inference_priority1 = TFLITE_GPU_INFERENCE_PRIORITY_MIN_LATENCY;
  n.delegate = TfLiteGpuDelegateV2Create(&options);
  if (!n.delegate) {
    RZ_LOG("failed to create %s delegate!!!\n", name);
    return code - 2;
  }
  const TfLiteStatus s = n.interpreter->ModifyGraphWithDelegate(n.delegate);
  if (s != kTfLiteOk) {
    RZ_LOG("failed to modify graph with %s delegate %d!!!\n", name, static_cast<int>(s));
    return code - 3;
  }
  if (n.interpreter->AllocateTensors() != kTfLiteOk) {
    RZ_LOG("(In init) failed to allocate tensors for %s model!!!\n", name);
    return code - 4;
  }
  n.ready.store(1);
  return 0;
}

void SRPlugin::RunResizeTask(bool degrade, int width, int height) {
  resize_state.store(kResizeRunning);
  try {
    Network& n = net(degrade);
    if (n.ready.load() == 0 && CreateNet20xTf(degrade) != 0) {
      resize_state.store(kResizeFailed);
      return;
    }
    if (n.interpreter->ResizeInputTensor(kInputTensor, {1, height, width, 1}) != kTfLiteOk ||
        n.interpreter->AllocateTensors() != kTfLiteOk) {
      RZ_LOG("(In resize) failed to allocate tensors!!!\n");
      resize_state.store(kResizeFailed);
      return;
    }
    RZ_LOG("TF Resize model success!\n");
    n.size.store(Size{width, height});
    resize_state.store(kResizeIdle);
  } catch (const std::exception& e) {
    // Nobody would ever see the exception in the task's shared state, and
    // the state would stay "running" for good.
    RZ_LOG("TF Resize model failed: %s\n", e.what());
    resize_state.store(kResizeFailed);
  }
}

void SRPlugin::AsyncResize20xTf(bool degrade, int width, int height) {
  std::lock_guard<std::mutex> lock(mtx);
  resize_state.store(kResizeRunning);
  try {
    // Replacing the future releases the previous task's, which waits for it.
    resize_future = start_thread([this, degrade, width, height] { RunResizeTask(degrade, width, height); });
  } catch (const std::system_error& e) {
    // The host does not catch exceptions from the library: report and let a
    // later frame try again.
    RZ_LOG("failed to start TF Resize thread: %s\n", e.what());
    resize_state.store(kResizeIdle);
  }
}

int SRPlugin::Resize20xTf(bool degrade, int width, int height) {
  Network& n = net(degrade);
  if (!n.interpreter ||
      n.interpreter->ResizeInputTensor(kInputTensor, {1, height, width, 1}) != kTfLiteOk ||
      n.interpreter->AllocateTensors() != kTfLiteOk) {
    RZ_LOG("(In resize) failed to allocate tensors!!!\n");
    return -1;
  }
  return 0;
}

}  // namespace srlite
