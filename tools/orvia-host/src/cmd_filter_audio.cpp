// orvia-host filter <input> <output.wav>: decodes the audio of any file FFmpeg
// reads, pushes every frame through a clone of a registered audio filter the
// way the player does (push until refused, pull what is ready, collect the
// rest at the end) and writes what comes out as a 32-bit float WAV file
// (16-bit PCM with --s16). The effects that hold audio back are drained with
// silence after the input and their delay is taken off, so the file has the
// input's length and lines up with it. A run that stops before the input's
// end (decoding, the filter or the file fails; an AVS3 file ends inside a
// frame) still finishes the WAV file, so the audio written so far plays, and
// says where it stopped.
//
//   --yaw/--pitch/--roll deg, --sofa file      the spatial filter "zel"
//   --yaw/--pitch/--roll deg                   the Audio Vivid filter "vivid"
//
// An AVS3 stream (frames as `decode` reads them; the AVS3 plug-in loaded) is
// decoded by "libav3adec"; its frames carry the decoder's metadata records.
//   --effect surround|megabass|dialogue|normalizer, --mode n, --voice v
//                                              the enhancement filter "audioEnhance"
#include "cmd_filter_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_utils.h>
#include <orvia_platform/host_control.h>

#include "audio_timeline.h"
#include "av_deleters.h"
#include "cli_args.h"
#include "cmd_decode_av3a.h"
#include "console.h"
#ifdef ORVIA_HOST_HAVE_VIVID
#include "cmd_filter_vivid.h"
#endif
#include "exit_codes.h"
#include "json_options.h"
#include "plugin_loader.h"
#include "wav_writer.h"

