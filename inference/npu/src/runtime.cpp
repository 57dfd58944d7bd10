// The NPU as forward type 8: a probe of the toolkit (client, version gate)
// and the runtime that makes one back end per pipeline.
#include <cstring>

#include "hnq_npu/hiai_backend.h"
#include "npu_log.h"

namespace hnq {

std::atomic<bool> npuAvailable{false};

HiAiBackendRuntime::HiAiBackendRuntime(const RuntimeRequest& request) : mRequest(request) {
  mPrecision = request.tuning != nullptr ? request.tuning->precisionMode : 0;
}

Backend* HiAiBackendRuntime::onCreateBackend(const BackendTuning*) const { return new HiAiBackend(this, mPrecision); }

Runtime* HiAiBackendRuntimeFactory::onCreate(const RuntimeRequest& request) const {
  auto client = std::make_shared<hiai::AiModelMngerClient>();
  if (client->Init(nullptr) != hiai::AI_SUCCESS) {
    NPU_LOGE("[NPU] AiModelMngerClient Init Failed!\n");
    return nullptr;
  }
  const char* version = client->GetVersion();
  if (version == nullptr) {
    NPU_LOGE("[NPU] current version don't support, return nullptr\n");
    return nullptr;
  }
  NPU_LOGI("[NPU] ddk currentversion : %s \n", version);
  // A byte-wise comparison, as the toolkit's versions have always been
  // compared: "99.000.000.000" passes, "100.33.0.0" does not.
  if (std::strcmp(version, "100.330.000.000") <= 0) {
    NPU_LOGI("[NPU] current version don't support,version=%s \n", version);
    return nullptr;
  }
  client.reset();
  npuAvailable.store(true, std::memory_order_relaxed);
  return new HiAiBackendRuntime(request);
}

void registerHiAiBackendRuntimeFactory() {
  static HiAiBackendRuntimeFactory factory;
  registerRuntimeFactory(FORWARD_NPU, &factory, true);
}

}  // namespace hnq
