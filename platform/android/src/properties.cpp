/*
 * Answers __system_property_get from a table of values set within the process, falling back to
 * environment variables. A lookup tries the table first, and only a name with no entry there
 * reaches the environment, under the name property_env_name builds. The table's changes and its
 * lookups take the same mutex, so one thread may change a property while another reads it.
 */
#include <sys/system_properties.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "orvia_platform/properties.h"

namespace orvia::platform {
namespace {

std::mutex g_propertyMutex;
// name -> value; an empty optional marks a property unset by a test.
std::map<std::string, std::optional<std::string>>& propertyOverrides() {
    // Allocated once and not deleted, so a lookup made while static objects are being destroyed
    // still finds a live map.
    static auto* m = new std::map<std::string, std::optional<std::string>>;
    return *m;
}

}  // namespace

// Dots become underscores and letters upper case, so x.long is read from ANDROID_PROP_X_LONG.
// Names that differ only in case share one variable.
std::string property_env_name(const std::string& name) {
    std::string env = "ANDROID_PROP_";
    for (char c : name)
        env += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return env;
}

void set_property(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_propertyMutex);
    propertyOverrides()[name] = value;
}

void unset_property(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_propertyMutex);
    // The entry stays in the table, holding nullopt, so that it hides the environment;
    // clear_property erases it and lets the environment show through again.
    propertyOverrides()[name] = std::nullopt;
}

void clear_property(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_propertyMutex);
    propertyOverrides().erase(name);
}

void reset_properties() {
    std::lock_guard<std::mutex> lock(g_propertyMutex);
    propertyOverrides().clear();
}

}  // namespace orvia::platform

extern "C" int __system_property_get(const char* name, char* value) {
    using namespace orvia::platform;
    // Terminated first, so that the early returns below leave an empty string.
    value[0] = '\0';
    if (!name) return 0;
    std::string found;
    {
        std::lock_guard<std::mutex> lock(g_propertyMutex);
        auto it = propertyOverrides().find(name);
        if (it != propertyOverrides().end()) {
            if (!it->second) return 0;
            // Copied under the lock, because another thread may replace the value once it is
            // released.
            found = *it->second;
        } else {
            const char* env = std::getenv(property_env_name(name).c_str());
            if (!env) return 0;
            found = env;
        }
    }
    // Property values are at most PROP_VALUE_MAX - 1 characters on a device.
    const size_t n = std::min(found.size(), static_cast<size_t>(PROP_VALUE_MAX - 1));
    std::memcpy(value, found.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}
