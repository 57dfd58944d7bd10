/*
 * Turns a JSON configuration into the package contents that the container is built from, loading
 * the network files it names. load_writer_config reads and parses the text, then a Reader walks
 * the tree from the package down to each backend. Its checks return false after storing a message,
 * and callers pass that false straight up, so the first problem found ends the load and is the one
 * reported. Optional members that are absent leave the defaults in place, while unknown names in
 * the objects it checks are refused.
 */
#include "writer_config.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>

namespace srqiv_tool {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Gives "cfg" for "cfg/a.json" and "." for "a.json". For "/a.json" the result is empty, which
// still works because network() adds the slash itself.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Holds the directory for relative paths and a borrowed pointer for the message. The string behind
// error must outlive the reader and must not be null.
class Reader {
public:
    Reader(std::string base_dir, std::string* error) : base_(std::move(base_dir)), error_(error) {}

    // The result is false in each case, so a check can store its message and leave with a single
    // return statement.
    bool fail(const std::string& message) {
        *error_ = message;
        return false;
    }

    // Refuses members this format does not know, so that a typo is not ignored.
    bool only_known(const cJSON* object, const std::set<std::string>& known, const std::string& where) {
        // Looks at direct members only, so nested objects need their own call, as dcnn has. The
        // object must be a JSON object, since array items have no name to compare.
        for (const cJSON* item = object->child; item; item = item->next)
            if (!known.count(item->string)) return fail(where + ": unknown member \"" + item->string + "\"");
        return true;
    }

    // A missing member counts as success and leaves *out empty, so the caller decides whether it
    // is required. Both bounds are inclusive.
    bool integer(const cJSON* object, const char* name, double low, double high, std::optional<double>* out,
                 const std::string& where) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
        if (!item) return true;
        // JSON numbers arrive as doubles, so 3.0 passes and 3.5 is refused. The range test must
        // come before the callers' casts to narrower integers, which would otherwise not be able
        // to hold the value.
        if (!cJSON_IsNumber(item) || item->valuedouble != std::floor(item->valuedouble) ||
            item->valuedouble < low || item->valuedouble > high)
            return fail(where + ": \"" + name + "\" must be an integer in [" + std::to_string((long long)low) +
                        ", " + std::to_string((long long)high) + "]");
        *out = item->valuedouble;
        return true;
    }

