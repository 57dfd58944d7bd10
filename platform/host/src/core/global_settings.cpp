/*
 * Keeps process-wide string properties behind one mutex, in a single instance that is never
 * deleted. Storing an empty value erases the key, so reading it back gives the same empty string
 * as an unset key.
 */
#include <orvia_host/globalSettings.h>

namespace Orvia {

globalSettings* globalSettings::GetInstance() {
    static globalSettings* instance = new globalSettings;
    return instance;
}

std::string globalSettings::getProperty(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = properties_.find(key);
    return it != properties_.end() ? it->second : std::string();
}

void globalSettings::setProperty(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value.empty())
        properties_.erase(key);
    else
        properties_[key] = value;
}

}  // namespace Orvia
