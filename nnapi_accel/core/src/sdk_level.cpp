#include "sdk_level.h"

#include <sys/system_properties.h>

namespace QIV {

int sdk_level() {
    char value[PROP_VALUE_MAX] = {};
    if (__system_property_get("ro.build.version.sdk", value) < 1) return -1;
    long level = 0;
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) {
        level = level * 10 + (*p - '0');
        if (level > 1000000) break;  // no API level is that large
    }
    return int(level);
}

}  // namespace QIV
