// orvia-host sr: one picture through a super-resolution video filter, the way
// the player drives it. The picture (a file FFmpeg decodes, or the built-in
// test card) becomes an RGBA texture in a headless EGL context, travels as a
// texture frame through push and pull of an inline clone of the filter (the
// filter does its GL work on the thread that pushes, which holds the context),
// and the texture that comes out is read back and written as a PNG.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <orvia_host/orvia_host.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_testcard/png_writer.h>
#include <orvia_testcard/testcard.h>

#include "cli_args.h"
#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "gl_texture.h"
#include "picture_reader.h"
#include "plugin_loader.h"

extern "C" {
#include <libavutil/log.h>
}

namespace orvia_host {
namespace {

constexpr int kAgain = -11;  // push / pull: try again
// Push and pull attempts before the tool gives up on an inline filter.
constexpr int kMaxAttempts = 8;

// The filter's event for an engine without a usable device.
constexpr const char* kNoDeviceEvent = "is not support this device";

struct SrArgs {
    std::string filter = "sr";
    std::vector<std::string> plugins;
    std::string input;  // empty: the built-in test card
    std::string output = "sr_output.png";
    int warmUpSeconds = kDefaultWarmUpSeconds;
};

int usage() {
    std::fprintf(stderr, "usage: orvia-host sr [--filter NAME] [-p plugin.so]... [input-image] "
                         "[-o output.png] [--warm-up SECONDS]\n");
    return kExitUsage;
}

// Filter names become part of a library file name: letters, digits and '_'.
bool isFilterName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

int parse(int argc, char** argv, SrArgs* a) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        if (arg == "-f" || arg == "--filter") {
            if (!takeValue(argc, argv, &i, &a->filter)) return kExitUsage;
        } else if (arg == "-p" || arg == "--plugin") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            a->plugins.push_back(value);
        } else if (arg == "-o" || arg == "--output") {
            if (!takeValue(argc, argv, &i, &a->output)) return kExitUsage;
        } else if (arg == "--warm-up") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > kMaxWarmUpSeconds) {
                std::fprintf(stderr, "orvia-host: sr: --warm-up takes whole seconds from 1 to %d, not '%s'\n",
                             kMaxWarmUpSeconds, value.c_str());
                return kExitUsage;
            }
            a->warmUpSeconds = static_cast<int>(seconds);
        } else if (takeVerboseFlag(arg)) {
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "orvia-host: sr: unknown flag '%s'\n", arg.c_str());
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() > 1) return usage();
    if (!positional.empty()) a->input = positional[0];
    if (!isFilterName(a->filter)) {
        std::fprintf(stderr, "orvia-host: sr: '%s' is not a filter name\n", a->filter.c_str());
        return kExitUsage;
    }
    return kExitOk;
}

// The directory of the running tool, with a trailing '/'.
std::string toolDirectory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string dir(path, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1);
}

// Without -p the filter's own plug-in is loaded from the tool's library
// directory: filter "x" lives in liborvia_plugin_x_filter.so.
// A host that has the filter registered already (one that loaded its plug-in
// itself) loads nothing more.
int loadFilterPlugins(const SrArgs& a) {
    if (!a.plugins.empty()) return loadPlugins(a.plugins);
    if (filterPrototype::findVideoFilter(a.filter) != nullptr) return kExitOk;
    const std::string path = toolDirectory() + "../lib/liborvia_plugin_" + a.filter + "_filter.so";
    if (access(path.c_str(), F_OK) != 0) {
        std::fprintf(stderr,
                     "orvia-host: sr: unknown video filter '%s': no plug-in library %s (give one with -p)\n",
                     a.filter.c_str(), path.c_str());
        return kExitUnknownName;
    }
    return loadPlugins({path});
}

