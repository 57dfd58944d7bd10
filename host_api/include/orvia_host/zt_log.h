// The host's log: every plug-in writes through __log_print with a level and
// a tag (the filter's name).
#pragma once

#define ZT_LOG_ERROR 16
#define ZT_LOG_WARNING 24
#define ZT_LOG_INFO 32
#define ZT_LOG_DEBUG 48
#define ZT_LOG_TRACE 56

#ifdef __cplusplus
extern "C" {
#endif

void __log_print(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
