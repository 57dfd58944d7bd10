// The exported interface: checks at the boundary, then the work.
#include <cstring>
#include <new>
#include <string>

#include "compilation.h"
#include "log.h"
#include "model.h"
#include "nnapi_binding.h"
#include "srqiv_ext/srqiv_ext.h"

namespace {

// A null map gives an empty one, so callers need no check of their own. The four numbers of an
// entry are taken in N, C, H, W order. Building the map may throw, which is why it is called
// inside the try blocks.
QIVShapeMap to_shape_map(const QIVInputShapeMap* shapes) {
    QIVShapeMap map;
    if (!shapes) return map;
    for (const auto& [name, nchw] : *shapes) {
        map.emplace(name, QIV::NNAPIShape::nchw(nchw[0], nchw[1], nchw[2], nchw[3]));
    }
    return map;
}

}  // namespace

// Returns a model the caller owns and must release with QIVModel_free, or null on any failure.
extern "C" QIVModel* QIVModel_create(const QIVDeviceCapability* capability,
                                     const uint8_t* model_bytes, int byte_count,
                                     const QIVInputShapeMap* input_shapes, const char* format_key,
                                     const char* quant_json) {
    if (!QIV::nnapi_linked) return nullptr;
    if (!capability) {
        QIV_LOGE("No capability is supplied.");
        return nullptr;
    }
    // The callers use C linkage, so no exception may leave; whatever is thrown below ends as a log
    // line and null.
    try {
        // The graph is destroyed when this function returns, so the model must not keep references
        // into it.
        const QIV::TmpGraph graph(model_bytes, byte_count, format_key);
        if (!graph.ok()) {
            if (!graph.error().empty()) {
                QIV_LOGE("Cannot import model of format %s: %s", format_key ? format_key : "(null)",
                         graph.error().c_str());
            } else {
                QIV_LOGE("Cannot import model of format %s", format_key ? format_key : "(null)");
            }
            return nullptr;
        }
        auto* model = new QIVModel(graph, to_shape_map(input_shapes), *capability, quant_json);
        // The constructor reports a failed build through complete(), not by throwing. build_error
        // belongs to the model, so it has to be logged before the delete.
        if (!model->complete()) {
            QIV_LOGE("Cannot build model: %s", model->build_error.c_str());
            delete model;
            return nullptr;
        }
        return model;
    } catch (...) {
        QIV_LOGE("Cannot build model: no memory for it");
        return nullptr;
    }
}

// There is no return value, so a caller learns of a failure caught here only from the log. A null
// shape map is passed on as an empty one.
extern "C" void QIVModel_resize(QIVModel* model, const QIVInputShapeMap* input_shapes) {
    if (!model) return;
    try {
        model->resize(to_shape_map(input_shapes));
    } catch (...) {
        QIV_LOGE("Cannot resize model: no memory for it");
    }
}

// The compilation returned is the caller's to release, with QIVModelCompilation_free.
extern "C" QIVModelCompilation* QIVModel_compile(QIVModel* model) {
    if (!model) {
        QIV_LOGE("CONTEXT IS NULL");
        return nullptr;
    }
    try {
        return model->compile();
    } catch (...) {
        QIV_LOGE("Cannot compile model: no memory for it");
        return nullptr;
    }
}

// scales must be non-null because it is dereferenced for the call; data and byte_count are handed
// on as received.
extern "C" void QIVModel_unsafe_update_initialzer(QIVModel* model, const char* name,
                                                  const void* data, int byte_count,
                                                  const std::vector<float>* scales,
                                                  float zero_point) {
    if (!model || !name || !scales) return;
    try {
        model->unsafe_update_initialzer(name, data, byte_count, *scales, zero_point);
    } catch (...) {
        QIV_LOGE("Fail to reset data for initializer:%s", name);
    }
}

extern "C" void QIVModel_free(QIVModel* model) { delete model; }

// The values are looked up under names derived from the tensor's: for "out" these are "out_scale"
// and "out_zp", and both must be found (a result of 0).
extern "C" float* QIVModel_get_out_quant(QIVModel* model, const char* tensor_name) {
    if (!model || !tensor_name) return nullptr;
    float scale = 0.0f, zero_point = 0.0f;
    const std::string name = tensor_name;
    if (model->get_quant_value(name + "_scale", &scale) != 0 ||
        model->get_quant_value(name + "_zp", &zero_point) != 0) {
        QIV_LOGE("Cannot fetch quant information");
        return nullptr;
    }
    // The pair is returned as scale, then zero point, in an array from new[] that passes to the
    // caller. The nothrow form turns a failed allocation into null instead of an exception.
    float* result = new (std::nothrow) float[2];
    if (!result) return nullptr;
    result[0] = scale;
    result[1] = zero_point;
    return result;
}

extern "C" bool QIVModel_get_per_channel_support(QIVModel* model) {
    if (!model) {
        QIV_LOGE("Invalid context");
        return false;
    }
    return model->capability.per_channel_supported;
}

// dims is overwritten only on success; after false it still holds what the caller had in it.
extern "C" bool QIVModel_get_dcnn_shape(QIVModel* model, const char* tensor_name,
                                        std::vector<int32_t>* dims) {
    if (!model || !tensor_name) {
        QIV_LOGE("Cannot fetch dcnn shape (invalid context or dcnn_name");
        return false;
    }
    // Holding the shared pointer keeps the tensor alive while its shape is read.
    const std::shared_ptr<QIV::NNAPITensor> tensor = model->find_tensor(tensor_name);
    if (!tensor || !dims) {
        QIV_LOGE("Cannot find dcnn tensor info");
        return false;
    }
    *dims = tensor->get_shape().to_dims(true);
    return true;
}

extern "C" bool QIVModelCompilation_inference_mem(QIVModelCompilation* compilation) {
    if (!compilation) return false;
    return compilation->inference_mem();
}

extern "C" void QIVModelCompilation_free(QIVModelCompilation* compilation) { delete compilation; }

namespace {

// Returns a borrowed address that the caller must not free. Without a block, size is left
// untouched, so the returned pointer has to be checked before size is used.
void* block_address(const std::shared_ptr<QIV::NNAPIData>& block, size_t* size) {
    if (!block) return nullptr;
    if (size) *size = block->size;
    return block->addr;
}

}  // namespace

extern "C" void* QIVModelCompilation_get_in_memory(QIVModelCompilation* compilation, int index,
                                                   size_t* size) {
    if (!compilation) return nullptr;
    return block_address(compilation->get_input_data(index), size);
}

extern "C" void* QIVModelCompilation_get_out_memory(QIVModelCompilation* compilation, int index,
                                                    size_t* size) {
    if (!compilation) return nullptr;
    return block_address(compilation->get_output_data(index), size);
}
