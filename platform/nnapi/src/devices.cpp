// The substitute's devices, fixed at first use from the test setting, the
// environment, or a single device that accepts everything.
#include <orvia_platform/nnapi_substitute.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "objects.h"

namespace nnsub {
namespace {

// Guards g_text and g_text_set, which nnsub_set_devices writes and build_devices reads.
std::mutex g_mutex;
std::string g_text;
// Tells "never set" from "set to empty": an empty setting means no devices, while an unset one
// falls through to the environment.
bool g_text_set = false;

// Keeps empty pieces, so "a,,b" gives "a", "", "b", and an empty text gives one empty piece. The
// result therefore has at least one element, which parse_device relies on when it reads fields[0].
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos
                                                                    : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// An unknown name gives -2, distinct from the -1 that parse_device stores for a deny item without
// a type.
int32_t type_code(const std::string& t) {
    if (t == "f32") return ANEURALNETWORKS_TENSOR_FLOAT32;
    if (t == "f16") return ANEURALNETWORKS_TENSOR_FLOAT16;
    if (t == "q8") return ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
    return -2;
}

// Reads "name|key=value|...". For example "a|types=f32,q8|deny=3:f16" gives name "a", f32 and q8
// on, f16 off, and operation 3 denied for half-precision tensors. Keys left out keep the defaults
// of Device, and unknown keys are ignored.
Device parse_device(const std::string& text) {
    Device d;
    const std::vector<std::string> fields = split(text, '|');
    d.name = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) {
        const size_t eq = fields[i].find('=');
        if (eq == std::string::npos) continue;
        const std::string key = fields[i].substr(0, eq);
        const std::string value = fields[i].substr(eq + 1);
        if (key == "type") {
            d.type = std::atoi(value.c_str());
        } else if (key == "version") {
            d.version = value;
        } else if (key == "types") {
            // The list replaces the defaults, so a type it does not name ends up off.
            d.f32 = d.f16 = d.q8 = false;
            for (const std::string& t : split(value, ',')) {
                if (t == "f32") d.f32 = true;
                if (t == "f16") d.f16 = true;
                if (t == "q8") d.q8 = true;
            }
        } else if (key == "pc") {
            d.per_channel = value == "1";
        } else if (key == "deny") {
            for (const std::string& item : split(value, ',')) {
                // "deny=" splits into one empty item, which atoi would turn into a denial of
                // operation 0.
                if (item.empty()) continue;
                const size_t colon = item.find(':');
                // atoi stops at the colon, so "3:f16" yields 3.
                const int32_t op = std::atoi(item.c_str());
                const int32_t type =
                    colon == std::string::npos ? -1 : type_code(item.substr(colon + 1));
                d.deny.emplace_back(op, type);
            }
        }
    }
    return d;
}

// The devices themselves; they (and the name strings handed out) live until
// the process ends.
std::vector<std::unique_ptr<ANeuralNetworksDevice>>& device_storage() {
    // Held by pointer so that the handles given out stay valid when the vector grows.
    static std::vector<std::unique_ptr<ANeuralNetworksDevice>> storage;
    return storage;
}

std::vector<ANeuralNetworksDevice*> build_devices() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    // The test setting wins even when it is empty; the environment is read only if nothing was
    // set.
    if (g_text_set) {
        text = g_text;
    } else if (const char* env = std::getenv("ORVIA_NNAPI_DEVICES")) {
        text = env;
    } else {
        text = "nnapi-reference";
    }
    std::vector<ANeuralNetworksDevice*> list;
    // Needed because split would return one empty piece here, and so a device without a name.
    if (text.empty()) return list;  // no device at all
    for (const std::string& item : split(text, ';')) {
        device_storage().push_back(std::make_unique<ANeuralNetworksDevice>(ANeuralNetworksDevice{parse_device(item)}));
        list.push_back(device_storage().back().get());
    }
    return list;
}

}  // namespace

const std::vector<ANeuralNetworksDevice*>& device_list() {
    // Built once, on the first call, even with several threads calling; later changes to the
    // setting or the environment have no effect.
    static const std::vector<ANeuralNetworksDevice*> list = build_devices();
    return list;
}

// Compares addresses without dereferencing the argument, so an unknown pointer can be tested.
bool is_device(const ANeuralNetworksDevice* device) {
    for (const ANeuralNetworksDevice* d : device_list()) {
        if (d == device) return true;
    }
    return false;
}

}  // namespace nnsub

// Must run before the first call that reaches device_list.
extern "C" void nnsub_set_devices(const char* text) {
    std::lock_guard<std::mutex> lock(nnsub::g_mutex);
    // Null counts as empty text, which means no devices rather than a return to the environment.
    nnsub::g_text = text ? text : "";
    nnsub::g_text_set = true;
}

extern "C" int ANeuralNetworks_getDeviceCount(uint32_t* numDevices) {
    if (!numDevices) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *numDevices = uint32_t(nnsub::device_list().size());
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworks_getDevice(uint32_t devIndex, ANeuralNetworksDevice** device) {
    if (!device) return ANEURALNETWORKS_UNEXPECTED_NULL;
    const auto& list = nnsub::device_list();
    // With an empty list this rejects index 0 too.
    if (devIndex >= list.size()) {
        *device = nullptr;
        return ANEURALNETWORKS_BAD_DATA;
    }
    *device = list[devIndex];
    return ANEURALNETWORKS_NO_ERROR;
}

// The string belongs to the device, so the caller must not free it.
extern "C" int ANeuralNetworksDevice_getName(const ANeuralNetworksDevice* device,
                                             const char** name) {
    if (!device || !name) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *name = device->info.name.c_str();
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksDevice_getType(const ANeuralNetworksDevice* device,
                                             int32_t* type) {
    if (!device || !type) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *type = device->info.type;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksDevice_getVersion(const ANeuralNetworksDevice* device,
                                                const char** version) {
    if (!device || !version) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *version = device->info.version.c_str();
    return ANEURALNETWORKS_NO_ERROR;
}