#include <mysofa.h>
#include <orvia_common/sofa_check.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace orvia_host {
namespace {

const char* const kRoadFlags[] = {"--yaw", "--pitch", "--roll", "--sofa", "--effect", "--mode", "--voice"};

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

struct Args {
    std::vector<std::string> plugins;
    std::string filter, input, output;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::pair<std::string, std::string>> json;  // key, JSON value
    bool active = true;
    bool s16 = false;  // 16-bit PCM out instead of 32-bit float
    // The road's settings as given, for saying which of them the filter
    // does not use.
    std::string effect;  // --effect
    bool angles = false, mode = false, voice = false;
    std::vector<std::pair<std::string, std::string>> sofaFiles;  // --sofa, as given
};

// The settings' ranges: the bass effect has modes 1 to 3 (the filter ignores
// any other value without a word), the dialogue enhancer a voice level of at
// least 1 (it raises anything lower to 1); an angle must be a number of
// degrees a float holds (a larger one would turn into infinity and then 0).
bool inRange(const std::string& flag, const std::string& text) {
    const double v = std::strtod(text.c_str(), nullptr);
    if (flag == "--mode") {
        if (v == 1.0 || v == 2.0 || v == 3.0) return true;
        std::fprintf(stderr, "orvia-host: --mode takes 1, 2 or 3 (the bass effect's three settings), not %s\n",
                     text.c_str());
        return false;
    }
    if (flag == "--voice") {
        if (v >= 1.0) return true;
        std::fprintf(stderr,
                     "orvia-host: --voice takes a level of 1 or more (1: the dialogue enhancer's least; from 2 on "
                     "its most), not %s\n",
                     text.c_str());
        return false;
    }
    if (std::fabs(v) <= 3.4e38) return true;
    std::fprintf(stderr, "orvia-host: %s takes degrees (a number a float holds), not %s\n", flag.c_str(),
                 text.c_str());
    return false;
}

int parse(int argc, char** argv, Args* a) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], v, key, value;
        auto take = [&](std::string* out) { return takeValue(argc, argv, &i, out); };
        if (arg == "-p" || arg == "--plugin") {
            if (!take(&v)) return kExitUsage;
            a->plugins.push_back(v);
        } else if (arg == "-f" || arg == "--filter") {
            if (!take(&a->filter)) return kExitUsage;
        } else if (arg == "--json") {
            if (!take(&v)) return kExitUsage;
            if (const std::string fault = jsonOptionFault(v); !fault.empty()) {
                std::fprintf(stderr, "orvia-host: --json: %s\n", fault.c_str());
                return kExitOption;
            }
            // A SOFA file given here is checked as one given with --sofa.
            if (const std::string sofa = jsonModelPath(v); !sofa.empty()) {
                a->sofaFiles.emplace_back("--json", sofa);
                a->json.emplace_back("modelPath", jsonText(sofa));
            }
            a->options.emplace_back(filterPrototype::FILTER_OPTION, v);
        } else if (arg == "--fps" || arg == "--speed") {
            if (!takeNumber(argc, argv, &i, &v, true)) return kExitUsage;
            a->options.emplace_back(arg == "--fps" ? filterPrototype::VIDEO_FPS_OPTION
                                                   : filterPrototype::PLAYER_SPEED_OPTION, v);
        } else if (arg == "-O" || arg == "--option") {
            if (!take(&v)) return kExitUsage;
            if (!splitOption(v, &key, &value)) {
                std::fprintf(stderr, "orvia-host: option '%s' is not key=value\n", v.c_str());
                return kExitUsage;
            }
            a->options.emplace_back(key, value);
        } else if (arg == "--yaw" || arg == "--pitch" || arg == "--roll") {
            if (!takeNumber(argc, argv, &i, &v)) return kExitUsage;
            if (!inRange(arg, v)) return kExitOption;
            a->angles = true;
            a->json.emplace_back(arg.substr(2), jsonText(v));
        } else if (arg == "--sofa") {
            if (!take(&v)) return kExitUsage;
            a->sofaFiles.emplace_back(arg, v);
            a->json.emplace_back("modelPath", jsonText(v));
        } else if (arg == "--effect") {
            if (!take(&v)) return kExitUsage;
            a->effect = v;
            if (v == "surround" || v == "megabass") {
                a->json.emplace_back("surround_effect_type", v == "surround" ? "\"3DSurround\"" : "\"MegaBass\"");
                a->json.emplace_back("enable_surround", "true");
            } else if (v == "dialogue") {
                a->json.emplace_back("enable_dialoguenhance", "true");
            } else if (v == "normalizer") {
                a->json.emplace_back("enable_normalizer", "true");
            } else {
                std::fprintf(stderr, "orvia-host: --effect takes surround, megabass, dialogue or normalizer\n");
                return kExitUsage;
            }
        } else if (arg == "--mode" || arg == "--voice") {
            if (!takeNumber(argc, argv, &i, &v)) return kExitUsage;
            if (!inRange(arg, v)) return kExitOption;
            (arg == "--mode" ? a->mode : a->voice) = true;
            a->json.emplace_back(arg == "--mode" ? "surround_mode" : "dialoguenhance_voice", v);
        } else if (arg == "--inline") {
            a->active = false;
        } else if (arg == "--s16") {
            a->s16 = true;
        } else if (!takePositional("filter", arg, &positional)) {
            return kExitUsage;
        }
    }
    if (!takeInputOutput(positional, a->filter,
                         "usage: orvia-host filter [-p plugin.so]... -f filter [--yaw deg] [--pitch deg] [--roll deg] "
                         "[--sofa file] [--effect surround|megabass|dialogue|normalizer] [--mode 1|2|3] [--voice v>=1] "
                         "[--json text] [--fps n] [--speed s] [-O key=value]... [--inline] [--s16] <input> "
                         "<output.wav>\n",
                         &a->input, &a->output)) {
        return kExitUsage;
    }
    if (!a->json.empty()) {
        std::string text = "{";
        for (size_t k = 0; k < a->json.size(); ++k)
            text += (k ? ", " : "") + jsonText(a->json[k].first) + ": " + a->json[k].second;
        a->options.emplace(a->options.begin(), filterPrototype::FILTER_OPTION, text + "}");
    }
    return kExitOk;
}

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