bool loadPicture(const SrArgs& a, orvia_testcard::RgbaImage* picture) {
    if (a.input.empty()) {
        *picture = orvia_testcard::drawTestCard();
        std::fprintf(stderr, "orvia-host: sr: no input given; using the built-in test card (%dx%d)\n",
                     picture->width, picture->height);
        return true;
    }
    std::string error;
    if (readPicture(a.input, picture, &error)) return true;
    std::fprintf(stderr, "orvia-host: sr: %s\n", error.c_str());
    return false;
}

// What came back from the filter.
struct Result {
    GLuint texture = 0;
    int width = 0;
    int height = 0;
    bool engineStarted = false;
    std::vector<std::string> events;
};

// One frame through an inline clone: push (pulling while the filter refuses),
// then pull. The clone lives until the output is read back, since the output
// texture may belong to its engine.
int runFilter(Orvia::IVideoFilter* filter, GLuint texture, int width, int height, int warmUpSeconds,
              Result* result, orvia_testcard::RgbaImage* output) {
    filter->setDCA([result](int, const std::string& text) {
        std::fprintf(stderr, "orvia-host: sr: filter event: %s\n", text.c_str());
        result->events.push_back(text);
    });
    result->engineStarted = filter->init(0) == 1;
    filter->setInvalid(false);  // the host switches a new instance on

    // An engine that started may still be building its network: it passes
    // frames through until the network is ready. Like a player, keep sending
    // the picture (for a bounded time) until a frame comes back upscaled.
    std::unique_ptr<IZTFrame> out;
    const int64_t give_up = zt_getsteady_ms() + int64_t{warmUpSeconds} * 1000;
    Progress progress("orvia-host: sr");
    for (int frame = 0;; ++frame) {
        if (result->engineStarted)
            progress.update(frame == 0 ? std::string("the first frame goes to the engine")
                                       : "the engine is getting ready, " + std::to_string(frame) + " frame" +
                                             (frame == 1 ? "" : "s") + " passed through so far");
        std::unique_ptr<IZTFrame> in = std::make_unique<ZTTextureFrame>(width, height, texture);
        int pushed = kAgain, pulled = kAgain;
        for (int i = 0; i < kMaxAttempts && pushed != 0; ++i) {
            pushed = filter->push(in, 0);
            if (pushed != 0) filter->pull(out, 0);  // a refusing filter is full: make room
        }
        out.reset();
        for (int i = 0; i < kMaxAttempts && pushed == 0 && pulled != 0; ++i) pulled = filter->pull(out, 0);
        if (pushed != 0 || pulled != 0 || !out) {
            std::fprintf(stderr, "orvia-host: sr: the filter %s (push %d, pull %d)\n",
                         pushed != 0 ? "did not take the frame" : "returned no frame", pushed, pulled);
            return kExitProcessing;
        }
        const IZTFrame::frameInfo& got = out->getInfo();
        const bool passedThrough = got.video.width == width && got.video.height == height;
        if (!result->engineStarted || !passedThrough || zt_getsteady_ms() >= give_up) {
            progress.done();
            if (frame > 0)
                std::fprintf(stderr,
                             "orvia-host: sr: %d frame%s passed through while the engine got ready (%s)\n",
                             frame, frame == 1 ? "" : "s", formatSeconds(progress.seconds()).c_str());
            break;
        }
        zt_msleep(20);
    }
    const IZTFrame::frameInfo& info = out->getInfo();
    if (info.video.format != IZTFrame::TEXTURE_FORMAT || info.texture.type == 0) {
        std::fprintf(stderr, "orvia-host: sr: the filter returned a frame without a texture\n");
        return kExitProcessing;
    }
    result->texture = info.texture.names[0];
    result->width = info.video.width;
    result->height = info.video.height;
    std::string error;
    if (!readTexture(result->texture, result->width, result->height, output, &error)) {
        std::fprintf(stderr, "orvia-host: sr: %s\n", error.c_str());
        return kExitProcessing;
    }
    return kExitOk;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Says plainly what happened to the picture.
void report(const Result& r, GLuint inputTexture, int width, int height) {
    const bool passedThrough = r.texture == inputTexture && r.width == width && r.height == height;
    if (!passedThrough) {
        std::printf("sr: upscaled %dx%d to %dx%d\n", width, height, r.width, r.height);
        return;
    }
    bool noDevice = false;
    for (const std::string& e : r.events) noDevice = noDevice || endsWith(e, kNoDeviceEvent);
    if (!r.engineStarted && noDevice) {
        std::printf("sr: the engine supports no device here; the frame passed through unchanged (%dx%d)\n",
                    width, height);
    } else if (!r.engineStarted) {
        std::printf("sr: the filter's engine did not start%s%s; the frame passed through unchanged "
                    "(%dx%d)\n",
                    r.events.empty() ? "" : ": ", r.events.empty() ? "" : r.events.back().c_str(), width,
                    height);
    } else {
        std::printf("sr: the filter passed the frame through unchanged%s%s (%dx%d)\n",
                    r.events.empty() ? "" : ": ", r.events.empty() ? "" : r.events.back().c_str(), width,
                    height);
    }
}

}  // namespace

