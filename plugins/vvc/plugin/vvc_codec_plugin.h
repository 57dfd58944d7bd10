// The codec plug-in "vvc" and its FFmpeg decoder "vvc": the host's codec
// registry and the host's FFmpeg build learn of the decoder when the library is
// loaded.
#pragma once

#include <orvia_host/ICodecPlugin.h>
#include <orvia_host/tornelffmpeg.h>

#define VVC_PLUGIN_EXPORT __attribute__((visibility("default")))

namespace Orvia {

class VVC_PLUGIN_EXPORT vvcCodecPlugin : public ICodecPlugin, public codecPluginManager {
public:
    explicit vvcCodecPlugin(AVCodecID codecId);
    ~vvcCodecPlugin() override;
    const AVCodec* getAVCodecItem() override;

    static vvcCodecPlugin se;
};

}  // namespace Orvia

extern "C" {
VVC_PLUGIN_EXPORT const AVCodec* getVVCDecoder(void);
}
