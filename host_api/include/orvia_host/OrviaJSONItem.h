// The host's reader of JSON options: a top-level object and typed getters that
// fall back to a default.
#pragma once

#include <string>

struct cJSON;

class OrviaJSONItem {
public:
    explicit OrviaJSONItem(const std::string& text);
    ~OrviaJSONItem();

    OrviaJSONItem(const OrviaJSONItem&) = delete;
    OrviaJSONItem& operator=(const OrviaJSONItem&) = delete;

    // True when the text parsed as a JSON object.
    bool isValid() const;
    bool hasItem(const std::string& key) const;

    // Strings as they are; numbers, booleans, null, arrays and objects as their
    // JSON text. Missing key: the default.
    std::string getString(const std::string& key, const std::string& def = std::string()) const;
    // Numbers (truncated toward zero, clamped to the int range), booleans as 0
    // or 1, and strings holding a whole decimal number. Anything else: default.
    int getInt(const std::string& key, int def) const;
    // Numbers, booleans as 0 or 1, and strings holding a whole number.
    double getDouble(const std::string& key, double def) const;
    // Booleans, numbers (non-zero is true), and the strings "true" and "false".
    bool getBool(const std::string& key, bool def) const;

private:
    const cJSON* item(const std::string& key) const;

    cJSON* root_;
};
