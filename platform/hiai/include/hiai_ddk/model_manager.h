// The NPU toolkit's run-time classes (libhiai): the model manager client that
// loads compiled models and runs them, model descriptions, memory buffers,
// contexts and the tensors models read and write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hiai {

using AIStatus = int32_t;
constexpr AIStatus AI_SUCCESS = 0;
constexpr AIStatus AI_FAILED = 1;
constexpr AIStatus AI_NOT_INIT = 2;
constexpr AIStatus AI_INVALID_PARA = 3;
constexpr AIStatus AI_TIMEOUT = 4;
constexpr AIStatus AI_INVALID_API = 5;

enum HIAI_DataType : int32_t {
  HIAI_DATATYPE_UINT8 = 0,
  HIAI_DATATYPE_FLOAT32 = 1,
  HIAI_DATATYPE_FLOAT16 = 2,
  HIAI_DATATYPE_INT32 = 3,
};

class TensorDimension {
 public:
  TensorDimension() = default;
  TensorDimension(uint32_t number, uint32_t channel, uint32_t height, uint32_t width)
      : n_(number), c_(channel), h_(height), w_(width) {}
  uint32_t GetNumber() const { return n_; }
  uint32_t GetChannel() const { return c_; }
  uint32_t GetHeight() const { return h_; }
  uint32_t GetWidth() const { return w_; }
  void SetNumber(uint32_t v) { n_ = v; }
  void SetChannel(uint32_t v) { c_ = v; }
  void SetHeight(uint32_t v) { h_ = v; }
  void SetWidth(uint32_t v) { w_ = v; }
  bool IsEqual(const TensorDimension& o) const {
    return n_ == o.n_ && c_ == o.c_ && h_ == o.h_ && w_ == o.w_;
  }

 private:
  uint32_t n_ = 0, c_ = 0, h_ = 0, w_ = 0;
};

class AiTensor {
 public:
  AiTensor() = default;
  virtual ~AiTensor();
  AiTensor(const AiTensor&) = delete;
  AiTensor& operator=(const AiTensor&) = delete;
  // Allocates number x channel x height x width elements of the type.
  AIStatus Init(const TensorDimension* dim, HIAI_DataType type = HIAI_DATATYPE_FLOAT32);
  AIStatus Init(const TensorDimension& dim, HIAI_DataType type = HIAI_DATATYPE_FLOAT32) {
    return Init(&dim, type);
  }
  virtual void* GetBuffer() const;
  virtual uint32_t GetSize() const;
  TensorDimension GetTensorDimension() const { return dim_; }
  HIAI_DataType GetDataType() const { return type_; }

 private:
  TensorDimension dim_;
  HIAI_DataType type_ = HIAI_DATATYPE_FLOAT32;
  void* buffer_ = nullptr;
  uint32_t size_ = 0;
};

class AiContext {
 public:
  void AddPara(const std::string& key, const std::string& value) { params_[key] = value; }
  std::string GetPara(const std::string& key) const;
  const std::map<std::string, std::string>& params() const { return params_; }

 private:
  std::map<std::string, std::string> params_;
};

class AiModelDescription {
 public:
  // The framework, model type and memory reuse plan change nothing in how
  // this toolkit runs a built model, so they are taken and not kept.
  AiModelDescription(const std::string& name, int32_t frequency, int32_t /*framework*/,
                     int32_t /*modelType*/, int32_t /*deviceMemoryReusePlan*/)
      : name_(name), frequency_(frequency) {}
  const std::string& GetName() const { return name_; }
  AIStatus SetModelBuffer(const void* data, uint32_t size) {
    data_ = data;
    size_ = size;
    return AI_SUCCESS;
  }
  const void* GetModelBuffer() const { return data_; }
  uint32_t GetModelNetSize() const { return size_; }
  int32_t GetFrequency() const { return frequency_; }

 private:
  std::string name_;
  int32_t frequency_;
  const void* data_ = nullptr;
  uint32_t size_ = 0;
};

class AiModelManagerClientListener {
 public:
  virtual ~AiModelManagerClientListener() = default;
  virtual void OnProcessDone(const AiContext& context, int32_t result,
                             const std::vector<std::shared_ptr<AiTensor>>& outputs, int32_t taskStamp) = 0;
  virtual void OnServiceDied() = 0;
};

struct LoadedModel;

class AiModelMngerClient {
 public:
  AiModelMngerClient();
  virtual ~AiModelMngerClient();
  AiModelMngerClient(const AiModelMngerClient&) = delete;
  AiModelMngerClient& operator=(const AiModelMngerClient&) = delete;

  // A null listener selects synchronous runs. Fails on a device without an NPU.
  AIStatus Init(std::shared_ptr<AiModelManagerClientListener> listener);
  // The toolkit's version text, or null when the device has none.
  char* GetVersion();
  AIStatus Load(std::vector<std::shared_ptr<AiModelDescription>>& models);
  // Runs the model named by the context's "model_name" once. A run that takes
  // the device longer than timeout milliseconds is abandoned: the status is
  // AI_TIMEOUT and timedOut is set.
  AIStatus Process(AiContext& context, std::vector<std::shared_ptr<AiTensor>>& inputs,
                   std::vector<std::shared_ptr<AiTensor>>& outputs, uint32_t timeout, int32_t& timedOut);
  AIStatus GetModelIOTensorDim(const std::string& modelName, std::vector<TensorDimension>& inputs,
                               std::vector<TensorDimension>& outputs);
  AIStatus UnLoadModel();

 private:
  bool initialised_ = false;
  std::string version_;
  std::map<std::string, std::shared_ptr<LoadedModel>> models_;
};

class MemBuffer {
 public:
  void* GetMemBufferData() const { return data_; }
  uint32_t GetMemBufferSize() const { return size_; }

 private:
  friend class AiModelBuilder;
  void* data_ = nullptr;
  uint32_t size_ = 0;
};

class AiModelBuilder {
 public:
  explicit AiModelBuilder(std::shared_ptr<AiModelMngerClient> client = nullptr) : client_(std::move(client)) {}
  // A copy of the bytes; null for empty input.
  MemBuffer* InputMemBufferCreate(void* data, uint32_t size);
  void MemBufferDestroy(MemBuffer* buffer);

 private:
  std::shared_ptr<AiModelMngerClient> client_;
};

}  // namespace hiai