// Decoded audio of the input file.
class Decoder {
public:
    ~Decoder() {
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);
        av_packet_free(&packet_);
    }
    bool open(const std::string& path, std::string* error) {
        int ret = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (ret >= 0) wholeFrames();
        if (ret >= 0) ret = avformat_find_stream_info(format_, nullptr);
        const AVCodec* codec = nullptr;
        if (ret >= 0) ret = stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (ret >= 0) ret = (codec_ = avcodec_alloc_context3(codec)) ? 0 : AVERROR(ENOMEM);
        if (ret >= 0) ret = avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar);
        if (ret >= 0) ret = avcodec_open2(codec_, codec, nullptr);
        if (ret >= 0) ret = (packet_ = av_packet_alloc()) ? 0 : AVERROR(ENOMEM);
        if (ret < 0) *error = "cannot decode the audio of " + path + ": " + errorText(ret);
        return ret >= 0;
    }
    // Null at the end or on an error (error() then says which).
    AVFrame* next() {
        for (;;) {
            AVFrame* frame = av_frame_alloc();
            int ret = avcodec_receive_frame(codec_, frame);
            if (ret >= 0) return frame;
            av_frame_free(&frame);
            if (ret == AVERROR_EOF) return nullptr;
            if (ret != AVERROR(EAGAIN)) return fail(ret);
            ret = av_read_frame(format_, packet_);
            if (ret == AVERROR_EOF) {
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (ret < 0) return fail(ret);
            if (packet_->stream_index == stream_) ret = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (ret < 0) return fail(ret);
        }
    }
    const std::string& error() const { return error_; }

private:
    // A WAV file is read in packets of a byte count (4096 by default), which
    // would make a frame's length depend on the channel count (1024 samples
    // of stereo, 341 of 5.1) and cut many channels into many small frames,
    // each a round through the filter. Packets of kFrameSamples samples
    // instead, whatever the channel count.
    void wholeFrames() {
        static constexpr int kFrameSamples = 1024;
        if (std::strcmp(format_->iformat->name, "wav") != 0 || format_->nb_streams != 1) return;
        const int blockAlign = format_->streams[0]->codecpar->block_align;
        if (blockAlign <= 0 || blockAlign > (1 << 22) / kFrameSamples) return;
        av_opt_set_int(format_->priv_data, "max_size", static_cast<int64_t>(blockAlign) * kFrameSamples, 0);
    }
    AVFrame* fail(int ret) {
        error_ = "audio decoding failed: " + errorText(ret);
        return nullptr;
    }
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    int stream_ = -1;
    std::string error_;
};

}  // namespace

// Files that do not name their channel layout (a plain mono or stereo WAV)
// get the usual layout of their channel count, as a player gives its filters.
void withLayout(AVFrame* frame) {
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
    const int channels = frame->ch_layout.nb_channels;
    av_channel_layout_uninit(&frame->ch_layout);
    av_channel_layout_default(&frame->ch_layout, channels);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    frame->channels = channels;
    frame->channel_layout = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
}

