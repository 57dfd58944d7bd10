// Loads plug-in libraries with dlopen, as the player does, and tells what each
// one's static initialisers registered.
#pragma once

#include <string>
#include <vector>

#include <orvia_host/orvia_host.h>
#include <orvia_platform/decoder_driver.h>

namespace orvia_host {

struct Registrations {
    std::vector<Orvia::IVideoFilter*> videoFilters;
    std::vector<Orvia::IAudioFilter*> audioFilters;
    std::vector<Orvia::ICodecPlugin*> codecPlugins;
    std::vector<const FFExternalDecoder*> decoders;

    bool empty() const {
        return videoFilters.empty() && audioFilters.empty() && codecPlugins.empty() &&
               decoders.empty();
    }
};

struct LoadResult {
    bool loaded = false;
    std::string error;        // why the library could not be loaded
    Registrations added;      // what this load registered
};

// Loads one library (never unloaded). Errors name the path and the reason.
LoadResult loadPlugin(const std::string& path);

// Loads every library; prints a message for each failure and for a library
// that registers nothing. Returns kExitOk or kExitPluginLoad.
int loadPlugins(const std::vector<std::string>& paths);

}  // namespace orvia_host
