// The codec plug-in "av3a" and its FFmpeg decoder "libav3adec".
#pragma once

#include <orvia_host/ICodecPlugin.h>
#include <orvia_host/tornelffmpeg.h>

#define AV3A_PLUGIN_EXPORT __attribute__((visibility("default")))

// The host FFmpeg build's identifier of AVS3 audio.
#define AV3A_CODEC_ID 88090

namespace Orvia {

class AV3A_PLUGIN_EXPORT av3aCodecPlugin : public ICodecPlugin, public codecPluginManager {
public:
    explicit av3aCodecPlugin(AVCodecID codecId);
    ~av3aCodecPlugin() override;
    const AVCodec* getAVCodecItem() override;

    static av3aCodecPlugin se;
};

}  // namespace Orvia

extern "C" {
AV3A_PLUGIN_EXPORT const AVCodec* getAV3ADecoder(void);
AV3A_PLUGIN_EXPORT const AVCodec* getAV3ADecoderInner(void);
}
