// orvia-host list <plugin.so>...: loads each library and prints what its
// static initialisers registered.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "plugin_loader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace orvia_host {
namespace {

// The option names separated by spaces, or an empty string when there is no class or it has no
// options.
std::string optionNames(const AVClass* klass) {
    std::string names;
    if (klass == nullptr) return names;
    const AVOption* o = nullptr;
    // av_opt_next expects an object whose first member is its AVClass pointer. The address of
    // `klass` serves as one, so no decoder has to be opened to read its options.
    while ((o = av_opt_next(&klass, o)) != nullptr) {
        // Constants are named values for other options, not options that can be set by themselves.
        if (o->type == AV_OPT_TYPE_CONST) continue;
        names += names.empty() ? "" : " ";
        names += o->name;
    }
    return names;
}

void print(const std::string& path, const Registrations& r) {
    std::printf("%s\n", path.c_str());
    for (Orvia::IVideoFilter* f : r.videoFilters)
        std::printf("  video filter   %s\n", f->getName().c_str());
    for (Orvia::IAudioFilter* f : r.audioFilters)
        std::printf("  audio filter   %s\n", f->getName().c_str());
    for (Orvia::ICodecPlugin* c : r.codecPlugins) {
        // A codec plug-in may give no AVCodec, or one without a name; both print as "none".
        const AVCodec* item = c->getAVCodecItem();
        std::printf("  codec plug-in  %s (codec id %d, decoder %s)\n", c->getCodecName().c_str(),
                    static_cast<int>(c->getCodecId()),
                    item != nullptr && item->name != nullptr ? item->name : "none");
    }
    for (const FFExternalDecoder* d : r.decoders) {
        std::string options = optionNames(d->p.priv_class);
        std::printf("  decoder        %s (%s, codec id %d%s%s)\n", d->p.name,
                    av_get_media_type_string(d->p.type) != nullptr
                        ? av_get_media_type_string(d->p.type)
                        : "unknown",
                    static_cast<int>(d->p.id), options.empty() ? "" : ", options: ",
                    options.c_str());
    }
}

}  // namespace

int list_command(int argc, char** argv) {
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i)
        if (!takeVerboseFlag(argv[i])) libraries.push_back(argv[i]);
    if (libraries.empty()) {
        std::fprintf(stderr, "usage: orvia-host list <plugin.so>...\n");
        return kExitUsage;
    }
    // One bad library does not end the run: the others are still listed, but the status stays
    // kExitPluginLoad. With three libraries of which the second fails, the first and third are
    // printed, the summary says 2 of 3, and the exit code reports the failure.
    int status = kExitOk;
    int registered = 0;
    for (const std::string& library : libraries) {
        LoadResult r = loadPlugin(library);
        if (!r.loaded) {
            std::fprintf(stderr, "orvia-host: %s\n", r.error.c_str());
            status = kExitPluginLoad;
            continue;
        }
        // `added` is empty as well for a library named twice, so the repeat counts as a failure.
        if (r.added.empty()) {
            std::fprintf(stderr, "orvia-host: %s registers nothing (or was loaded already)\n",
                         library.c_str());
            status = kExitPluginLoad;
            continue;
        }
        print(library.c_str(), r.added);
        ++registered;
    }
    // Pushes the buffered listing out before the summary goes to stderr, which keeps them in order
    // when both streams share a terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "orvia-host: %d of %zu libraries registered plug-ins\n", registered,
                 libraries.size());
    return status;
}

}  // namespace orvia_host
