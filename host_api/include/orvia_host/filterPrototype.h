// The host's registry of filter prototypes, and the option keys and event
// texts shared between the host and its filters.
#pragma once

#include <string>
#include <vector>

namespace Orvia {
class IVideoFilter;
class IAudioFilter;
}  // namespace Orvia

class filterPrototype {
public:
    // Option keys, compared whole with the key given to setOption.
    static constexpr const char* VIDEO_FPS_OPTION = "video_fps";
    static constexpr const char* PLAYER_SPEED_OPTION = "player_speed";
    static constexpr const char* FILTER_OPTION = "filter_option";
    static constexpr const char* FILTER_CONFIG_KEY_OPTIONS = "filter_config_options";
    // Event texts a filter reports after its name and ":".
    static constexpr const char* FILTER_INVALID_OVER_FPS = "invalid_over_fps";
    static constexpr const char* FILTER_INVALID_PERFORMANCE = "invalid_performance";
    static constexpr const char* FILTER_VALID_RECOVERY = "valid_recovery";

    virtual ~filterPrototype() = default;

    // Called once by each plug-in while it is being loaded. The prototype must
    // live as long as the process (plug-ins are never unloaded).
    static void addPrototype(Orvia::IVideoFilter* prototype);
    static void addPrototype(Orvia::IAudioFilter* prototype);

    // Host side: prototypes in registration order, and lookup by name. A
    // prototype matches when its getName() equals the name or its
    // is_supported accepts it.
    static std::vector<Orvia::IVideoFilter*> videoPrototypes();
    static std::vector<Orvia::IAudioFilter*> audioPrototypes();
    static Orvia::IVideoFilter* findVideoFilter(const std::string& name);
    static Orvia::IAudioFilter* findAudioFilter(const std::string& name);
};
