// The system property read that Android's C library provides.
#pragma once

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the property's value (at most PROP_VALUE_MAX bytes with the
// terminating NUL) into `value` and returns its length; an unset property
// gives 0 and an empty string.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
