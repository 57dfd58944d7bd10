// avcodec_register_external_decoder and the host's lookup of what registered.
#include <orvia_platform/decoder_driver.h>

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Holds borrowed pointers in registration order; a plug-in's record must stay valid after it
// registers.
struct Registry {
    std::mutex mutex;
    std::vector<const FFExternalDecoder*> decoders;
};

// Never destroyed: plug-ins may still look at it while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

// Registering the same record again succeeds without adding it twice, while a different record
// with a name already taken gets EEXIST.
extern "C" int avcodec_register_external_decoder(const AVCodec* codec) {
    if (codec == nullptr || codec->name == nullptr || codec->name[0] == '\0') {
        av_log(nullptr, AV_LOG_ERROR, "external decoder without a name refused\n");
        return AVERROR(EINVAL);
    }
    // The cast relies on the AVCodec being the first member of the plug-in's larger record, so a
    // bare AVCodec must not be passed.
    const auto* decoder = reinterpret_cast<const FFExternalDecoder*>(codec);
    // With an option class, the private data must have room for the class pointer that opening a
    // session stores there: with 8-byte pointers a size of 4 is refused and 8 is accepted.
    if (decoder->decode == nullptr || decoder->priv_data_size < 0 ||
        (codec->priv_class != nullptr &&
         decoder->priv_data_size < static_cast<int>(sizeof(const AVClass*)))) {
        av_log(nullptr, AV_LOG_ERROR, "external decoder %s: incomplete record refused\n",
               codec->name);
        return AVERROR(EINVAL);
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The search and the append share one lock, so two threads cannot both add the same name.
    for (const FFExternalDecoder* known : r.decoders) {
        if (known == decoder) return 0;
        if (std::strcmp(known->p.name, codec->name) == 0) {
            av_log(nullptr, AV_LOG_ERROR, "external decoder %s is already registered\n",
                   codec->name);
            return AVERROR(EEXIST);
        }
    }
    r.decoders.push_back(decoder);
    return 0;
}

namespace tornel {

// A copy taken under the lock, which lets the lookups below iterate without holding it.
std::vector<const FFExternalDecoder*> externalDecoders() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.decoders;
}

const FFExternalDecoder* findExternalDecoder(const std::string& name) {
    for (const FFExternalDecoder* d : externalDecoders())
        if (name == d->p.name) return d;
    return nullptr;
}

// Only names are kept unique, so several decoders may share an id; the first registered is
// returned.
const FFExternalDecoder* findExternalDecoder(AVCodecID id) {
    for (const FFExternalDecoder* d : externalDecoders())
        if (d->p.id == id) return d;
    return nullptr;
}

std::string errorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof(text));
    return text;
}

}  // namespace tornel
