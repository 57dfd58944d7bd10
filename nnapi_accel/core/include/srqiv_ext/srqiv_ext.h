// libSRQIVExt: the NNAPI accelerator back end of the super-resolution engine.
// These fourteen functions are the library's only entry points; libSRQIV opens
// "libSRQIVExt.so" and binds them by name.
//
// Order of use: fetch a capability (and set its channel folding), create a
// model from network bytes, resize it to the frame size, compile it, take the
// input and output memory addresses, then per frame write the input bytes,
// run QIVModelCompilation_inference_mem and read the output bytes in place.
// Failures are reported by the result (NULL or false) and a line in the
// Android log under the tag "QIVJNI[EXT]"; nothing is thrown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct QIVDeviceCapability;
struct QIVModel;
struct QIVModelCompilation;

// Input name -> {N, C, H, W}.
using QIVInputShapeMap = std::unordered_map<std::string, std::array<int32_t, 4>>;

extern "C" {

// kind: 1 FP32, 2 FP16, any other value quantised 8-bit. The filter selects a
// device whose name occurs in it; the allow-list (first call only) limits the
// devices that are probed at all. The record belongs to the library.
QIVDeviceCapability* QIVDeviceCapability_fetch(int kind, const char* device_name_filter,
                                               const char* device_allow_list);
void QIVDeviceCapability_set_channel_folding(QIVDeviceCapability* capability, int factor);

// format_key: "onnx" or "hnq". quant_json: the quantisation parameters of a
// quantised capability (tensor name + "_scale" / "_zp"), or NULL.
QIVModel* QIVModel_create(const QIVDeviceCapability* capability, const uint8_t* model_bytes,
                          int byte_count, const QIVInputShapeMap* input_shapes,
                          const char* format_key, const char* quant_json);
void QIVModel_resize(QIVModel* model, const QIVInputShapeMap* input_shapes);
QIVModelCompilation* QIVModel_compile(QIVModel* model);
void QIVModel_unsafe_update_initialzer(QIVModel* model, const char* name, const void* data,
                                       int byte_count, const std::vector<float>* scales,
                                       float zero_point);
void QIVModel_free(QIVModel* model);
// {scale, zero point}, allocated with new[]; the caller releases it with delete[].
float* QIVModel_get_out_quant(QIVModel* model, const char* tensor_name);
bool QIVModel_get_per_channel_support(QIVModel* model);
bool QIVModel_get_dcnn_shape(QIVModel* model, const char* tensor_name,
                             std::vector<int32_t>* dims);

bool QIVModelCompilation_inference_mem(QIVModelCompilation* compilation);
void QIVModelCompilation_free(QIVModelCompilation* compilation);
void* QIVModelCompilation_get_in_memory(QIVModelCompilation* compilation, int index,
                                        size_t* size);
void* QIVModelCompilation_get_out_memory(QIVModelCompilation* compilation, int index,
                                         size_t* size);

}  // extern "C"
