// orvia-host play: a stream through a decoder and a filter, the way the player
// plays it.
//
// Video: the decoder's frames, in presentation order, become RGBA textures in
// a headless EGL context and travel as texture frames through push and pull of
// an inline clone of a video filter ("sr", "normal_sr"); what comes out is
// read back and written to a Y4M file at the filter's output size (twice the
// picture). A frame the filter passes through (its engine still getting
// ready, a size it does not take, its time guard) is scaled by the host
// (bicubic) to the same size, and counted. `--png N file` writes frame N
// three times side by side: the decoded picture doubled by nearest neighbour,
// by bicubic scaling, and the filter's output.
//
// Audio: the decoder's frames go through an audio filter the way `filter`
// takes them (an AVS3 stream's frames carry the decoder's metadata records),
// into a WAV file; that road is `filter`'s own.
//
// A run that fails part way (the decoder fails, or drops a picture it cannot
// decode, as at the end of a stream cut short; the filter or the file fails)
// writes what was decoded before, says where it stopped, and exits 6 (7 for
// the file).
//
// `--seek N` seeks as the player does: the road plays the stream from its
// start up to frame N (the N-th access unit, from 0), then flushes the
// decoder (what it holds is dropped, none of it output) and feeds it again
// from the first random-access point (an IDR or CRA picture) at or after
// frame N. The file holds the frames from the seek on: what a decoder
// started at that random-access point gives.
//
// The filter runs on the host core's clock held still (the file is
// converted, not shown at its frame rate): the filter's processing-time
// guard measures every frame at 0 ms, so its output depends on the stream
// alone. `--real-time` lets the clock run, and the guard act as in playback.
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <orvia_host/orvia_host.h>
#include <orvia_platform/decoder_driver.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/host_control.h>
#include <orvia_testcard/png_writer.h>

#include "annexb.h"
#include "av_deleters.h"
#include "cli_args.h"
#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "gl_texture.h"
#include "plugin_loader.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace orvia_host {
// Its own namespace: the tool is built in unity batches, where the other
// commands' file-local helpers share the translation unit.
namespace play_road {
namespace {

constexpr int kAgain = -11;     // push / pull: try again
constexpr int kMaxAttempts = 8;  // push and pull attempts on an inline filter
constexpr double kDefaultFps = 25.0;

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

struct PlayArgs {
    std::vector<std::string> plugins;
    std::string decoder = "vvc";
    std::string filter;  // video default "sr"
    std::string threads;
    std::string fps;  // empty: kDefaultFps
    bool fpsGiven = false;
    long long pngFrame = -1;
    std::string png;
    long long maxFrames = -1;  // -1: every frame
    long long seekFrame = -1;  // -1: no seek
    int warmUpSeconds = kDefaultWarmUpSeconds;
    bool realTime = false;
    std::string input;
    std::string output;
};

const char kUsage[] =
    "usage: orvia-host play [-p plugin.so]... [-d decoder] [-f filter] [-t threads] [--fps n] "
    "[--frames n] [--png N before_after.png] [--seek N] [--warm-up SECONDS] [--real-time] <input> "
    "<output.y4m|output.wav>\n"
    "       (video: decoder vvc, filter sr or normal_sr, Y4M out; audio: a .wav output, decoder libav3adec, "
    "filter vivid, zel or audioEnhance, and filter's options)\n";

int usage() {
    std::fprintf(stderr, "%s", kUsage);
    return kExitUsage;
}

bool parseCount(const std::string& text, long long min, long long* out) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || n < min) return false;
    *out = n;
    return true;
}

int parse(int argc, char** argv, PlayArgs* a) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        if (arg == "-p" || arg == "--plugin") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            a->plugins.push_back(value);
        } else if (arg == "-d" || arg == "--decoder") {
            if (!takeValue(argc, argv, &i, &a->decoder)) return kExitUsage;
        } else if (arg == "-f" || arg == "--filter") {
            if (!takeValue(argc, argv, &i, &a->filter)) return kExitUsage;
        } else if (arg == "-t" || arg == "--threads") {
            long long n = 0;
            if (!takeValue(argc, argv, &i, &a->threads)) return kExitUsage;
            if (!parseCount(a->threads, 0, &n)) {
                std::fprintf(stderr, "orvia-host: play: --threads takes a count, not '%s'\n", a->threads.c_str());
                return kExitUsage;
            }
        } else if (arg == "--fps") {
            if (!takeNumber(argc, argv, &i, &a->fps, true)) return kExitUsage;
            a->fpsGiven = true;
        } else if (arg == "--frames") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            if (!parseCount(value, 1, &a->maxFrames)) {
                std::fprintf(stderr, "orvia-host: play: --frames takes a count from 1, not '%s'\n", value.c_str());
                return kExitUsage;
            }
        } else if (arg == "--png") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            if (!parseCount(value, 0, &a->pngFrame)) {
                std::fprintf(stderr, "orvia-host: play: --png takes a frame number from 0 and a file name\n");
                return kExitUsage;
            }
            if (!takeValue(argc, argv, &i, &a->png)) return kExitUsage;
        } else if (arg == "--seek") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            if (!parseCount(value, 0, &a->seekFrame)) {
                std::fprintf(stderr, "orvia-host: play: --seek takes a frame number from 0, not '%s'\n", value.c_str());
                return kExitUsage;
            }
        } else if (arg == "--warm-up") {
            long long n = 0;
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            if (!parseCount(value, 0, &n) || n > kMaxWarmUpSeconds) {
                std::fprintf(stderr, "orvia-host: play: --warm-up takes whole seconds from 0 to %d, not '%s'\n",
                             kMaxWarmUpSeconds, value.c_str());
                return kExitUsage;
            }
            a->warmUpSeconds = static_cast<int>(n);
        } else if (arg == "--real-time") {
            a->realTime = true;
        } else if (takeVerboseFlag(arg)) {
        } else if (!takePositional("play", arg, &positional)) {
            return usage();
        }
    }
    if (positional.size() != 2) return usage();
    a->input = positional[0];
    a->output = positional[1];
    if (!outputIsNotInput("play", a->input, a->output)) return kExitUsage;
    if (a->filter.empty()) a->filter = "sr";
    return kExitOk;
}

