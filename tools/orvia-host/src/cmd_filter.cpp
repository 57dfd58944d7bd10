// orvia-host filter: decodes the audio of a file with FFmpeg and pushes every
// frame through a clone of a registered audio filter, the way the player does:
// push until refused, pull what is ready, and at the end collect the rest.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_timeline.h"
#include "av_deleters.h"
#include "cli_args.h"
#include "cmd_filter_audio.h"
#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "json_options.h"
#include "plugin_loader.h"
#include "raw_output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace orvia_host {
namespace {

// How long the tool waits for a filter that takes frames but gives none back.
constexpr std::chrono::seconds kStallTimeout(10);

// The settings of one run as parse() reads them. The options stay a list of pairs, not a map,
// because startAudioFilter sets them one after another: a key given twice reaches the filter
// twice, in the order typed.
struct FilterArgs {
    std::vector<std::string> plugins;
    std::string filter;
    std::vector<std::pair<std::string, std::string>> options;  // in command-line order
    bool active = true;
    std::string input;
    std::string output;
};

// Fills *a and returns kExitOk, or the exit code to leave with after the first argument it cannot
// use. The index goes to the helpers by address so that a flag can consume the argument after it;
// what no flag claims is collected as positional and checked at the end.
int parse(int argc, char** argv, FilterArgs* a) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value, key, optValue;
        if (arg == "-p" || arg == "--plugin") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            a->plugins.push_back(value);
        } else if (arg == "-f" || arg == "--filter") {
            if (!takeValue(argc, argv, &i, &a->filter)) return kExitUsage;
        } else if (arg == "--json") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            // Checked while parsing, before a plug-in is loaded or the output opened, so a faulty
            // text ends the command with kExitOption and leaves an existing output file as it was.
            if (const std::string fault = jsonOptionFault(value); !fault.empty()) {
                std::fprintf(stderr, "orvia-host: --json: %s\n", fault.c_str());
                return kExitOption;
            }
            a->options.emplace_back(filterPrototype::FILTER_OPTION, value);
        } else if (arg == "--fps") {
            if (!takeNumber(argc, argv, &i, &value, true)) return kExitUsage;
            a->options.emplace_back(filterPrototype::VIDEO_FPS_OPTION, value);
        } else if (arg == "--speed") {
            if (!takeNumber(argc, argv, &i, &value, true)) return kExitUsage;
            a->options.emplace_back(filterPrototype::PLAYER_SPEED_OPTION, value);
        } else if (arg == "-O" || arg == "--option") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            if (!splitOption(value, &key, &optValue)) {
                std::fprintf(stderr, "orvia-host: option '%s' is not key=value\n", value.c_str());
                return kExitUsage;
            }
            a->options.emplace_back(key, optValue);
        } else if (arg == "--inline") {
            a->active = false;
        } else if (takeVerboseFlag(arg)) {
        } else if (!takePositional("filter", arg, &positional)) {
            return kExitUsage;
        }
    }
    if (!takeInputOutput(positional, a->filter,
                         "usage: orvia-host filter [-p plugin.so]... -f filter [--json text] [--fps n] "
                         "[--speed s] [-O key=value]... [--inline] <input> <output>\n",
                         &a->input, &a->output)) {
        return kExitUsage;
    }
    return kExitOk;
}


