// The effect library's log: every message is one line that starts with the
// library's tag and the reporting source file and line, handed whole to one
// process-wide callback (standard output unless the host installs another).
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*zel_LogCallback)(const char* text, size_t length);

// Writes "[SorellZel]: (<file>: <line>) " into buffer (256 bytes), with
// only the last component of the source path.
void zel_FormatLogPrefix(char* buffer, const char* sourceFile, int line);
// Prefix plus the formatted message, cut to 2047 characters, to the callback.
void zel_LogPrint(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
// NULL installs the default (printing) callback. Returns 0. Any thread may
// install a callback while others log: each message goes whole to either the
// callback before or the one after.
int zel_SetLogCallback(zel_LogCallback callback);
int zel_ResetLogCallback(void);
int zel_DefaultLogCallback(const char* text, size_t length);

#ifdef __cplusplus
}
#endif

// One message from the calling module: ZEL_LOG("module", "format", ...).
#define ZEL_LOG(module, ...)                                   \
    do {                                                       \
        char zelPrefix_[256];                                  \
        zel_FormatLogPrefix(zelPrefix_, module, __LINE__);     \
        zel_LogPrint(zelPrefix_, __VA_ARGS__);                 \
    } while (0)