// The folder a file goes into must exist before any work is done: a run of
// minutes must not end in "cannot create".
bool folderExists(const std::string& file, std::string* folder) {
    const size_t slash = file.rfind('/');
    *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    struct stat st {};
    return stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int checkOutputFolder(const std::string& file) {
    std::string folder;
    if (folderExists(file, &folder)) return kExitOk;
    std::fprintf(stderr, "orvia-host: play: cannot write %s: the folder %s does not exist\n", file.c_str(),
                 folder.c_str());
    return kExitOutput;
}

// ---- pictures ----

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// The colour matrix of the decoded stream (BT.601 when it does not say), used
// both ways so that a frame the filter leaves alone comes back as it went.
int swsColorspace(const AVFrame* f) {
    switch (f->colorspace) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default: return SWS_CS_ITU601;
    }
}

// One scaler per (source, destination) shape, made again when a shape changes.
class Scaler {
public:
    bool scale(const uint8_t* const src[], const int srcStride[], int sw, int sh, AVPixelFormat sf, uint8_t* const dst[],
               const int dstStride[], int dw, int dh, AVPixelFormat df, int flags, int colorspace) {
        if (!ctx_ || sw != sw_ || sh != sh_ || sf != sf_ || dw != dw_ || dh != dh_ || df != df_ || cs_ != colorspace) {
            ctx_.reset(sws_getContext(sw, sh, sf, dw, dh, df, flags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                      nullptr, nullptr));
            if (!ctx_) return false;
            const int* coefs = sws_getCoefficients(colorspace);
            sws_setColorspaceDetails(ctx_.get(), coefs, 0, coefs, 0, 0, 1 << 16, 1 << 16);
            sw_ = sw, sh_ = sh, sf_ = sf, dw_ = dw, dh_ = dh, df_ = df, cs_ = colorspace;
        }
        return sws_scale(ctx_.get(), src, srcStride, 0, sh, dst, dstStride) == dh;
    }

private:
    SwsPtr ctx_;
    int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0, cs_ = -1;
    AVPixelFormat sf_ = AV_PIX_FMT_NONE, df_ = AV_PIX_FMT_NONE;
};

// A planar 8-bit 4:2:0 picture, as the Y4M file holds it.
struct Yuv420 {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;
    uint8_t* plane(int p) {
        const size_t y = static_cast<size_t>(width) * height;
        const size_t c = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
        return bytes.data() + (p == 0 ? 0 : p == 1 ? y : y + c);
    }
    int stride(int p) const { return p == 0 ? width : (width + 1) / 2; }
    void resize(int w, int h) {
        width = w, height = h;
        bytes.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
    }
};