    // Loads the file named by a member into bytes. If the member is absent and not required, bytes
    // is left as it was.
    bool network(const cJSON* object, const char* name, bool required, std::vector<uint8_t>* bytes,
                 const std::string& where) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
        if (!item) return required ? fail(where + ": \"" + name + "\" is required") : true;
        if (!cJSON_IsString(item)) return fail(where + ": \"" + name + "\" must be a file path");
        std::string path = item->valuestring;
        // Relative names are resolved against the configuration's directory, not the working
        // directory: "main.tflite" in "cfg/a.json" is read from "cfg/main.tflite".
        if (path.empty() || path[0] != '/') path = base_ + "/" + path;
        std::string text;
        if (!read_file(path, &text)) return fail(where + ": cannot read " + path);
        bytes->assign(text.begin(), text.end());
        return true;
    }

    // Fills b in place and may leave it half filled on failure. It dereferences model_config and
    // dcnn without creating them, so a default BackendContents must already provide both.
    bool backend(const cJSON* item, size_t index, srqiv::BackendContents* b) {
        const std::string where = "backends[" + std::to_string(index) + "]";
        if (!cJSON_IsObject(item)) return fail(where + " must be an object");
        if (!only_known(item, {"kind", "four_channel", "kernel_input_scale", "model_pad", "quant_params",
                               "dcnn", "main_network", "second_network", "kernel_network"},
                        where))
            return false;
        std::optional<double> kind, pad;
        if (!integer(item, "kind", 3, 5, &kind, where)) return false;
        // integer() accepts a missing member, so the requirement needs this separate test before
        // *kind is read.
        if (!kind) return fail(where + ": \"kind\" is required");
        b->kind = static_cast<uint8_t>(*kind);
        srqiv::ModelConfigContents& config = *b->model_config;
        if (const cJSON* four = cJSON_GetObjectItemCaseSensitive(item, "four_channel")) {
            if (!cJSON_IsBool(four)) return fail(where + ": \"four_channel\" must be true or false");
            config.four_channel = cJSON_IsTrue(four);
        }
        if (const cJSON* scale = cJSON_GetObjectItemCaseSensitive(item, "kernel_input_scale")) {
            if (!cJSON_IsNumber(scale)) return fail(where + ": \"kernel_input_scale\" must be a number");
            config.kernel_input_scale = static_cast<float>(scale->valuedouble);
        }
        if (!integer(item, "model_pad", INT32_MIN, INT32_MAX, &pad, where)) return false;
        if (pad) config.model_pad = static_cast<int32_t>(*pad);
        if (const cJSON* quant = cJSON_GetObjectItemCaseSensitive(item, "quant_params")) {
            // A string is taken as it stands and not parsed, whereas an object is turned back into
            // compact JSON text. Names inside the object are not checked.
            if (cJSON_IsString(quant)) {
                config.quant_params = quant->valuestring;
            } else if (cJSON_IsObject(quant)) {
                // cJSON allocates the printed text, and it has to be released with cJSON_free; the
                // pointer does that on each way out of the block.
                std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(quant), cJSON_free);
                if (!text) return fail(where + ": cannot print \"quant_params\"");
                config.quant_params = text.get();
            } else {
                return fail(where + ": \"quant_params\" must be an object or a string");
            }
        }
        // Without this member b->dcnn keeps its defaults. When it is present all four fields are
        // overwritten, so an empty object sets an empty name and three zeros.
        if (const cJSON* dcnn = cJSON_GetObjectItemCaseSensitive(item, "dcnn")) {
            const std::string at = where + ".dcnn";
            if (!cJSON_IsObject(dcnn)) return fail(at + " must be an object");
            if (!only_known(dcnn, {"tensor_name", "byte_offset", "element_count", "element_kind"}, at))
                return false;
            std::optional<double> offset, count, element_kind;
            if (!integer(dcnn, "byte_offset", INT32_MIN, INT32_MAX, &offset, at) ||
                !integer(dcnn, "element_count", INT32_MIN, INT32_MAX, &count, at) ||
                !integer(dcnn, "element_kind", 0, 1, &element_kind, at))
                return false;
            const cJSON* name = cJSON_GetObjectItemCaseSensitive(dcnn, "tensor_name");
            if (name && !cJSON_IsString(name)) return fail(at + ": \"tensor_name\" must be a string");
            b->dcnn->tensor_name = name ? name->valuestring : "";
            b->dcnn->byte_offset = static_cast<int32_t>(offset.value_or(0));
            b->dcnn->element_count = static_cast<int32_t>(count.value_or(0));
            b->dcnn->element_kind = static_cast<uint8_t>(element_kind.value_or(0));
        }
        // Kind 5 must have a second network and the other kinds must not. The explicit refusal is
        // needed because network() would otherwise load the file for kind 3 or 4 as well.
        const bool with_second = *b->kind == 5;
        if (!with_second && cJSON_GetObjectItemCaseSensitive(item, "second_network"))
            return fail(where + ": \"second_network\" belongs to kind 5 only");
        // Evaluation stops at the first failure, so later files are not read and the first message
        // is not overwritten.
        return network(item, "main_network", true, &b->main_network, where) &&
               network(item, "second_network", with_second, &b->second_network, where) &&
               network(item, "kernel_network", true, &b->kernel_network, where);
    }

    bool package(const cJSON* root, srqiv::PackageContents* contents) {
        if (!cJSON_IsObject(root)) return fail("the configuration must be a JSON object");
        if (!only_known(root, {"converter_version", "watermark", "backends"}, "configuration")) return false;
        if (const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "converter_version")) {
            if (!cJSON_IsString(version)) return fail("\"converter_version\" must be a string");
            contents->converter_version = version->valuestring;
        }
        if (const cJSON* watermark = cJSON_GetObjectItemCaseSensitive(root, "watermark")) {
            if (!cJSON_IsBool(watermark)) return fail("\"watermark\" must be true or false");
            contents->watermark = cJSON_IsTrue(watermark);
        }
        const cJSON* backends = cJSON_GetObjectItemCaseSensitive(root, "backends");
        // An absent member gives a null pointer, which cJSON_IsArray reports as false, so this
        // covers missing, wrongly typed and empty lists alike.
        if (!cJSON_IsArray(backends) || cJSON_GetArraySize(backends) == 0)
            return fail("\"backends\" must be a non-empty array");
        size_t index = 0;
        // Follows the linked list directly, since cJSON looks up array items by walking from the
        // start. The index serves the messages, where the first entry is backends[0].
        for (const cJSON* item = backends->child; item; item = item->next, ++index) {
            srqiv::BackendContents b;
            if (!backend(item, index, &b)) return false;
            // A backend is added only once complete, but those before a faulty one remain in
            // contents, so callers must not use the contents after a false result.
            contents->backends.push_back(std::move(b));
        }
        return true;
    }

private:
    std::string base_;
    std::string* error_;
};

}  // namespace

// If reading or parsing fails, *contents is left untouched; after that it is reset, so nothing
// from an earlier load survives. Neither pointer may be null.
bool load_writer_config(const std::string& config_path, srqiv::PackageContents* contents, std::string* error) {
    std::string text;
    if (!read_file(config_path, &text)) {
        *error = "cannot read " + config_path;
        return false;
    }
    // The explicit length means the text needs no terminating zero. root owns the whole tree, and
    // the item pointers used by Reader are valid only while it lives.
    JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!root) {
        *error = config_path + " is not valid JSON";
        return false;
    }
    *contents = srqiv::PackageContents{};
    return Reader(directory_of(config_path), error).package(root.get(), contents);
}

}  // namespace srqiv_tool
