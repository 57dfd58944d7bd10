#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "model_package_generated.h"
#include "srqiv/model_container.h"
#include "srqiv/qiv_log.h"

namespace srqiv {
namespace {

constexpr uint8_t kKindCommon = 3;
constexpr uint8_t kKindAccelerator = 4;
constexpr uint8_t kKindHiai = 5;

// The first non-empty piece between "." separators, read like strtol: leading
// white space, an optional sign, then the leading digits (none: 0).
long long major_version(const std::string& text) {
    size_t begin = text.find_first_not_of('.');
    if (begin == std::string::npos) return 0;
    std::string piece = text.substr(begin, text.find('.', begin) - begin);
    return std::strtoll(piece.c_str(), nullptr, 10);
}

bool entry_matches(const fb::BackendEntry* entry, int selector, bool is_hiai) {
    // An entry without a kind reads 0, which no request matches.
    uint8_t kind = entry->kind();
    if (selector == kSelectCommonEntry) return kind == kKindCommon;
    if (selector == kSelectBackendEntry) return kind == (is_hiai ? kKindHiai : kKindAccelerator);
    return false;
}

uint32_t read_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Splits the model bytes into their parts: a header of 32-bit lengths (three
// for kind 5: main, second, kernel; else two: main, kernel), then the parts.
bool split_model_bytes(SRModelContainer& out, const flatbuffers::Vector<uint8_t>& bytes, uint8_t kind) {
    const bool with_second = kind == kKindHiai;
    const size_t header = with_second ? 12 : 8;
    const uint64_t size = bytes.size();
    if (size < header) return false;
    const uint8_t* p = bytes.data();
    const uint64_t main_length = read_u32_le(p);
    const uint64_t second_length = with_second ? read_u32_le(p + 4) : 0;
    const uint64_t kernel_length = read_u32_le(p + header - 4);
    // 64-bit sum: three 32-bit lengths cannot wrap it.
    if (size < header + main_length + second_length + kernel_length) return false;
    const uint8_t* part = p + header;
    out.main_network.assign(part, part + main_length);
    part += main_length;
    if (with_second) {
        out.second_network.assign(part, part + second_length);
        out.has_second_network = true;
        part += second_length;
    }
    out.kernel_network.assign(part, part + kernel_length);
    return true;
}

// The DCNN range must lie inside the main network it addresses, and the
// other configuration fields must be what the back ends can use: they size
// buffers and index the network bytes. False, with the field named, for any
// that is not.
bool check_fields(const SRModelContainer& out) {
    if (out.model_pad < 0 || out.model_pad > kMaxModelPad) {
        QIV_LOGE("Model pad %d is outside [0, %d]\n", out.model_pad, kMaxModelPad);
        return false;
    }
    if (!out.quant_params.empty()) {
        const char* end = nullptr;
        cJSON* root = cJSON_ParseWithLengthOpts(out.quant_params.data(), out.quant_params.size(), &end, false);
        const char* stop = out.quant_params.data() + out.quant_params.size();
        while (end != nullptr && end < stop && (std::isspace(static_cast<unsigned char>(*end)) || *end == '\0')) ++end;
        const bool object = root != nullptr && cJSON_IsObject(root) && end == stop;
        cJSON_Delete(root);
        if (!object) {
            QIV_LOGE("Quantisation parameters are not a JSON object\n");
            return false;
        }
    }
    if (out.dcnn_element_kind != 0 && out.dcnn_element_kind != 1) {
        QIV_LOGE("DCNN element kind %u is unknown\n", unsigned(out.dcnn_element_kind));
        return false;
    }
    if (out.dcnn_byte_offset < 0) {
        QIV_LOGE("DCNN byte offset %d is negative\n", out.dcnn_byte_offset);
        return false;
    }
    if (out.dcnn_element_count < 0) {
        QIV_LOGE("DCNN element count %d is negative\n", out.dcnn_element_count);
        return false;
    }
    // 64-bit: an int32 offset plus an int32 count of at most 4 bytes each.
    const int64_t end = int64_t(out.dcnn_byte_offset) +
                        int64_t(out.dcnn_element_count) * (out.dcnn_element_kind == 1 ? 2 : 4);
    if (end > int64_t(out.main_network.size())) {
        QIV_LOGE("DCNN range ends at byte %lld, past the %zu-byte main network\n", static_cast<long long>(end),
                 out.main_network.size());
        return false;
    }
    return true;
}

}  // namespace

void parse_model_container(SRModelContainer& out, const uint8_t* payload, size_t length,
                           int selector, bool is_hiai) {
    out.valid = false;
    // The payload is untrusted: nothing is read before the verifier accepts it.
    flatbuffers::Verifier verifier(payload, length, /*max_depth=*/64, /*max_tables=*/1000000);
    if (payload == nullptr || length == 0 || !fb::VerifyModelPackageBuffer(verifier)) {
        QIV_LOGE("Input buff error\n");
        return;
    }
    const fb::ModelPackage* package = fb::GetModelPackage(payload);

    const flatbuffers::String* version = package->converter_version();
    if (version == nullptr) {
        QIV_LOGE("Converter Version Missing\n");
        return;
    }
    if (major_version(version->str()) >= 2) {
        QIV_LOGE("Model version is not compatible with current SDK.\n");
        return;
    }

    const fb::RuntimeConfig* runtime = package->runtime_config();
    if (runtime == nullptr) {
        QIV_LOGE("Runtime Config Missing\n");
        return;
    }
    out.watermark = runtime->watermark();

    const auto* backends = package->backends();
    if (backends == nullptr) {
        QIV_LOGE("Backend is missing\n");
        return;
    }
    const fb::BackendEntry* entry = nullptr;
    for (const fb::BackendEntry* candidate : *backends) {
        if (entry_matches(candidate, selector, is_hiai)) {
            entry = candidate;
            break;
        }
    }
    if (entry == nullptr) {
        QIV_LOGE("no spec: %s\n", out.spec_name.c_str());
        QIV_LOGE("Correspond backend is missing\n");
        return;
    }
    out.spec_name = "hnq";

    const fb::ModelConfig* config = entry->model_config();
    if (config == nullptr) {
        QIV_LOGE("Model Config Missing\n");
        return;
    }
    out.channel_count = config->four_channel() ? 4 : 1;
    out.model_pad = config->model_pad();
    // Clamped to [0, 1]; with this argument order a NaN scale reads 0.
    out.kernel_input_scale = std::min(1.0f, std::max(0.0f, config->kernel_input_scale()));
    if (config->quant_params()) out.quant_params = config->quant_params()->str();

    const fb::DCNNOffset* dcnn = entry->dcnn_offset();
    if (dcnn == nullptr || dcnn->range() == nullptr) {
        QIV_LOGE("DCNN offset Missing\n");
        return;
    }
    if (dcnn->tensor_name()) out.dcnn_tensor_name = dcnn->tensor_name()->str();
    out.dcnn_byte_offset = dcnn->range()->byte_offset();
    out.dcnn_element_count = dcnn->range()->element_count();
    out.dcnn_element_kind = dcnn->range()->element_kind();

    const auto* model_bytes = entry->model_bytes();
    if (model_bytes == nullptr) {
        QIV_LOGE("Model Bytes is missing\n");
        return;
    }
    if (!split_model_bytes(out, *model_bytes, entry->kind())) {
        QIV_LOGE("Number of bytes not match\n");
        return;
    }
    if (!check_fields(out)) {
        out.main_network.clear();
        out.second_network.clear();
        out.kernel_network.clear();
        out.has_second_network = false;
        return;
    }
    out.valid = true;
}

}  // namespace srqiv