int sr_command(int argc, char** argv) {
    const Stopwatch stopwatch;
    SrArgs a;
    if (int status = parse(argc, argv, &a)) return status;
    if (int status = loadFilterPlugins(a)) return status;
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter(a.filter);
    if (prototype == nullptr) {
        std::string known;
        for (Orvia::IVideoFilter* f : filterPrototype::videoPrototypes())
            known += (known.empty() ? "" : ", ") + f->getName();
        std::fprintf(stderr, "orvia-host: sr: unknown video filter '%s' (registered: %s)\n",
                     a.filter.c_str(), known.empty() ? "none" : known.c_str());
        return kExitUnknownName;
    }

    // FFmpeg's own warnings about a file it cannot read add nothing to the
    // tool's message; its errors stay (all of it with -v).
    if (!verbose()) av_log_set_level(AV_LOG_ERROR);
    orvia_testcard::RgbaImage picture;
    if (!loadPicture(a, &picture)) return kExitInput;

    // Declared before the filter: the engine releases its GL objects in the
    // filter's destructor, inside this context.
    orvia::platform::HeadlessEgl egl;
    if (!egl.ok()) {
        std::fprintf(stderr, "orvia-host: sr: no headless OpenGL ES 3 context: %s\n", egl.error().c_str());
        return kExitProcessing;
    }
    std::string error;
    const GLuint texture = uploadTexture(picture, &error);
    if (texture == 0) {
        std::fprintf(stderr, "orvia-host: sr: %s\n", error.c_str());
        return kExitProcessing;
    }

    Result result;
    orvia_testcard::RgbaImage output;
    int status;
    {
        const IZTFrame::videoInfo in{picture.width, picture.height, IZTFrame::TEXTURE_FORMAT};
        const IZTFrame::videoInfo out{picture.width * 2, picture.height * 2, IZTFrame::TEXTURE_FORMAT};
        std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone(in, out, false));
        if (!filter) {
            std::fprintf(stderr, "orvia-host: sr: filter %s cannot be cloned\n", a.filter.c_str());
            status = kExitProcessing;
        } else {
            status = runFilter(filter.get(), texture, picture.width, picture.height, a.warmUpSeconds, &result,
                               &output);
        }
    }
    glDeleteTextures(1, &texture);
    if (status != kExitOk) return status;

    if (!orvia_testcard::writePng(a.output, output, &error)) {
        std::fprintf(stderr, "orvia-host: sr: %s\n", error.c_str());
        return kExitOutput;
    }
    report(result, texture, picture.width, picture.height);
    std::printf("sr: wrote %s (%dx%d)\n", a.output.c_str(), output.width, output.height);
    std::printf("sr: took %s\n", formatSeconds(stopwatch.seconds()).c_str());
    return kExitOk;
}

}  // namespace orvia_host
