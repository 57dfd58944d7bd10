/*
 * Defines fopen, fopen64, open and open64 in front of the C library's own, so that tests decide
 * what a device path contains. A call asks answer_for how to treat the path, then goes to the real
 * function with the same path or a fixture's, fails with ENOENT, or gets an in-memory file holding
 * the override's text. The overrides sit in one map guarded by a mutex, and a change affects later
 * opens, not descriptors already handed out.
 */
#include "orvia_platform/device_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace orvia::platform {
namespace {

std::mutex g_fileMutex;
// Callers hold g_fileMutex. The map is built on first use and never destroyed, so opens made
// during static initialisation or destruction still find it.
std::map<std::string, FileProbe>& fileOverrides() {
    static auto* m = new std::map<std::string, FileProbe>;
    return *m;
}

struct EnvFixture {
    const char* device_path;
    const char* variable;
};
constexpr EnvFixture kEnvFixtures[] = {
    {"/proc/cpuinfo", "ORVIA_PROC_CPUINFO"},
    {"/sys/devices/soc0/chip_name", "ORVIA_SOC0_CHIP_NAME"},
};

// How one open of `path` is answered.
struct Answer {
    enum Kind { kReal, kRedirect, kText, kMissing } kind = kReal;
    std::string value;  // the fixture path or the text
};

// The path must match as written; a relative or differently spelled path goes to the real file.
// The override's text is copied under the lock, so a later reset cannot disturb an open in
// progress.
Answer answer_for(const char* path) {
    Answer a;
    if (path == nullptr || path[0] != '/') return a;
    {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        auto it = fileOverrides().find(path);
        if (it != fileOverrides().end()) {
            if (!it->second.text) {
                a.kind = Answer::kMissing;
            } else {
                a.kind = Answer::kText;
                a.value = *it->second.text;
            }
            return a;
        }
    }
    for (const EnvFixture& f : kEnvFixtures) {
        if (std::strcmp(path, f.device_path) != 0) continue;
        const char* fixture = std::getenv(f.variable);
        // An empty variable counts as unset, which leaves the answer at kReal.
        if (fixture && *fixture) {
            a.kind = Answer::kRedirect;
            a.value = fixture;
        }
        break;
    }
    return a;
}

// A read-only descriptor over `text`, positioned at its start.
int text_fd(const std::string& text) {
    const int fd = memfd_create("orvia-device-file", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    // write may take only part of the text, so it is repeated until all of it is in.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += size_t(n);
    }
    // Writing left the offset at the end, where a reader would meet end of file at once.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// RTLD_NEXT looks past the object holding this code; otherwise the lookup could find the wrapper
// itself and recurse without end.
template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using FopenFn = FILE* (*)(const char*, const char*);
using OpenFn = int (*)(const char*, int, ...);

FILE* wrapped_fopen(const char* name, const char* path, const char* mode) {
    static const FopenFn real = next_symbol<FopenFn>(name);
    const Answer a = answer_for(path);
    switch (a.kind) {
        case Answer::kReal: return real(path, mode);
        // The fixture's path goes straight to the real function, so it is not itself looked up in
        // the overrides.
        case Answer::kRedirect: return real(a.value.c_str(), mode);
        case Answer::kMissing: errno = ENOENT; return nullptr;
        case Answer::kText: break;
    }
    const int fd = text_fd(a.value);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "r");
    // On success the stream owns the descriptor and fclose closes it.
    if (!file) close(fd);
    return file;
}

int wrapped_open(const char* name, const char* path, int flags, mode_t mode) {
    static const OpenFn real = next_symbol<OpenFn>(name);
    const Answer a = answer_for(path);
    switch (a.kind) {
        case Answer::kReal: return real(path, flags, mode);
        case Answer::kRedirect: return real(a.value.c_str(), flags, mode);
        case Answer::kMissing: errno = ENOENT; return -1;
        case Answer::kText: break;
    }
    return text_fd(a.value);
}

// The mode is read only when the flags say that the caller passed one. O_TMPFILE includes the
// O_DIRECTORY bit, so comparing the full mask keeps a plain directory open from counting as one.
mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

void override_device_file(const std::string& device_path, std::optional<FileProbe> probe) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    if (probe)
        fileOverrides()[device_path] = std::move(*probe);
    else
        fileOverrides().erase(device_path);
}

void reset_device_files() {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    fileOverrides().clear();
}

}  // namespace orvia::platform

extern "C" {

FILE* fopen(const char* path, const char* mode) {
    return orvia::platform::wrapped_fopen("fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    return orvia::platform::wrapped_fopen("fopen64", path, mode);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = orvia::platform::mode_argument(flags, args);
    va_end(args);
    return orvia::platform::wrapped_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = orvia::platform::mode_argument(flags, args);
    va_end(args);
    return orvia::platform::wrapped_open("open64", path, flags, mode);
}

}  // extern "C"
