/*
 * Loads shared libraries and finds out what each one registered by comparing the global registries
 * before and after dlopen. The libraries' static initialisers do the registering while dlopen
 * runs, so the two snapshots must enclose that call. Loading a list goes on past a bad entry, so
 * one run reports every failure.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "exit_codes.h"

namespace orvia_host {
namespace {

Registrations snapshot() {
    Registrations r;
    r.videoFilters = filterPrototype::videoPrototypes();
    r.audioFilters = filterPrototype::audioPrototypes();
    r.codecPlugins = codecPluginManager::codecPlugins();
    r.decoders = tornel::externalDecoders();
    return r;
}

// Keeps the items of the later list that the earlier one lacks, in registration order. The items
// are pointers here, so identity is compared, not content.
template <typename T>
std::vector<T> added(const std::vector<T>& before, const std::vector<T>& after) {
    std::vector<T> out;
    for (const T& item : after)
        if (std::find(before.begin(), before.end(), item) == before.end()) out.push_back(item);
    return out;
}

// A shell usually passes on a pattern that matched nothing as it stands, so a wildcard left in a
// missing path suggests an empty match and not a mistyped name.
bool looksLikeGlob(const std::string& path) {
    return path.find_first_of("*?[") != std::string::npos;
}

}  // namespace

LoadResult loadPlugin(const std::string& path) {
    LoadResult result;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        result.error = looksLikeGlob(path)
                           ? "no plug-in library matches " + path + " (nothing built yet?)"
                           : "no such plug-in library: " + path;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = path + " is not a file";
        return result;
    }
    // A path without a slash would make dlopen search the library path.
    std::string loadPath = path.find('/') == std::string::npos ? "./" + path : path;
    Registrations before = snapshot();
    // Local binding: plug-ins must not resolve each other's symbols.
    void* handle = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message once read, so it is called once and the pointer kept.
        const char* why = dlerror();
        result.error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return result;
    }
    Registrations after = snapshot();
    result.loaded = true;
    result.added.videoFilters = added(before.videoFilters, after.videoFilters);
    result.added.audioFilters = added(before.audioFilters, after.audioFilters);
    result.added.codecPlugins = added(before.codecPlugins, after.codecPlugins);
    result.added.decoders = added(before.decoders, after.decoders);
    return result;
}

int loadPlugins(const std::vector<std::string>& paths) {
    int status = kExitOk;
    for (const std::string& path : paths) {
        LoadResult r = loadPlugin(path);
        if (!r.loaded) {
            std::fprintf(stderr, "orvia-host: %s\n", r.error.c_str());
            // A later success does not reset the status: one bad library makes the whole call
            // return kExitPluginLoad.
            status = kExitPluginLoad;
        } else if (r.added.empty()) {
            // Opening a library a second time only returns the existing handle. Its initialisers
            // do not run again, so both snapshots are equal.
            std::fprintf(stderr, "orvia-host: %s registers nothing (or was loaded already)\n",
                         path.c_str());
            status = kExitPluginLoad;
        }
    }
    return status;
}

}  // namespace orvia_host