class Y4mWriter {
public:
    ~Y4mWriter() {
        if (file_ != nullptr) std::fclose(file_);
    }
    bool open(const std::string& path, std::string* error) {
        path_ = path;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) *error = "cannot create " + path + ": " + std::strerror(errno);
        return file_ != nullptr;
    }
    // Every frame is written whole and flushed, so that a run stopped later
    // leaves a file whose frames are all valid.
    bool write(Yuv420& frame, double fps, std::string* error) {
        if (frames_ == 0) {
            width_ = frame.width, height_ = frame.height;
            const AVRational rate = av_d2q(fps, 1000000);
            std::fprintf(file_, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n", width_, height_, rate.num, rate.den);
        }
        if (frame.width != width_ || frame.height != height_) {
            *error = "the picture size changed within the stream (" + std::to_string(width_) + "x" +
                     std::to_string(height_) + " to " + std::to_string(frame.width) + "x" +
                     std::to_string(frame.height) + "); a Y4M file holds one size";
            return false;
        }
        if (std::fputs("FRAME\n", file_) < 0 ||
            std::fwrite(frame.bytes.data(), 1, frame.bytes.size(), file_) != frame.bytes.size() ||
            std::fflush(file_) != 0) {
            *error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        ++frames_;
        return true;
    }
    bool close(std::string* error) {
        FILE* f = file_;
        file_ = nullptr;
        if (f != nullptr && std::fclose(f) != 0) {
            *error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    long long frames() const { return frames_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::string path_;
    FILE* file_ = nullptr;
    long long frames_ = 0;
    int width_ = 0, height_ = 0;
};

// ---- the decoder's log ----

// The VVC decoder drops a picture it could not decode (a stream damaged or
// cut short) and says so in its log, not in its result. The road watches the
// log for that line, which may come from any of the decoder's threads.
struct DroppedPictures {
    std::atomic<int> count{0};
    std::atomic<int> firstPoc{0};
    std::atomic<long long> firstUnit{-1};  // the access unit being decoded then; -1: draining
    std::atomic<long long> unit{-1};       // the access unit being decoded now; -1: draining
    void reset() { count = 0, firstPoc = 0, firstUnit = -1, unit = -1; }
};
DroppedPictures g_dropped;

void watchDecoderLog(void* avcl, int level, const char* format, va_list args) {
    // The decoder's failure trace is shown only with -v, as decode does: the
    // road says where it stopped in a line of its own.
    if (format != nullptr && level <= AV_LOG_ERROR && !verbose()) {
        char line[512];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        if (isDecoderFailureTrace(line)) return;
    }
    if (format != nullptr && std::strstr(format, "is not a good picture and is not output") != nullptr) {
        char line[256];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        const char* poc = std::strstr(line, "POC ");
        if (g_dropped.count++ == 0) {
            g_dropped.firstPoc = poc != nullptr ? std::atoi(poc + 4) : -1;
            g_dropped.firstUnit = g_dropped.unit.load();
        }
    }
    av_log_default_callback(avcl, level, format, args);
}

// ---- the video road ----

struct StageTimes {
    double decode = 0, toTexture = 0, filter = 0, fromTexture = 0, hostScale = 0, write = 0;
};

class VideoRoad {
public:
    VideoRoad(const PlayArgs& a, Orvia::IVideoFilter* prototype, double fps)
        : a_(a), prototype_(prototype), fps_(fps) {}

    // Opens the filter for frames of this size (the first frame's).
    int start(int width, int height) {
        width_ = width, height_ = height;
        const IZTFrame::videoInfo in{width, height, IZTFrame::TEXTURE_FORMAT};
        const IZTFrame::videoInfo out{width * 2, height * 2, IZTFrame::TEXTURE_FORMAT};
        filter_.reset(prototype_->clone(in, out, false));
        if (!filter_) {
            std::fprintf(stderr, "orvia-host: play: filter %s cannot be cloned\n", a_.filter.c_str());
            return kExitProcessing;
        }
        filter_->setDCA([this](int, const std::string& text) {
            std::fprintf(stderr, "orvia-host: play: filter event: %s\n", text.c_str());
            events_.push_back(text);
        });
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", fps_);
        filter_->setOption(filterPrototype::VIDEO_FPS_OPTION, rate, "");
        filter_->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1", "");
        engineStarted_ = filter_->init(0) == 1;
        filter_->setInvalid(false);  // the host switches a new instance on
        return kExitOk;
    }

    // The engine may build its network while the first frames pass through.
    // A player shows those frames unscaled; a file gains nothing from them,
    // so the host sends the first picture until it comes back upscaled (for
    // at most --warm-up seconds) and writes none of those sends.
    int warmUp(const orvia_testcard::RgbaImage& picture, Progress* progress) {
        if (!engineStarted_ || a_.warmUpSeconds == 0) return kExitOk;
        // The sends are not frames of the stream: the stages' times leave them out.
        const StageTimes before = times_;
        struct Restore {
            StageTimes& times;
            const StageTimes saved;
            ~Restore() { times = saved; }
        } restore{times_, before};
        const auto started = SteadyClock::now();
        const auto giveUp = started + std::chrono::seconds(a_.warmUpSeconds);
        for (int sends = 1;; ++sends) {
            progress->update("the filter's engine is getting ready (" + std::to_string(sends) + " sends)");
            bool upscaled = false;
            if (int status = filterOne(picture, nullptr, &upscaled)) return status;
            warmUpSends_ = sends;
            warmUpSeconds_ = Seconds(SteadyClock::now() - started).count();
            warmUpReady_ = upscaled;
            if (upscaled || SteadyClock::now() >= giveUp) return kExitOk;
            zt_msleep(20);
        }
    }

    // One decoded frame down the road to the Y4M file.
    int frame(const AVFrame* f, Y4mWriter* out) {
        auto t0 = SteadyClock::now();
        const int cs = swsColorspace(f);
        orvia_testcard::RgbaImage rgba;
        rgba.width = f->width;
        rgba.height = f->height;
        rgba.rgba.resize(static_cast<size_t>(f->width) * f->height * 4);
        uint8_t* dst[4] = {rgba.rgba.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {f->width * 4, 0, 0, 0};
        if (!toRgba_.scale(f->data, f->linesize, f->width, f->height, static_cast<AVPixelFormat>(f->format), dst,
                           dstStride, f->width, f->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, cs)) {
            std::fprintf(stderr, "orvia-host: play: cannot convert a %s frame to RGBA\n",
                         av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format)));
            return kExitProcessing;
        }
        times_.toTexture += Seconds(SteadyClock::now() - t0).count();

        orvia_testcard::RgbaImage upscaled;
        bool wasUpscaled = false;
        if (int status = filterOne(rgba, &upscaled, &wasUpscaled)) return status;

        Yuv420 yuv;
        yuv.resize(width_ * 2, height_ * 2);
        uint8_t* planes[4] = {yuv.plane(0), yuv.plane(1), yuv.plane(2), nullptr};
        int strides[4] = {yuv.stride(0), yuv.stride(1), yuv.stride(2), 0};
        t0 = SteadyClock::now();
        bool ok;
        if (wasUpscaled) {
            const uint8_t* src[4] = {upscaled.rgba.data(), nullptr, nullptr, nullptr};
            const int srcStride[4] = {upscaled.width * 4, 0, 0, 0};
            ok = fromRgba_.scale(src, srcStride, upscaled.width, upscaled.height, AV_PIX_FMT_RGBA, planes, strides,
                                 yuv.width, yuv.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, cs);
            times_.fromTexture += Seconds(SteadyClock::now() - t0).count();
        } else {
            // Passed through: the host fills the output size itself.
            ++passedThrough_;
            ok = hostScale_.scale(f->data, f->linesize, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                  planes, strides, yuv.width, yuv.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, cs);
            times_.hostScale += Seconds(SteadyClock::now() - t0).count();
        }
        if (!ok) {
            std::fprintf(stderr, "orvia-host: play: cannot convert the filter's output to YUV 4:2:0\n");
            return kExitProcessing;
        }
        if (index_ == a_.pngFrame) {
            if (int status = beforeAfter(rgba, wasUpscaled ? &upscaled : nullptr)) return status;
        }
        t0 = SteadyClock::now();
        std::string error;
        if (!out->write(yuv, fps_, &error)) {
            std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
            return kExitOutput;
        }
        times_.write += Seconds(SteadyClock::now() - t0).count();
        ++index_;
        return kExitOk;
    }

    void finish() { filter_.reset(); }
    bool started() const { return filter_ != nullptr; }

    StageTimes& times() { return times_; }
    long long frames() const { return index_; }
    long long passedThrough() const { return passedThrough_; }
    bool engineStarted() const { return engineStarted_; }
    bool pngWritten() const { return pngWritten_; }
    const std::vector<std::string>& events() const { return events_; }
    // What the warm-up took: sends of the first picture (0: none), and
    // whether the engine was ready at its end.
    int warmUpSends() const { return warmUpSends_; }
    double warmUpSeconds() const { return warmUpSeconds_; }
    bool warmUpReady() const { return warmUpReady_; }

private:
    // Push (pulling while the filter refuses), then pull. `upscaled` gets the
    // read-back output when the frame came back at another size.
    int filterOne(const orvia_testcard::RgbaImage& rgba, orvia_testcard::RgbaImage* upscaled, bool* wasUpscaled) {
        auto t0 = SteadyClock::now();
        std::string error;
        const GLuint texture = uploadTexture(rgba, &error);
        if (texture == 0) {
            std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
            return kExitProcessing;
        }
        times_.toTexture += Seconds(SteadyClock::now() - t0).count();
        t0 = SteadyClock::now();
        std::unique_ptr<IZTFrame> in = std::make_unique<ZTTextureFrame>(rgba.width, rgba.height, texture);
        std::unique_ptr<IZTFrame> out;
        int pushed = kAgain, pulled = kAgain;
        for (int i = 0; i < kMaxAttempts && pushed != 0; ++i) {
            pushed = filter_->push(in, 0);
            if (pushed != 0) filter_->pull(out, 0);  // a refusing filter is full: make room
        }
        out.reset();
        for (int i = 0; i < kMaxAttempts && pushed == 0 && pulled != 0; ++i) pulled = filter_->pull(out, 0);
        times_.filter += Seconds(SteadyClock::now() - t0).count();
        int status = kExitOk;
        if (pushed != 0) {
            // The filter interface has no call that lists the formats a
            // filter takes: the message gives the frame offered and the
            // formats the filter was cloned for.
            std::fprintf(stderr,
                         "orvia-host: play: the filter %s did not take a %dx%d texture frame (format %d; cloned for "
                         "%dx%d texture frames in, %dx%d out): push answered %d %d times, with the road pulling in "
                         "between\n",
                         a_.filter.c_str(), rgba.width, rgba.height, IZTFrame::TEXTURE_FORMAT, width_, height_,
                         2 * width_, 2 * height_, pushed, kMaxAttempts);
            status = kExitProcessing;
        } else if (pulled != 0 || !out) {
            std::fprintf(stderr, "orvia-host: play: the filter %s took the frame but returned none (pull %d)\n",
                         a_.filter.c_str(), pulled);
            status = kExitProcessing;
        } else {
            const IZTFrame::frameInfo& got = out->getInfo();
            *wasUpscaled = got.video.format == IZTFrame::TEXTURE_FORMAT && got.texture.type != 0 &&
                           (got.video.width != rgba.width || got.video.height != rgba.height);
            if (*wasUpscaled && (got.video.width != 2 * rgba.width || got.video.height != 2 * rgba.height)) {
                std::fprintf(stderr, "orvia-host: play: the filter returned %dx%d for a %dx%d frame (not twice)\n",
                             got.video.width, got.video.height, rgba.width, rgba.height);
                status = kExitProcessing;
            } else if (*wasUpscaled && upscaled != nullptr) {
                t0 = SteadyClock::now();
                if (!readTexture(got.texture.names[0], got.video.width, got.video.height, upscaled, &error)) {
                    std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
                    status = kExitProcessing;
                }
                times_.fromTexture += Seconds(SteadyClock::now() - t0).count();
            }
        }
        out.reset();
        glDeleteTextures(1, &texture);
        return status;
    }

    // The decoded picture doubled by nearest neighbour | bicubic | the filter.
    int beforeAfter(const orvia_testcard::RgbaImage& in, const orvia_testcard::RgbaImage* sr) {
        const int w = in.width * 2, h = in.height * 2;
        orvia_testcard::RgbaImage nearest, bicubic;
        for (orvia_testcard::RgbaImage* img : {&nearest, &bicubic}) {
            img->width = w;
            img->height = h;
            img->rgba.resize(static_cast<size_t>(w) * h * 4);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) std::memcpy(nearest.pixel(x, y), in.pixel(x / 2, y / 2), 4);
        Scaler scaler;
        const uint8_t* src[4] = {in.rgba.data(), nullptr, nullptr, nullptr};
        const int srcStride[4] = {in.width * 4, 0, 0, 0};
        uint8_t* dst[4] = {bicubic.rgba.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {w * 4, 0, 0, 0};
        if (!scaler.scale(src, srcStride, in.width, in.height, AV_PIX_FMT_RGBA, dst, dstStride, w, h, AV_PIX_FMT_RGBA,
                          SWS_BICUBIC, SWS_CS_ITU601)) {
            std::fprintf(stderr, "orvia-host: play: cannot scale frame %lld for the picture\n", index_);
            return kExitProcessing;
        }
        if (sr == nullptr) {
            std::fprintf(stderr,
                         "orvia-host: play: frame %lld passed through the filter; the picture's third panel is "
                         "the host's bicubic scaling\n",
                         index_);
            sr = &bicubic;
        }
        orvia_testcard::RgbaImage panel;
        panel.width = 3 * w;
        panel.height = h;
        panel.rgba.resize(static_cast<size_t>(panel.width) * h * 4);
        const orvia_testcard::RgbaImage* parts[3] = {&nearest, &bicubic, sr};
        for (int y = 0; y < h; ++y)
            for (int p = 0; p < 3; ++p) std::memcpy(panel.pixel(p * w, y), parts[p]->pixel(0, y), static_cast<size_t>(w) * 4);
        std::string error;
        if (!orvia_testcard::writePng(a_.png, panel, &error)) {
            std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
            return kExitOutput;
        }
        pngWritten_ = true;
        return kExitOk;
    }

    const PlayArgs& a_;
    Orvia::IVideoFilter* prototype_;
    double fps_;
    std::unique_ptr<Orvia::IVideoFilter> filter_;
    int width_ = 0, height_ = 0;
    bool engineStarted_ = false;
    bool pngWritten_ = false;
    int warmUpSends_ = 0;
    double warmUpSeconds_ = 0;
    bool warmUpReady_ = false;
    long long index_ = 0;
    long long passedThrough_ = 0;
    std::vector<std::string> events_;
    Scaler toRgba_, fromRgba_, hostScale_;
    StageTimes times_;
};

// The host core's clock stands still while a file is converted (see the top
// of this file), unless the run is to behave as playback.
class HostClock {
public:
    explicit HostClock(bool realTime) : standing_(!realTime) {
        if (!standing_) return;
        orvia::host::clock_set_manual(zt_getsteady_ms());
        orvia::host::clock_set_auto_step_ms(0);
    }
    ~HostClock() {
        if (standing_) orvia::host::clock_set_real();
    }
    HostClock(const HostClock&) = delete;
    HostClock& operator=(const HostClock&) = delete;

private:
    bool standing_;
};

std::string perSecond(long long frames, double seconds) {
    if (seconds <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(frames) / seconds);
    return text;
}

std::string share(double part, double whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return text;
}

// Whether an access unit starts at a random-access point: its first picture
// is an IDR or CRA picture, where the decoder can start.
bool startsAtRandomAccess(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int type = data[i + 4] >> 3;
        if (type <= 11) return type == 7 || type == 8 || type == 9;  // the first VCL unit
        i += 2;
    }
    return false;
}

int playVideo(const PlayArgs& a, const FFExternalDecoder* decoder, Orvia::IVideoFilter* prototype) {
    const double fps = a.fpsGiven ? std::strtod(a.fps.c_str(), nullptr) : kDefaultFps;
    std::ifstream in(a.input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "orvia-host: play: cannot open %s: %s\n", a.input.c_str(), std::strerror(errno));
        return kExitInput;
    }
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<ByteRange> units = splitAccessUnits(stream.data(), stream.size());
    if (units.empty()) {
        std::fprintf(stderr, "orvia-host: play: %s holds no Annex B start code (not a VVC stream)\n",
                     a.input.c_str());
        return kExitInput;
    }

    // The seek's target: the first random-access point at or after the frame.
    size_t seekTo = units.size();
    if (a.seekFrame >= 0) {
        for (size_t u = static_cast<size_t>(std::min<long long>(a.seekFrame, static_cast<long long>(units.size())));
             u < units.size() && seekTo == units.size(); ++u)
            if (startsAtRandomAccess(stream.data() + units[u].offset, units[u].size)) seekTo = u;
        if (seekTo == units.size()) {
            std::fprintf(stderr,
                         "orvia-host: play: --seek %lld: %s has no random-access point (IDR or CRA picture) at or "
                         "after frame %lld of its %zu frames\n",
                         a.seekFrame, a.input.c_str(), a.seekFrame, units.size());
            return kExitOption;
        }
    }

    OptionDict options;
    if (!a.threads.empty()) {
        if (!setThreadOption(decoder->p.priv_class, a.threads, &options.dict)) {
            std::fprintf(stderr, "orvia-host: play: decoder '%s' has no thread-count option\n", decoder->p.name);
            return kExitOption;
        }
    }
    std::unique_ptr<tornel::DecoderSession> session;
    std::string error;
    if (tornel::DecoderSession::open(decoder, nullptr, options.dict, &session, &error) < 0) {
        std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
        return kExitProcessing;
    }

    // Declared before the filter: the engine releases its GL objects when the
    // filter goes, inside this context.
    orvia::platform::HeadlessEgl egl;
    if (!egl.ok()) {
        std::fprintf(stderr, "orvia-host: play: no headless OpenGL ES 3 context: %s\n", egl.error().c_str());
        return kExitProcessing;
    }
    Y4mWriter out;
    if (!out.open(a.output, &error)) {
        std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
        return kExitOutput;
    }
    std::fprintf(stderr, "orvia-host: play: %s: %zu access units; the filter %s is given %g frames per second%s\n",
                 a.input.c_str(), units.size(), a.filter.c_str(), fps,
                 a.realTime ? " on the running clock" : " on a standing host clock");

    const HostClock clock(a.realTime);
    VideoRoad road(a, prototype, fps);
    std::vector<tornel::FramePtr> ready;
    const tornel::FrameSink sink = [&ready](tornel::FramePtr f) {
        ready.push_back(std::move(f));
        return 0;
    };
    Progress progress("orvia-host: play");
    int status = kExitOk;
    std::string stoppedAt;
    bool decodingFailed = false;  // stoppedAt is the decoder's failure
    bool limitReached = false;
    // The decoded frames of one call go down the road before the next call,
    // also those of a call that failed: what was decoded is written.
    bool seekPending = a.seekFrame >= 0;
    auto drainReady = [&]() {
        // Frames played before the seek are not kept.
        if (seekPending) ready.clear();
        for (tornel::FramePtr& f : ready) {
            if (limitReached) break;
            int done = kExitOk;
            if (!road.started()) {
                done = road.start(f->width, f->height);
                // The warm-up sends the first picture as it will go down the road.
                orvia_testcard::RgbaImage first;
                first.width = f->width;
                first.height = f->height;
                first.rgba.resize(static_cast<size_t>(f->width) * f->height * 4);
                Scaler s;
                uint8_t* dst[4] = {first.rgba.data(), nullptr, nullptr, nullptr};
                int dstStride[4] = {f->width * 4, 0, 0, 0};
                if (done == kExitOk &&
                    s.scale(f->data, f->linesize, f->width, f->height, static_cast<AVPixelFormat>(f->format), dst,
                            dstStride, f->width, f->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, swsColorspace(f.get())))
                    done = road.warmUp(first, &progress);
            }
            if (done == kExitOk) done = road.frame(f.get(), &out);
            if (done != kExitOk) {
                // Where the road stopped, unless decoding stopped first.
                if (stoppedAt.empty()) stoppedAt = "the road stopped at frame " + std::to_string(road.frames());
                status = done;
                break;
            }
            if (a.maxFrames > 0 && road.frames() >= a.maxFrames) limitReached = true;
        }
        ready.clear();
    };

    g_dropped.reset();
    av_log_set_callback(watchDecoderLog);
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    size_t unit = 0;
    for (; unit < units.size() && status == kExitOk && !limitReached; ++unit) {
        if (seekPending && static_cast<long long>(unit) == a.seekFrame) {
            // The player's seek: the decoder drops what it holds, and feeding
            // restarts at the random-access point.
            session->flush();
            ready.clear();
            seekPending = false;
            unit = seekTo;
            std::fprintf(stderr,
                         "orvia-host: play: seek to frame %lld: the decoder was flushed; playing from the "
                         "random-access point at frame %zu\n",
                         a.seekFrame, seekTo);
        }
        av_packet_unref(pkt.get());
        if (av_new_packet(pkt.get(), static_cast<int>(units[unit].size)) < 0) {
            status = kExitProcessing;
            break;
        }
        std::memcpy(pkt->data, stream.data() + units[unit].offset, units[unit].size);
        pkt->pts = pkt->dts = static_cast<int64_t>(unit);
        g_dropped.unit = static_cast<long long>(unit);
        const auto t0 = SteadyClock::now();
        const int ret = session->decode(pkt.get(), sink);
        road.times().decode += Seconds(SteadyClock::now() - t0).count();
        if (ret < 0) {
            decodingFailed = true;
            stoppedAt = "decoding stopped at access unit " + std::to_string(unit) + " of " +
                        std::to_string(units.size()) + ": " + tornel::errorText(ret);
            status = kExitProcessing;
        }
        drainReady();
        progress.update(std::to_string(road.frames()) + " frames, " + std::to_string(unit + 1) + " of " +
                        std::to_string(units.size()) + " access units");
    }
    if (status == kExitOk && !limitReached) {
        g_dropped.unit = -1;
        const auto t0 = SteadyClock::now();
        const int ret = session->drain(sink);
        road.times().decode += Seconds(SteadyClock::now() - t0).count();
        if (ret < 0) {
            decodingFailed = true;
            stoppedAt = "decoding stopped while draining the decoder: " + tornel::errorText(ret);
            status = kExitProcessing;
        }
        drainReady();
    }
    av_log_set_callback(av_log_default_callback);
    // A picture the decoder dropped: where decoding failed.
    if (status == kExitOk && g_dropped.count > 0) {
        const long long unitThen = g_dropped.firstUnit;
        const int more = g_dropped.count - 1;
        decodingFailed = true;
        stoppedAt = "decoding failed at the picture of POC " + std::to_string(g_dropped.firstPoc.load()) +
                    (more > 0 ? " and " + std::to_string(more) + " more" : "") +
                    ", which the decoder could not decode and dropped (" + (more > 0 ? "the first " : "") +
                    "reported " +
                    (unitThen >= 0
                         ? "at access unit " + std::to_string(unitThen) + " of " + std::to_string(units.size())
                         : "while draining the decoder after the last of " + std::to_string(units.size()) +
                               " access units") +
                    ")";
        status = kExitProcessing;
    }
    progress.done();
    road.finish();
    if (!out.close(&error) && status == kExitOk) {
        std::fprintf(stderr, "orvia-host: play: %s\n", error.c_str());
        status = kExitOutput;
    }
    if (out.frames() > 0 && !stoppedAt.empty()) {
        std::fprintf(stderr, "orvia-host: play: %s: %s after %lld frames; the %lld frames in %s are valid\n",
                     a.input.c_str(), stoppedAt.c_str(), road.frames(), out.frames(), a.output.c_str());
    } else if (out.frames() == 0) {
        // An empty file is no Y4M file: none is left behind.
        std::remove(a.output.c_str());
        if (status == kExitOk || decodingFailed) {
            std::fprintf(stderr, "orvia-host: play: no frame decoded from %s%s%s\n", a.input.c_str(),
                         stoppedAt.empty() ? "" : ": ", stoppedAt.c_str());
            status = kExitProcessing;
        } else if (!stoppedAt.empty()) {
            std::fprintf(stderr, "orvia-host: play: %s: %s before any frame was written; no %s is left\n",
                         a.input.c_str(), stoppedAt.c_str(), a.output.c_str());
        }
    }
    if (status == kExitOk && a.pngFrame >= 0 && !road.pngWritten()) {
        std::fprintf(stderr, "orvia-host: play: --png %lld: the stream has only %lld frames (counting from 0)\n",
                     a.pngFrame, out.frames());
        status = kExitOption;
    }

    // The summary, also after a failure: what was written is there.
    const StageTimes& t = road.times();
    const double total = t.decode + t.toTexture + t.filter + t.fromTexture + t.hostScale + t.write;
    std::printf("play: %lld frames %dx%d -> %dx%d in %s (%s frames/s)\n", out.frames(), out.width() / 2,
                out.height() / 2, out.width(), out.height(), formatSeconds(total).c_str(),
                perSecond(out.frames(), total).c_str());
    std::printf("play: decode %s (%s frames/s, %s), filter %s (%s frames/s, %s), to texture %s (%s), "
                "from texture %s (%s), host scaling %s (%s), writing %s (%s)\n",
                formatSeconds(t.decode).c_str(), perSecond(out.frames(), t.decode).c_str(),
                share(t.decode, total).c_str(), formatSeconds(t.filter).c_str(),
                perSecond(out.frames(), t.filter).c_str(), share(t.filter, total).c_str(),
                formatSeconds(t.toTexture).c_str(), share(t.toTexture, total).c_str(),
                formatSeconds(t.fromTexture).c_str(), share(t.fromTexture, total).c_str(),
                formatSeconds(t.hostScale).c_str(), share(t.hostScale, total).c_str(),
                formatSeconds(t.write).c_str(), share(t.write, total).c_str());
    std::string why;
    if (!road.engineStarted())
        why = "; the filter's engine did not start";
    else if (road.passedThrough() > 0 && !road.events().empty())
        why = "; the filter's last event: " + road.events().back();
    std::printf("play: %lld of %lld frames upscaled by the filter, %lld passed through it and scaled by the host "
                "(bicubic)%s\n",
                out.frames() - road.passedThrough(), out.frames(), road.passedThrough(), why.c_str());
    if (road.warmUpSends() > 0 && road.warmUpReady())
        std::printf("play: the filter's engine got ready in %s (the first picture sent %d times, not written)\n",
                    formatSeconds(road.warmUpSeconds()).c_str(), road.warmUpSends());
    else if (road.warmUpSends() > 0)
        std::printf("play: the filter's engine was not ready after %d s of warm-up; frames passed through until it "
                    "was (--warm-up sets the wait)\n",
                    a.warmUpSeconds);
    if (out.frames() > 0) std::printf("play: wrote %s\n", a.output.c_str());
    if (road.pngWritten()) std::printf("play: wrote %s (frame %lld: nearest | bicubic | filter)\n", a.png.c_str(), a.pngFrame);
    return status;
}

bool endsWith(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// The audio road is filter's, with its options (head angles, effects):
// the same arguments without the decoder. filter decodes an AVS3 stream with
// the AVS3 decoder among the plug-ins, whose frames carry its metadata
// records as in the player, and other files with FFmpeg's own decoders.
int playAudio(int argc, char** argv) {
    std::vector<std::string> args{"filter"};
    std::string decoderName;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-d" || arg == "--decoder") && i + 1 < argc) {
            decoderName = argv[++i];
            continue;
        }
        args.push_back(arg);
    }
    if (!decoderName.empty() && decoderName != "libav3adec") {
        std::fprintf(stderr,
                     "orvia-host: play: the audio road decodes AVS3 streams with libav3adec (other audio files "
                     "with FFmpeg's decoders), not with '%s'\n",
                     decoderName.c_str());
        return kExitUnknownName;
    }
    if (int status = checkOutputFolder(args.back())) return status;
    std::vector<char*> filterArgv;
    for (std::string& text : args) filterArgv.push_back(&text[0]);
    filterArgv.push_back(nullptr);
    return filter_command(static_cast<int>(args.size()), filterArgv.data());
}

}  // namespace
}  // namespace play_road

