// Where system properties come from on this machine. A property reads, in this
// order: a value set by a test with set_property; the environment variable
// ANDROID_PROP_<NAME> (the name upper-cased, '.' as '_', so
// "ro.build.version.sdk" is ANDROID_PROP_RO_BUILD_VERSION_SDK); else it is unset.
#pragma once

#include <string>

namespace orvia::platform {

void set_property(const std::string& name, const std::string& value);
// Makes a property unset for this process even when the environment sets it.
void unset_property(const std::string& name);
// Drops what set_property / unset_property said about one or all properties.
void clear_property(const std::string& name);
void reset_properties();

std::string property_env_name(const std::string& name);

}  // namespace orvia::platform
