// The host's codec plug-in base and its registry.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec.h>
#include <libavcodec/codec_id.h>
}

namespace Orvia {

class ICodecPlugin {
public:
    explicit ICodecPlugin(AVCodecID codecId) : codec_id(codecId) {}
    virtual ~ICodecPlugin() = default;

    // The decoder record of the plug-in (for the FFmpeg side).
    virtual const AVCodec* getAVCodecItem() = 0;

    // Host function; may throw std::bad_alloc.
    void setCodecName(const std::string& name);
    const std::string& getCodecName() const { return codec_name; }
    AVCodecID getCodecId() const { return codec_id; }

protected:
    AVCodecID codec_id;
    std::string codec_name;
};

}  // namespace Orvia

class codecPluginManager {
public:
    // Called once by each codec plug-in while it is being loaded. The plug-in
    // must live as long as the process.
    static void addCodecPlugin(Orvia::ICodecPlugin* plugin);

    // Host side: plug-ins in registration order, lookup by codec name or id.
    static std::vector<Orvia::ICodecPlugin*> codecPlugins();
    static Orvia::ICodecPlugin* findCodecPlugin(const std::string& name);
    static Orvia::ICodecPlugin* findCodecPlugin(AVCodecID id);
};