namespace {

// Silence of `samples` samples in the format, layout and rate of `like`, with
// its properties (an AVS3 frame's metadata record among them); null when out
// of memory.
AVFrame* silenceLike(const AVFrame* like, int samples) {
    AVFrame* f = av_frame_alloc();
    if (f == nullptr) return nullptr;
    f->format = like->format;
    f->sample_rate = like->sample_rate;
    f->nb_samples = samples;
    if (av_channel_layout_copy(&f->ch_layout, &like->ch_layout) < 0 || av_frame_copy_props(f, like) < 0 ||
        av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    av_samples_set_silence(f->extended_data, 0, samples, f->ch_layout.nb_channels,
                           static_cast<AVSampleFormat>(f->format));
    withLayout(f);
    return f;
}

// The number of degrees a --yaw/--pitch/--roll flag gave (0 without one).
float angleOf(const Args& a, const char* key) {
    float v = 0.0f;
    for (const auto& [k, text] : a.json)
        if (k == key) v = static_cast<float>(std::atof(text.c_str() + (text.empty() ? 0 : 1)));
    return std::isfinite(v) ? v : 0.0f;
}

// Input samples beyond full scale (float input; integer samples cannot be)
// and the largest magnitude, for effects that work on 16-bit samples.
void measureOverload(const AVFrame* f, int64_t* over, double* peak) {
    const auto format = static_cast<AVSampleFormat>(f->format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    if (packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL) return;
    const bool planar = av_sample_fmt_is_planar(format);
    const int channels = f->ch_layout.nb_channels;
    const int planes = planar ? channels : 1;
    const size_t perPlane = static_cast<size_t>(f->nb_samples) * (planar ? 1 : channels);
    for (int p = 0; p < planes; ++p) {
        for (size_t i = 0; i < perPlane; ++i) {
            const double v = packed == AV_SAMPLE_FMT_FLT ? reinterpret_cast<const float*>(f->extended_data[p])[i]
                                                         : reinterpret_cast<const double*>(f->extended_data[p])[i];
            const double m = std::fabs(v);
            if (m > 1.0) ++*over;
            if (m > *peak) *peak = m;
        }
    }
}

// What the spatial filter decides by the channel count alone, said once:
// every 4-channel input is first-order ambisonics to it, and 8 channels are
// its 7.1 loudspeakers in channel order, whatever the file's labels.
void sayZelReading(const AVFrame* first, const Av3aFrameSource* avs3) {
    const int channels = first->ch_layout.nb_channels;
    if (channels == 4) {
        if (avs3 && !avs3->ambisonic())
            std::fprintf(stderr,
                         "orvia-host: warning: this AVS3 stream's 4 channels are %s, not ambisonics; zel takes every "
                         "4-channel input as first-order ambisonics (ACN order, SN3D) and renders them so\n",
                         avs3->content().c_str());
        else
            std::fprintf(stderr,
                         "orvia-host: zel takes every 4-channel input as first-order ambisonics (ACN order: W, Y, Z, "
                         "X; SN3D)\n");
    } else if (channels == 8) {
        std::string labels;
        for (int c = 4; c < 8; ++c) {
            char name[32] = "?";
            av_channel_name(name, sizeof name, av_channel_layout_channel_from_index(&first->ch_layout, c));
            labels += (c > 4 ? " " : "") + std::string(name);
        }
        std::fprintf(stderr,
                     "orvia-host: zel places 8 channels by their order as 7.1 loudspeakers at 30, -30, 0, 0 (LFE), "
                     "90, -90, 150 and -150 degrees (positive to the left), not by the file's labels: its channels 5 "
                     "to 8 (%s) go to the sides (5, 6) and the back (7, 8)\n",
                     labels.c_str());
    }
}

// Says once each setting the chosen filter or effect does not use (the
// filter would ignore it without a word).
void sayUnusedSettings(const Args& a) {
    const bool spatial = a.filter == "zel" || a.filter == "vivid";
    const bool enhance = a.filter == "audioEnhance";
    if (a.angles && enhance)
        std::fprintf(stderr, "orvia-host: --yaw, --pitch and --roll turn the head for zel and vivid; %s does not "
                             "use them\n", a.filter.c_str());
    if (spatial && (!a.effect.empty() || a.mode || a.voice))
        std::fprintf(stderr, "orvia-host: --effect, --mode and --voice set the audioEnhance filter's effects; %s "
                             "does not use them\n", a.filter.c_str());
    if (!enhance) return;
    if (a.mode && a.effect != "megabass")
        std::fprintf(stderr, "orvia-host: --mode chooses among the bass effect's settings (--effect megabass); %s "
                             "does not use it\n",
                     a.effect.empty() ? "audioEnhance without an effect" : ("the " + a.effect + " effect").c_str());
    if (a.voice && a.effect != "dialogue")
        std::fprintf(stderr, "orvia-host: --voice sets the dialogue enhancer's level (--effect dialogue); %s does "
                             "not use it\n",
                     a.effect.empty() ? "audioEnhance without an effect" : ("the " + a.effect + " effect").c_str());
}

// A SOFA file serves only the spatial filter's first-order ambisonic road
// (4-channel input); anywhere else it would be ignored without a word. A file
// libmysofa cannot read there would leave zel on its own head-related
// responses, also without a word: refused.
int refuseUnusedSofa(const Args& a, int channels, int sampleRate) {
    std::string sofaPath;
    bool sofa = false;
    for (const auto& entry : a.json)
        if (entry.first == "modelPath") sofa = true, sofaPath = entry.second;
    if (!sofa) return kExitOk;
    if (a.filter != "zel") {
        std::fprintf(stderr,
                     "orvia-host: --sofa is used only by the zel filter, on 4-channel (first-order ambisonic) "
                     "input; filter %s does not read it\n",
                     a.filter.c_str());
        return kExitUsage;
    }
    if (channels != 4) {
        std::fprintf(stderr,
                     "orvia-host: --sofa is used only on 4-channel (first-order ambisonic) input; zel renders "
                     "this %d-channel input with its own head-related responses\n",
                     channels);
        return kExitUsage;
    }
    // The path as given (the JSON text's quotes off).
    for (const auto& [flag, given] : a.sofaFiles) sofaPath = given;
    int filterLength = 0, err = 0;
    MYSOFA_EASY* hrtf = mysofa_open(sofaPath.c_str(), static_cast<float>(sampleRate), &filterLength, &err);
    if (hrtf == nullptr) {
        std::fprintf(stderr,
                     "orvia-host: --sofa %s: %s; zel would render with its own head-related responses instead\n",
                     sofaPath.c_str(),
                     access(sofaPath.c_str(), R_OK) != 0 ? std::strerror(errno)
                                                         : "not a SOFA file libmysofa can read (a text, an "
                                                           "image, a truncated file?)");
        return kExitOption;
    }
    mysofa_close(hrtf);
    // libmysofa reads NaN, infinite or absurd responses and positions
    // without a word; zel would then write NaN for every sample.
    if (const std::string fault = orvia::sofaFileFault(sofaPath); !fault.empty()) {
        std::fprintf(stderr, "orvia-host: --sofa %s: %s; refused\n", sofaPath.c_str(), fault.c_str());
        return kExitOption;
    }
    return kExitOk;
}

// A file is converted, not played: no media time passes while a filter
// computes, so the host clock stands still for the run. The spatial filter's
// processing-time guard, which protects playback from a filter slower than
// the frames it renders, then measures every frame at 0 ms and leaves the
// effect on however busy the machine is; the output depends on the input
// alone.
class StandingClock {
public:
    StandingClock() {
        orvia::host::clock_set_manual(zt_getsteady_ms());
        orvia::host::clock_set_auto_step_ms(0);
    }
    ~StandingClock() { orvia::host::clock_set_real(); }
    StandingClock(const StandingClock&) = delete;
    StandingClock& operator=(const StandingClock&) = delete;
};

int run(const Args& a, Orvia::IAudioFilter* prototype) {
    sayUnusedSettings(a);
    StandingClock standing;
    Decoder decoder;
    std::string error;
    // An AVS3 stream is decoded by "libav3adec" as the player does: its
    // frames carry the decoder's metadata records, which the Audio Vivid
    // filter renders.
    std::unique_ptr<Av3aFrameSource> avs3;
    if (Av3aFrameSource::isAv3aStream(a.plugins, a.input)) avs3 = std::make_unique<Av3aFrameSource>();
    if (avs3 ? !avs3->open(a.plugins, a.input, &error) : !decoder.open(a.input, &error)) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitInput;
    }
    std::string sourceError;
    auto nextFrame = [&]() -> AVFrame* { return avs3 ? avs3->next(&sourceError) : decoder.next(); };
    auto inputError = [&]() -> const std::string& { return avs3 ? sourceError : decoder.error(); };
    AVFrame* first = nextFrame();
    if (first == nullptr) {
        std::fprintf(stderr, "orvia-host: %s\n", inputError().empty() ? "the input holds no audio" : inputError().c_str());
        return kExitInput;
    }
    withLayout(first);
    if (int status = refuseUnusedSofa(a, first->ch_layout.nb_channels, first->sample_rate)) {
        av_frame_free(&first);
        return status;
    }
    AVZTFrame probe(av_frame_clone(first));
    IZTFrame::audioInfo format = probe.getInfo().audio;
    std::unique_ptr<Orvia::IAudioFilter> filter;
    if (int status = startAudioFilter(prototype, format, a.active, a.filter, a.options, &filter)) {
        av_frame_free(&first);
        return status;
    }

    std::vector<std::string> optionTexts;
    for (const auto& [key, value] : a.options)
        if (key == filterPrototype::FILTER_OPTION) optionTexts.push_back(value);
    const FilterPlan plan = planFilter(a.filter, optionTexts, first->ch_layout.nb_channels, first->sample_rate);
    if (!plan.bypassed.empty())
        std::fprintf(stderr, "orvia-host: %s: the audio passes through unchanged\n", plan.bypassed.c_str());
    OutputTimeline timeline(plan);
    if (a.filter == "zel") sayZelReading(first, avs3.get());
    // The enhancement effects work on 16-bit samples: the filter converts
    // float input to 16 bits first, holding what lies beyond full scale.
    const bool sixteenBitEffect = a.filter == "audioEnhance" && plan.bypassed.empty();
    int64_t overloaded = 0;
    double inputPeak = 0.0;

    WavWriter out;
    out.setPath(a.output);
    out.setSixteenBit(a.s16);
    int pushed = 0, pulled = 0;
    // Where the road is in the input, for a run that stops before the end:
    // frames and samples per channel taken from the input so far.
    int64_t inputIndex = 0, inputFrames = 0;
    std::string where;
    auto setWhere = [&]() {
        where = (avs3 ? "AVS3 frame " + std::to_string(inputIndex) + " of " + std::to_string(avs3->frames())
                      : "input frame " + std::to_string(inputIndex)) +
                " (sample " + std::to_string(inputFrames) + ")";
    };
    auto pullReady = [&]() -> int {
        std::unique_ptr<IZTFrame> frame;
        while (filter->pull(frame, 0) == 0) {
            ++pulled;
            AVFrame* av = frame->getAVFrame();
            if (av == nullptr) {
                std::fprintf(stderr, "orvia-host: the filter returned a frame without samples\n");
                return kExitProcessing;
            }
            const OutputTimeline::Span span = timeline.pulled(av->nb_samples);
            if (!out.write(av, span.first, span.count, &error)) {
                std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
                return kExitOutput;
            }
        }
        return kExitOk;
    };
    using Clock = std::chrono::steady_clock;
    // The filter's worker sleeps whenever it has nothing to do (or its output
    // waits to be taken), as in the player, where the next frame comes with
    // media time. A file has its next frame at once: the worker is woken
    // when a frame is handed over, and while it refuses more the host waits
    // for the end of the worker's pass (its next sleep), takes the output
    // and wakes it again. (Inline, push itself runs the pass.)
    auto wakeWorker = [&]() {
        if (a.active) orvia::host::wake_sleepers();
    };
    auto workerPass = [&]() {
        if (!a.active) return;
        const uint64_t seen = orvia::host::sleeps_begun();
        orvia::host::wake_sleepers();
        orvia::host::wait_for_sleep(seen, 20);
    };
    auto pushOne = [&](AVFrame* raw) -> int {
        const int samples = raw->nb_samples;
        std::unique_ptr<IZTFrame> frame = std::make_unique<AVZTFrame>(raw);
        auto progress = Clock::now();
        while (filter->push(frame, 0) != 0) {
            const int before = pulled;
            if (int status = pullReady()) return status;
            if (pulled != before) progress = Clock::now();
            if (Clock::now() - progress > std::chrono::seconds(10)) {
                std::fprintf(stderr, "orvia-host: the filter stopped taking frames\n");
                return kExitProcessing;
            }
            workerPass();
        }
        ++pushed;
        timeline.pushed(samples);
        wakeWorker();
        return pullReady();
    };
#ifdef ORVIA_HOST_HAVE_VIVID
    std::unique_ptr<VividFeeder> vivid;
    const bool turnRecords = avs3 && isVividFilter(a.filter);
    // Frames the Audio Vivid filter drops: those before the first that
    // describes the scene.
    bool sceneSeen = false;
    int sceneless = 0;
    if (isVividFilter(a.filter) && !avs3)
        vivid = std::make_unique<VividFeeder>(angleOf(a, "yaw"), angleOf(a, "pitch"), angleOf(a, "roll"));
    // The Audio Vivid filter takes blocks that carry a metadata record.
    auto pushBlocks = [&](std::vector<AVFrame*>& blocks) -> int {
        int status = kExitOk;
        for (AVFrame*& b : blocks) {
            if (status == kExitOk) status = pushOne(b);
            else av_frame_free(&b);
        }
        blocks.clear();
        return status;
    };
#endif
    // AVS3 frames handed to the filter with the decoder's metadata record.
    int64_t withRecord = 0;
    // Frames are read one ahead, so the last one is known when it comes.
    const int frameSize = first->nb_samples;
    int drained = 0;
    std::unique_ptr<AVFrame, FrameDeleter> tail;  // a frame's length of silence after the last one
    const int roadStatus = [&]() -> int {
        std::unique_ptr<AVFrame, FrameDeleter> next;
        for (AVFrame* raw = first; raw != nullptr; raw = next.release()) {
            withLayout(raw);
            setWhere();
            next.reset(nextFrame());
            ++inputIndex;
            inputFrames += raw->nb_samples;
            if (!next) timeline.inputEnds(inputFrames);
            const bool record = avs3 && carriesMetadataRecord(raw);
            if (sixteenBitEffect) measureOverload(raw, &overloaded, &inputPeak);
#ifdef ORVIA_HOST_HAVE_VIVID
            // The head orientation turns the scene the record describes.
            if (turnRecords &&
                !turnDecodedScene(raw, angleOf(a, "yaw"), angleOf(a, "pitch"), angleOf(a, "roll"), &error)) {
                av_frame_free(&raw);
                std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
                return kExitInput;
            }
            if (turnRecords) fitLayoutForFilter(raw);
            if (turnRecords && !(sceneSeen = sceneSeen || describesScene(raw))) ++sceneless;
            if (vivid) {
                std::vector<AVFrame*> blocks;
                const bool ok = vivid->add(raw, &blocks, &error);
                if (int status = pushBlocks(blocks)) return status;
                if (!ok) {
                    std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
                    return kExitInput;
                }
                continue;
            }
#endif
            if (!next) {
                tail.reset(silenceLike(raw, frameSize));
                // A renderer takes only calls of the length it was made for:
                // the last frame, when shorter, is made up to it with silence
                // (the part past the input's end is cut off again).
                if (raw->nb_samples < frameSize && tail) {
                    AVFrame* whole = silenceLike(raw, frameSize);
                    if (whole)
                        av_samples_copy(whole->extended_data, raw->extended_data, 0, 0, raw->nb_samples,
                                        raw->ch_layout.nb_channels, static_cast<AVSampleFormat>(raw->format));
                    av_frame_free(&raw);
                    raw = whole;
                }
                if (!tail || !raw) {
                    av_frame_free(&raw);
                    std::fprintf(stderr, "orvia-host: out of memory\n");
                    return kExitProcessing;
                }
            }
            if (int status = pushOne(raw)) return status;
            if (record) ++withRecord;
        }
        // The input ends here, at its end or where decoding failed: what was
        // decoded goes all the way to the file either way.
        where = "the end of the input (sample " + std::to_string(inputFrames) + ")";
#ifdef ORVIA_HOST_HAVE_VIVID
        if (vivid) {
            std::vector<AVFrame*> blocks;
            const bool ok = vivid->finish(&blocks, &error);
            if (int status = pushBlocks(blocks)) return status;
            if (!ok) {
                std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
                return kExitProcessing;
            }
        }
#endif
        // An effect that holds audio back gives it up only for more audio:
        // push silence until the input's last sample has come out.
        const int drainLimit = 64 + (plan.delayFrames + 4 * plan.blockFrames) / std::max(frameSize, 1);
        while (tail && timeline.wantsSilence()) {
            if (drained == drainLimit) {
                std::fprintf(stderr, "orvia-host: the filter did not return the end of the input\n");
                break;
            }
            AVFrame* silence = silenceLike(tail.get(), frameSize);
            if (!silence) {
                std::fprintf(stderr, "orvia-host: out of memory\n");
                return kExitProcessing;
            }
            if (int status = pushOne(silence)) return status;
            ++drained;
        }
        auto progress = Clock::now();
        while (pulled < pushed && a.active && Clock::now() - progress < std::chrono::seconds(2)) {
            const int before = pulled;
            if (int status = pullReady()) return status;
            if (pulled != before) progress = Clock::now();
            workerPass();
        }
        return kExitOk;
    }();
    if (avs3 && avs3->lost())
        std::fprintf(stderr, "orvia-host: %zu of %zu AVS3 frames lost (silence in their place)\n", avs3->lost(),
                     avs3->frames());
    // A run that stops before the input's end still finishes the WAV file:
    // the audio written so far plays, and the message says where it stopped.
    std::string stopped;
    int exitCode = roadStatus;
    if (roadStatus != kExitOk) {
        stopped = "stopped at " + where;
    } else if (!inputError().empty()) {
        std::fprintf(stderr, "orvia-host: %s\n", inputError().c_str());
        setWhere();  // the frame that failed
        stopped = "decoding stopped at " + where;
        exitCode = kExitInput;
    } else if (avs3 && avs3->cutShort().second > 0) {
        const auto [offset, size] = avs3->cutShort();
        stopped = "decoding stopped at AVS3 frame " + std::to_string(avs3->frames()) + " (sample " +
                  std::to_string(inputFrames) + "): the file ends " + std::to_string(avs3->bytes() - offset) +
                  " bytes into it, of the " + std::to_string(size) + " its header gives";
        exitCode = kExitProcessing;
    }
    if (!stopped.empty()) {
        if (!out.started()) {
            std::fprintf(stderr, "orvia-host: %s: %s; nothing was written to %s\n", a.input.c_str(), stopped.c_str(),
                         a.output.c_str());
        } else if (!out.finish(&error)) {
            std::fprintf(stderr, "orvia-host: %s: %s; %s\n", a.input.c_str(), stopped.c_str(), error.c_str());
        } else {
            std::fprintf(stderr, "orvia-host: %s: %s; the %lld samples per channel in %s are valid\n", a.input.c_str(),
                         stopped.c_str(), static_cast<long long>(out.frames()), a.output.c_str());
        }
        return exitCode;
    }
    if (pulled < pushed) std::fprintf(stderr, "orvia-host: the filter returned %d of %d frames\n", pulled, pushed);
#ifdef ORVIA_HOST_HAVE_VIVID
    if (sceneless > 0)
        std::fprintf(stderr,
                     "orvia-host: %s%d of %d AVS3 frames carried no description of the scene (static metadata) "
                     "before the first that did; the vivid filter drops such frames, having nothing to place "
                     "their channels with\n",
                     sceneSeen ? "" : "no frame describes the scene: ", sceneless, pushed);
#endif
    if (!out.finish(&error)) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitOutput;
    }
    if (verbose() && timeline.lead() > 0)
        std::fprintf(stderr, "orvia-host: %s returned the input %lld samples late; %d frames of silence drained it\n",
                     plan.effect.c_str(), static_cast<long long>(timeline.lead()), drained);
    if (overloaded > 0)
        std::fprintf(stderr,
                     "orvia-host: warning: %s works on 16-bit samples: %lld input samples beyond full scale (peak "
                     "%+.1f dBFS) were held at full scale before it\n",
                     plan.effect.c_str(), static_cast<long long>(overloaded), 20.0 * std::log10(inputPeak));
    if (out.clipped() > 0)
        std::fprintf(stderr,
                     "orvia-host: warning: %lld samples beyond full scale (peak %+.1f dBFS) were held at full scale "
                     "in the 16-bit output\n",
                     static_cast<long long>(out.clipped()), 20.0 * std::log10(out.peak()));
    if (avs3)
        std::fprintf(stderr,
                     "orvia-host: %lld of %zu AVS3 frames went to the filter with the decoder's metadata record\n",
                     static_cast<long long>(withRecord), avs3->frames());
    std::fprintf(stderr, "orvia-host: filtered %d frames, %lld samples per channel into %s\n", pulled,
                 static_cast<long long>(out.frames()), a.output.c_str());
    return kExitOk;
}

}  // namespace