int play_command(int argc, char** argv) {
    // The output names the road: a WAV file is the audio road's.
    if (argc > 2 && play_road::endsWith(argv[argc - 1], ".wav")) return play_road::playAudio(argc, argv);
    play_road::PlayArgs a;
    if (int status = play_road::parse(argc, argv, &a)) return status;
    if (!play_road::endsWith(a.output, ".y4m")) {
        std::fprintf(stderr, "orvia-host: play: the output is a .y4m file (video) or a .wav file (audio), not %s\n",
                     a.output.c_str());
        return kExitUsage;
    }
    // What can be checked without the plug-ins is checked first: loading the
    // SR engine takes a while.
    if (int status = play_road::checkOutputFolder(a.output)) return status;
    if (!a.png.empty())
        if (int status = play_road::checkOutputFolder(a.png)) return status;
    if (access(a.input.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "orvia-host: play: cannot open %s: %s\n", a.input.c_str(), std::strerror(errno));
        return kExitInput;
    }
    if (int status = loadPlugins(a.plugins)) return status;
    const FFExternalDecoder* decoder = tornel::findExternalDecoder(a.decoder);
    if (decoder == nullptr) {
        std::string known;
        for (const FFExternalDecoder* d : tornel::externalDecoders())
            known += std::string(known.empty() ? "" : ", ") + d->p.name;
        std::fprintf(stderr, "orvia-host: play: unknown decoder '%s' (registered: %s)\n", a.decoder.c_str(),
                     known.empty() ? "none" : known.c_str());
        return kExitUnknownName;
    }
    if (decoder->p.type != AVMEDIA_TYPE_VIDEO) {
        std::fprintf(stderr, "orvia-host: play: decoder '%s' does not decode video (a .wav output plays audio)\n",
                     decoder->p.name);
        return kExitUnknownName;
    }
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter(a.filter);
    if (prototype == nullptr) {
        if (filterPrototype::findAudioFilter(a.filter) != nullptr) {
            std::fprintf(stderr,
                         "orvia-host: play: filter '%s' takes audio frames (PCM samples), not the video frames of "
                         "decoder %s\n",
                         a.filter.c_str(), decoder->p.name);
            return kExitOption;
        }
        std::string known;
        for (Orvia::IVideoFilter* f : filterPrototype::videoPrototypes())
            known += (known.empty() ? "" : ", ") + f->getName();
        std::fprintf(stderr, "orvia-host: play: unknown video filter '%s' (registered: %s)\n", a.filter.c_str(),
                     known.empty() ? "none" : known.c_str());
        return kExitUnknownName;
    }
    if (!verbose()) av_log_set_level(AV_LOG_ERROR);
    return play_road::playVideo(a, decoder, prototype);
}

}  // namespace orvia_host
