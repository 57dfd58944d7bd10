/*
 * Checks a JSON option text before a filter gets it. The bytes must first be valid UTF-8; then
 * each top-level member of the object goes through a per-key rule, and the first fault found is
 * returned as one line of text. An empty result means nothing to object to, which includes keys
 * without a rule and text that is not an object. The model path lookup parses the text again on
 * its own and does not depend on the check having run.
 */
#include "json_options.h"

#include <cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvia_host {
namespace {

// A number as a filter reads it: a JSON number, or a text holding a plain
// decimal number (what --yaw and the other flags take).
bool numberOf(const cJSON* item, double* v) {
    if (cJSON_IsNumber(item)) {
        *v = item->valuedouble;
        return true;
    }
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    const std::string text = item->valuestring;
    // strtod alone would also take leading blanks, "inf", "nan" and hexadecimal such as "0x10";
    // the character set shuts those out.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "1-2" passes the character test, but strtod stops at the
    // second sign and it is refused. "1e999" does pass, as infinity, so callers test for
    // finiteness where it matters.
    return end != text.c_str() && *end == '\0';
}

// cJSON allocates the printed text, so it is copied into a string and released with cJSON_free.
// "?" stands in when printing fails.
std::string printed(const cJSON* item) {
    std::unique_ptr<char, void (*)(void*)> p(cJSON_PrintUnformatted(item), cJSON_free);
    return p ? std::string(p.get()) : std::string("?");
}

std::string valueFault(const cJSON* item) {
    const std::string key = item->string != nullptr ? item->string : "";
    const std::string given = printed(item);
    double v = 0;
    if (key == "yaw" || key == "pitch" || key == "roll") {
        // A float holds at most 3.4e38 degrees; a larger value would turn
        // into infinity and the sound field into NaN.
        if (!numberOf(item, &v) || !std::isfinite(v) || std::fabs(v) > 3.4e38)
            return "\"" + key + "\" takes degrees (a finite number a float holds), not " + given;
    } else if (key == "surround_mode") {
        // Comparing for equality refuses fractions, infinity and NaN in one test: 2 and "2" pass,
        // 2.5 does not.
        if (!numberOf(item, &v) || !(v == 1.0 || v == 2.0 || v == 3.0))
            return "\"surround_mode\" takes 1, 2 or 3 (the bass effect's three settings), not " + given;
    } else if (key == "dialoguenhance_voice") {
        if (!numberOf(item, &v) || !std::isfinite(v) || v < 1.0)
            return "\"dialoguenhance_voice\" takes a level of 1 or more, not " + given;
    } else if (key == "modelPath") {
        if (!cJSON_IsString(item)) return "\"modelPath\" takes a file name (a JSON text), not " + given;
    } else if (key == "surround_effect_type") {
        if (!cJSON_IsString(item) || (std::strcmp(item->valuestring, "3DSurround") != 0 &&
                                      std::strcmp(item->valuestring, "MegaBass") != 0))
            return "\"surround_effect_type\" takes \"3DSurround\" or \"MegaBass\", not " + given;
    } else if (key == "enable_surround" || key == "enable_dialoguenhance" || key == "enable_normalizer") {
        const bool text = cJSON_IsString(item) && (std::strcmp(item->valuestring, "true") == 0 ||
                                                   std::strcmp(item->valuestring, "false") == 0);
        if (!cJSON_IsBool(item) && !text) return "\"" + key + "\" takes true or false, not " + given;
    }
    return {};
}

}  // namespace

// Walks the text one sequence at a time. The lead byte gives the sequence length and the smallest
// code point that needs it; a fault is reported at the lead byte, even when a later byte is the
// wrong one.
size_t invalidUtf8At(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = s[i];
        size_t length = 0;
        unsigned min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, min = 0x10000;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + length > n) return i;
        // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For
        // E2 82 AC the code grows 0x2, 0x82, 0x20ac, which is at least 0x800 and so accepted; C0
        // 80 yields 0, below 0x80, and is refused as overlong.
        unsigned code = c & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return i;
            code = (code << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
        if (code < min || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return i;
        i += length;
    }
    return std::string::npos;
}

std::string jsonOptionFault(const std::string& text) {
    if (const size_t at = invalidUtf8At(text); at != std::string::npos)
        return "the text is not valid UTF-8 (byte " + std::to_string(at) + ")";
    // Text that is not a JSON object is the filter's to refuse: it says so.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return {};
    // Walking the members instead of looking keys up also checks repeated keys, whichever of them
    // a reader would pick. Nested objects are not entered.
    for (const cJSON* item = root->child; item != nullptr; item = item->next)
        if (std::string fault = valueFault(item); !fault.empty()) return fault;
    return {};
}

std::string jsonModelPath(const std::string& text) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
    // The type test below accepts a null item, so unparsable text, a missing key and a value that
    // is not text all end as an empty path.
    const cJSON* path = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "modelPath") : nullptr;
    return cJSON_IsString(path) && path->valuestring != nullptr ? path->valuestring : "";
}

}  // namespace orvia_host
