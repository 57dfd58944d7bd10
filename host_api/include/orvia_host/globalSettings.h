// The host's process-wide settings: named text properties.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace Orvia {

class globalSettings {
public:
    static globalSettings* GetInstance();

    // The property's text, empty when unset.
    std::string getProperty(const std::string& key);
    // Host side: sets (or, with an empty value, clears) a property.
    void setProperty(const std::string& key, const std::string& value);

private:
    globalSettings() = default;

    std::mutex mutex_;
    std::map<std::string, std::string> properties_;
};

}  // namespace Orvia
