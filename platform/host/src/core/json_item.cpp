// OrviaJSONItem over cJSON. Hosts send option values both as JSON strings and
// as bare numbers, so the getters convert between the two where the meaning is
// plain.
#include <orvia_host/OrviaJSONItem.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

namespace {

// A whole decimal number in a string, e.g. "30" or "-1.5".
bool parseNumber(const char* text, double* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    double v = std::strtod(text, &end);
    // The end check refuses trailing text such as "30fps" or "30 ", though strtod skips leading
    // white space. "inf" and "nan" parse but fail isfinite.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Converting an out-of-range double to int is undefined, so the value is clamped first: 1e10
// becomes INT_MAX, while -1.5 becomes -1.
int toInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);  // truncates toward zero
}

cJSON* parseWhole(const std::string& text) {
    const char* end = nullptr;
    cJSON* root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    if (root == nullptr) return nullptr;
    // Only white space may follow the value.
    const char* stop = text.data() + text.size();
    // strchr also matches the terminating zero of its list, so a zero byte inside the text needs
    // the separate test to stop the loop. For "{} x" it stops at x and the text is refused.
    while (end != nullptr && end < stop && std::strchr(" \t\r\n", *end) != nullptr && *end != '\0')
        ++end;
    if (end != stop) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

}  // namespace

OrviaJSONItem::OrviaJSONItem(const std::string& text) : root_(parseWhole(text)) {}

OrviaJSONItem::~OrviaJSONItem() { cJSON_Delete(root_); }

// The root must be an object. Text such as "[1]" parses and is kept until destruction, but every
// lookup in it finds nothing.
bool OrviaJSONItem::isValid() const { return root_ != nullptr && cJSON_IsObject(root_); }

// The result belongs to root_ and must not be freed. Null makes the getters fall back to their
// default.
const cJSON* OrviaJSONItem::item(const std::string& key) const {
    if (!isValid()) return nullptr;
    return cJSON_GetObjectItemCaseSensitive(root_, key.c_str());
}

bool OrviaJSONItem::hasItem(const std::string& key) const { return item(key) != nullptr; }

std::string OrviaJSONItem::getString(const std::string& key, const std::string& def) const {
    const cJSON* it = item(key);
    if (it == nullptr) return def;
    if (cJSON_IsString(it)) return it->valuestring != nullptr ? it->valuestring : "";
    // Values other than strings come back as compact JSON text: the number 30 gives "30", a null
    // gives "null", and nested objects are printed whole.
    char* printed = cJSON_PrintUnformatted(it);
    if (printed == nullptr) return def;
    std::string text(printed);
    // The printed text comes from cJSON's allocator, so it is released through cJSON_free once
    // copied.
    cJSON_free(printed);
    return text;
}

// Fractions are cut, so both 1.9 and "1.9" give 1. A null, an array, an object or a string that is
// not a whole number text gives def.
int OrviaJSONItem::getInt(const std::string& key, int def) const {
    double v = 0;
    const cJSON* it = item(key);
    if (it == nullptr) return def;
    if (cJSON_IsNumber(it)) return toInt(it->valuedouble);
    if (cJSON_IsBool(it)) return cJSON_IsTrue(it) ? 1 : 0;
    if (cJSON_IsString(it) && parseNumber(it->valuestring, &v)) return toInt(v);
    return def;
}

double OrviaJSONItem::getDouble(const std::string& key, double def) const {
    double v = 0;
    const cJSON* it = item(key);
    if (it == nullptr) return def;
    if (cJSON_IsNumber(it)) return it->valuedouble;
    if (cJSON_IsBool(it)) return cJSON_IsTrue(it) ? 1.0 : 0.0;
    if (cJSON_IsString(it) && parseNumber(it->valuestring, &v)) return v;
    return def;
}

bool OrviaJSONItem::getBool(const std::string& key, bool def) const {
    const cJSON* it = item(key);
    if (it == nullptr) return def;
    if (cJSON_IsBool(it)) return cJSON_IsTrue(it);
    if (cJSON_IsNumber(it)) return it->valuedouble != 0.0;
    // Only the exact lower-case words count; "True" and even "1" give def, although the bare
    // number 1 gives true.
    if (cJSON_IsString(it) && it->valuestring != nullptr) {
        if (std::strcmp(it->valuestring, "true") == 0) return true;
        if (std::strcmp(it->valuestring, "false") == 0) return false;
    }
    return def;
}