// The audio of a file, decoded with FFmpeg's own decoders.
class AudioSource {
public:
    // Returns 0, or a negative error code with the text in error(). Call it once, before next(),
    // which uses the demuxer, decoder and packet set up here.
    int open(const std::string& path) {
        AVFormatContext* raw = nullptr;
        int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
        if (ret < 0) return fail("cannot open " + path, ret);
        // Ownership passes on only after the open succeeded, as FFmpeg frees the context itself
        // when it fails. From here on each early return closes the input through input_.
        input_.reset(raw);
        if ((ret = avformat_find_stream_info(raw, nullptr)) < 0) return fail("cannot read " + path, ret);
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || codec == nullptr) return fail(path + " has no decodable audio stream", stream_);
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_) return fail("out of memory", AVERROR(ENOMEM));
        // The container's parameters (sample rate, channels, codec extradata) must be in the
        // context before avcodec_open2, since many decoders set themselves up from them.
        if ((ret = avcodec_parameters_to_context(decoder_.get(), raw->streams[stream_]->codecpar)) < 0 ||
            (ret = avcodec_open2(decoder_.get(), codec, nullptr)) < 0)
            return fail("cannot decode the audio of " + path, ret);
        packet_.reset(av_packet_alloc());
        return 0;
    }

    // Next decoded frame; null at the end (or on an error, see error()).
    AVFrame* next() {
        // The decoder is asked for a frame first, and a packet is read only when it answers
        // EAGAIN. One packet can hold several frames, and the decoder has then given up all of
        // them before the next packet is sent.
        for (;;) {
            AVFrame* frame = av_frame_alloc();
            int ret = avcodec_receive_frame(decoder_.get(), frame);
            if (ret >= 0) return frame;
            av_frame_free(&frame);
            if (ret == AVERROR_EOF) return nullptr;
            if (ret != AVERROR(EAGAIN)) {
                fail("audio decoding failed", ret);
                return nullptr;
            }
            ret = av_read_frame(input_.get(), packet_.get());
            if (ret == AVERROR_EOF) {
                // A null packet switches the decoder to draining: the following receive calls
                // return the frames it still holds and then AVERROR_EOF, which ends the loop.
                // Without it those last frames would be lost.
                avcodec_send_packet(decoder_.get(), nullptr);
                continue;
            }
            if (ret < 0) {
                fail("cannot read the input", ret);
                return nullptr;
            }
            // Packets of other streams are passed over, with ret still at the success of
            // av_read_frame. The packet is released before ret is examined, so a failed send does
            // not keep its data.
            if (packet_->stream_index == stream_) ret = avcodec_send_packet(decoder_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if (ret < 0) {
                fail("audio decoding failed", ret);
                return nullptr;
            }
        }
    }

    const std::string& error() const { return error_; }

private:
    int fail(const std::string& what, int ret) {
        error_ = what + ": " + tornel::errorText(ret);
        // A caller tests for a negative value, so a code that is not one becomes EINVAL. This
        // happens when open() finds a stream, say index 1, but no codec for it: returning 1 would
        // not count as a failure.
        return ret < 0 ? ret : AVERROR(EINVAL);
    }

    std::unique_ptr<AVFormatContext, InputDeleter> input_;
    std::unique_ptr<AVCodecContext, ContextDeleter> decoder_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    int stream_ = -1;
    std::string error_;
};

IZTFrame::audioInfo describe(const AVFrame* frame) {
    IZTFrame::audioInfo info;
    info.nb_samples = frame->nb_samples;
    info.channels = frame->ch_layout.nb_channels;
    info.sample_rate = frame->sample_rate;
    // The mask is valid only in native order; for a custom order the same union holds a pointer to
    // a channel map. Such layouts are given as 0, so only the channel count describes them. Native
    // stereo gives mask 3.
    info.channel_layout = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    info.format = frame->format;
    return info;
}

// Carries frames from the source through one filter into the output. It borrows both pointers, so
// filter and output must outlive it. Call push() for each frame in order, then finish() once;
// after a non-zero status error() holds the reason.
class Runner {
public:
    Runner(Orvia::IAudioFilter* filter, RawOutput* out, bool active)
        : filter_(filter), out_(out), active_(active), progress_("orvia-host: filter") {}

