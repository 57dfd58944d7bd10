/*
 * Formats each message in a stack buffer and passes it in one call to the callback held in a
 * single atomic pointer, which the set and reset functions replace.
 */
#include "zel_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kPrefixBytes = 256;
constexpr size_t kLineBytes = 2048;
// Read on every message, by whichever thread logs; any filter instance's
// worker may install its callback while another instance's worker logs.
std::atomic<zel_LogCallback> g_callback{zel_DefaultLogCallback};
}  // namespace

extern "C" {

void zel_FormatLogPrefix(char* buffer, const char* sourceFile, int line) {
    const char* name = sourceFile ? sourceFile : "";
    const char* slash = std::strrchr(name, '/');
    const char* backslash = std::strrchr(name, '\\');
    const char* last = slash > backslash ? slash : backslash;
    if (last) name = last + 1;
    std::snprintf(buffer, kPrefixBytes, "[SorellZel]: (%s: %d) ", name, line);
}

void zel_LogPrint(const char* prefix, const char* format, ...) {
    // Loaded once, so the test and the call use the same pointer; a callback just replaced may
    // therefore still be running after zel_SetLogCallback returns.
    const zel_LogCallback callback = g_callback.load(std::memory_order_acquire);
    if (callback == nullptr) return;
    char line[kLineBytes];
    size_t used = prefix ? strnlen(prefix, kPrefixBytes - 1) : 0;
    std::memcpy(line, prefix, used);
    line[used] = '\0';
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, kLineBytes - used, format, args);
    va_end(args);
    // The length is measured in the buffer because vsnprintf returns the untruncated length: after
    // a 40-character prefix at most 2007 characters fit, whatever it returns.
    callback(line, strnlen(line, kLineBytes));
}

int zel_SetLogCallback(zel_LogCallback callback) {
    // Release pairs with the acquire load in zel_LogPrint, so data the installer wrote beforehand
    // is visible to the callback.
    g_callback.store(callback ? callback : zel_DefaultLogCallback, std::memory_order_release);
    return 0;
}

int zel_ResetLogCallback(void) {
    g_callback.store(zel_DefaultLogCallback, std::memory_order_release);
    return 0;
}

int zel_DefaultLogCallback(const char* text, size_t length) {
    (void)length;
    // Printing through "%s" keeps percent signs in the message from being read as conversions.
    return std::printf("%s", text);
}

}  // extern "C"