int startAudioFilter(Orvia::IAudioFilter* prototype, const IZTFrame::audioInfo& format, bool active,
                     const std::string& name, const std::vector<std::pair<std::string, std::string>>& options,
                     std::unique_ptr<Orvia::IAudioFilter>* filter) {
    filter->reset(prototype->clone(format, format, active));
    if (!*filter) {
        std::fprintf(stderr, "orvia-host: filter %s cannot be cloned\n", name.c_str());
        return kExitProcessing;
    }
    (*filter)->setDCA([](int code, const std::string& text) {
        std::fprintf(stderr, "orvia-host: event %d: %s\n", code, text.c_str());
    });
    for (const auto& [key, value] : options) {
        if ((*filter)->setOption(key, value, "") == 0) {
            std::fprintf(stderr, "orvia-host: the filter refused option %s=%s\n", key.c_str(), value.c_str());
            return kExitOption;
        }
    }
    (*filter)->init(0);
    (*filter)->setInvalid(false);  // the host switches a new instance on
    return kExitOk;
}

bool audioFileRequested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char* flag : kRoadFlags)
            if (arg == flag) return true;
    }
    return argc > 1 && endsWith(argv[argc - 1], ".wav");
}

int audio_file_filter_command(int argc, char** argv) {
    Args a;
    if (int status = parse(argc, argv, &a)) return status;
    if (int status = loadPlugins(a.plugins)) return status;
    Orvia::IAudioFilter* prototype = filterPrototype::findAudioFilter(a.filter);
    if (prototype == nullptr) {
        std::string known;
        for (Orvia::IAudioFilter* f : filterPrototype::audioPrototypes())
            known += (known.empty() ? "" : ", ") + f->getName();
        std::fprintf(stderr, "orvia-host: unknown audio filter '%s' (registered: %s)\n", a.filter.c_str(),
                     known.empty() ? "none" : known.c_str());
        return kExitUnknownName;
    }
    // The file is the result: what the plug-ins print goes to the log.
    const PluginStdoutToLog quiet;
    return run(a, prototype);
}

}  // namespace orvia_host