    // Pushes one frame, pulling whenever the filter refuses. Returns an exit code.
    int push(std::unique_ptr<IZTFrame> frame) {
        auto lastProgress = std::chrono::steady_clock::now();
        // Taken before the frame is offered, because afterwards it belongs to the filter, which
        // may alter its samples or release it.
        const uint64_t print = frame && frame->getAVFrame() ? fingerprint(frame->getAVFrame()) : 0;
        for (;;) {
            // The same frame is offered again after a refusal, so the loop depends on a refused
            // push leaving `frame` untouched.
            if (filter_->push(frame, 0) == 0) {
                pushedPrints_.push_back(print);
                ++pushed_;
                progress_.update(std::to_string(pushed_) + " frames in, " + std::to_string(pulled_) + " out");
                return pullReady();
            }
            int pulled = pulled_;
            if (int status = pullReady()) return status;
            // Each frame that comes back restarts the wait. The timeout therefore measures time
            // without any output, not the time this push takes, and a slow filter that keeps
            // delivering is not given up.
            if (pulled_ != pulled) lastProgress = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - lastProgress > kStallTimeout) return stalled();
            if (active_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Collects what is still inside the filter.
    int finish() {
        progress_.done();
        auto lastProgress = std::chrono::steady_clock::now();
        // Expects one frame out for each frame in. A shortfall is reported but is no failure: if
        // 100 went in and 97 came back, an active filter is given two seconds after the last one,
        // then the message names 97 of 100 and the result is kExitOk.
        while (pulled_ < pushed_) {
            int pulled = pulled_;
            if (int status = pullReady()) return status;
            if (pulled_ != pulled) {
                lastProgress = std::chrono::steady_clock::now();
                continue;
            }
            // Filters drop frames they fail on; an inline filter has nothing
            // left once a pull finds nothing.
            if (!active_ || std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(2)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (pulled_ < pushed_)
            std::fprintf(stderr, "orvia-host: the filter returned %d of %d frames\n", pulled_, pushed_);
        return kExitOk;
    }

    const std::string& error() const { return error_; }
    int pulled() const { return pulled_; }
    // Frames that came back exactly as they went in (not silence).
    int unchanged() const { return unchanged_; }

private:
    // A frame's format and samples in one number (FNV-1a); 0 for silence,
    // which a filter may well return unchanged.
    static uint64_t fingerprint(const AVFrame* f) {
        // Planar audio has one plane per channel, packed audio a single plane with the channels
        // interleaved. Alignment 1 keeps padding out of the size: 1024 samples of planar float
        // stereo are 8192 bytes, so 4096 in each of two planes. An invalid format gives a negative
        // size, the loop below is skipped and the result is 0.
        const int planes = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format)) ? f->ch_layout.nb_channels : 1;
        const int bytes = av_samples_get_buffer_size(nullptr, f->ch_layout.nb_channels, f->nb_samples,
                                                     static_cast<AVSampleFormat>(f->format), 1) /
                          (planes > 0 ? planes : 1);
        uint64_t h = 1469598103934665603ull;
        bool silent = true;
        auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        // Format, channel count and length go in ahead of the samples, so equal bytes that mean
        // different audio do not count as the same frame.
        mix(static_cast<uint64_t>(f->format));
        mix(static_cast<uint64_t>(f->ch_layout.nb_channels));
        mix(static_cast<uint64_t>(f->nb_samples));
        for (int p = 0; p < planes && bytes > 0; ++p)
            for (int i = 0; i < bytes; ++i) {
                silent = silent && f->extended_data[p][i] == 0;
                mix(f->extended_data[p][i]);
            }
        return silent ? 0 : h;
    }

    // Takes frames until the filter has none ready, writing each to the output. Both push() and
    // finish() go through here, so pulled_ and the fingerprint queue stay in step.
    int pullReady() {
        std::unique_ptr<IZTFrame> frame;
        while (filter_->pull(frame, 0) == 0) {
            ++pulled_;
            AVFrame* av = frame->getAVFrame();
            if (av == nullptr) {
                error_ = "the filter returned a frame without samples";
                return kExitProcessing;
            }
            // Frames are matched by order alone: the next one out is compared with the oldest one
            // in that is still waiting. A frame beyond those pushed is written without a
            // comparison, and a fingerprint of 0 is removed but never counted.
            if (!pushedPrints_.empty()) {
                const uint64_t in = pushedPrints_.front();
                pushedPrints_.pop_front();
                if (in != 0 && fingerprint(av) == in) ++unchanged_;
            }
            if (!out_->writeAudio(av, &error_)) return kExitOutput;
        }
        return kExitOk;
    }

    int stalled() {
        error_ = "the filter stopped taking frames";
        return kExitProcessing;
    }

    Orvia::IAudioFilter* filter_;
    RawOutput* out_;
    bool active_;
    int pushed_ = 0;
    int pulled_ = 0;
    int unchanged_ = 0;
    std::deque<uint64_t> pushedPrints_;  // of the frames pushed and not yet pulled
    std::string error_;
    Progress progress_;
};

// Runs the whole input through a clone of the prototype and returns an exit code. The first frame
// is decoded before the clone is made, because the filter is created for that frame's format.
int run(const FilterArgs& a, Orvia::IAudioFilter* prototype, RawOutput* out) {
    AudioSource source;
    if (source.open(a.input) < 0) {
        std::fprintf(stderr, "orvia-host: %s\n", source.error().c_str());
        return kExitInput;
    }
    AVFrame* first = source.next();
    if (first == nullptr) {
        std::fprintf(stderr, "orvia-host: %s\n",
                     source.error().empty() ? "the input holds no audio" : source.error().c_str());
        return kExitInput;
    }
    // Must come before describe(): a plain stereo WAV without a layout would otherwise be
    // announced to the filter with mask 0.
    withLayout(first);
    IZTFrame::audioInfo format = describe(first);
    std::unique_ptr<Orvia::IAudioFilter> filter;
    if (int status = startAudioFilter(prototype, format, a.active, a.filter, a.options, &filter)) {
        // No AVZTFrame has taken this frame yet, so it is freed by hand.
        av_frame_free(&first);
        return status;
    }

    std::vector<std::string> optionTexts;
    for (const auto& [key, value] : a.options)
        if (key == filterPrototype::FILTER_OPTION) optionTexts.push_back(value);
    // Made before the loop, as it reads `first`, which is handed over in the loop's first pass and
    // must not be touched after that.
    const FilterPlan plan = planFilter(a.filter, optionTexts, first->ch_layout.nb_channels, first->sample_rate);
    if (!plan.bypassed.empty())
        std::fprintf(stderr, "orvia-host: %s: the audio passes through unchanged\n", plan.bypassed.c_str());

    Runner runner(filter.get(), out, a.active);
    for (AVFrame* frame = first; frame != nullptr; frame = source.next()) {
        withLayout(frame);
        if (int status = runner.push(std::make_unique<AVZTFrame>(frame))) {
            std::fprintf(stderr, "orvia-host: %s\n", runner.error().c_str());
            return status;
        }
    }
    // next() returns null both at the end and on a failure; only the error text tells them apart.
    if (!source.error().empty()) {
        std::fprintf(stderr, "orvia-host: %s\n", source.error().c_str());
        return kExitInput;
    }
    if (int status = runner.finish()) {
        std::fprintf(stderr, "orvia-host: %s\n", runner.error().c_str());
        return status;
    }
    // What the plan did not foresee: frames the filter handed back as they
    // came (a filter passes what it cannot render through, saying at most a
    // line in its own log).
    if (plan.bypassed.empty() && runner.unchanged() > 0)
        std::fprintf(stderr, "orvia-host: filter %s passed %d of %d frames through unchanged\n", a.filter.c_str(),
                     runner.unchanged(), runner.pulled());
    return kExitOk;
}

}  // namespace

// Hands over to the WAV command when the arguments ask for it, and otherwise writes raw samples.
// The filter's name is resolved before the output is opened, so a mistyped name creates no file.
int filter_command(int argc, char** argv) {
    if (audioFileRequested(argc, argv)) return audio_file_filter_command(argc, argv);
    const Stopwatch stopwatch;
    FilterArgs a;
    if (int status = parse(argc, argv, &a)) return status;
    if (int status = loadPlugins(a.plugins)) return status;
    Orvia::IAudioFilter* prototype = filterPrototype::findAudioFilter(a.filter);
    if (prototype == nullptr) {
        if (filterPrototype::findVideoFilter(a.filter) != nullptr) {
            std::fprintf(stderr,
                         "orvia-host: '%s' is a video filter; it needs texture frames, which this "
                         "command does not make (audio filters only)\n",
                         a.filter.c_str());
        } else {
            std::string known;
            for (Orvia::IAudioFilter* f : filterPrototype::audioPrototypes())
                known += (known.empty() ? "" : ", ") + f->getName();
            std::fprintf(stderr, "orvia-host: unknown audio filter '%s' (registered: %s)\n",
                         a.filter.c_str(), known.empty() ? "none" : known.c_str());
        }
        return kExitUnknownName;
    }

    RawOutput out;
    std::string error;
    if (!out.open(a.output, &error)) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitOutput;
    }
    int status = run(a, prototype, &out);
    // close() stands first in the condition so that it runs after a failed run too. Its own error
    // is reported only when the run succeeded, which keeps the exit code of the first failure.
    if (!out.close(&error) && status == kExitOk) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        status = kExitOutput;
    }
    if (status != kExitOk) return status;
    std::fprintf(stderr, "orvia-host: filtered %lld frames, %lld bytes into %s in %s\n",
                 static_cast<long long>(out.frames()), static_cast<long long>(out.bytes()),
                 a.output.c_str(), formatSeconds(stopwatch.seconds()).c_str());
    // The digest goes to standard output in the two-space form md5sum uses, apart from the summary
    // on standard error, so a script can capture it alone.
    std::printf("%s  %s\n", out.md5Hex().c_str(), a.output.c_str());
    return kExitOk;
}

}  // namespace orvia_host
