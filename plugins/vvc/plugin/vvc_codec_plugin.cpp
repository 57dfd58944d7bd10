// Registration of the codec plug-in "vvc" with the host's codec registry and of
// its FFmpeg decoder with the host's FFmpeg build, when the library is loaded.
#include "vvc_codec_plugin.h"

#include "vvc_plugin_decoder.h"

extern "C" const AVCodec* getVVCDecoder(void) { return &vvc_plugin_decoder_record()->p; }

namespace Orvia {

vvcCodecPlugin::vvcCodecPlugin(AVCodecID codecId) : ICodecPlugin(codecId) {
    setCodecName("vvc");
    codecPluginManager::addCodecPlugin(this);
    avcodec_register_external_decoder(getVVCDecoder());
}

vvcCodecPlugin::~vvcCodecPlugin() = default;

const AVCodec* vvcCodecPlugin::getAVCodecItem() { return getVVCDecoder(); }

vvcCodecPlugin vvcCodecPlugin::se(AV_CODEC_ID_VVC);

}  // namespace Orvia
