// orvia-host decode: runs a registered external decoder on a file. Containers
// are demuxed with libavformat; raw VVC Annex B streams (which this FFmpeg
// cannot demux) are split into access units by the tool.
//
// The raw output is what the player would show: planar frames in output
// order, cropped, 8-bit samples as bytes and deeper ones as 16-bit little
// endian. With --md5 the output file is optional and its MD5 is the result.
// A decoder that discards pictures (a stream that does not start at a random
// access point) is reported, and a run that yields no frame fails.
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annexb.h"
#include "av_deleters.h"
#include "cli_args.h"
#include "cmd_decode_av3a.h"
#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "plugin_loader.h"
#include "raw_output.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace orvia_host {
namespace {

struct DecodeArgs {
    std::vector<std::string> plugins;
    std::string decoder;
    OptionDict options;
    bool annexb = false;
    bool md5 = false;
    bool discard = false;  // count frames only: no file, no MD5
    std::string threads;  // empty: the decoder's default
    bool wav = false;       // AVS3 streams: WAV output
    bool metadata = false;  // AVS3 streams: print the metadata records
    std::string input;
    std::string output;  // empty with --md5: no file
};

// The decoders' log, watched for the random-access warning of the VVC decoder
// (pictures before the first CRA picture are dropped) and for the line that
// names a feature it refuses, before FFmpeg's own callback shows it as usual.
// The VVC decoder's failure trace (the function, line and status of every
// step a failure passes, and the plug-in's echo of the status) is shown only
// with -v: the tool says what failed in one line of its own.
bool g_discarded = false;
std::string g_refused;      // the feature the decoder refused, if it said so
bool g_traceHidden = false;  // failure trace lines were held back
// The VVC plug-in's one-line reason for a failed decode call (the first), and
// the pictures the decoder found not to match their decoded picture hash SEI
// (how many, and the decoder's line for the first). The log may come from
// any of the decoder's threads.
std::mutex g_watchMutex;
std::string g_failure;
int g_hashMismatches = 0;
std::string g_firstMismatch;

std::string formatted(const char* format, va_list args) {
    char line[512];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(line, sizeof(line), format, copy);
    va_end(copy);
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void watchLog(void* avcl, int level, const char* format, va_list args) {
    if (format != nullptr && std::strstr(format, "discarded until the first CRA") != nullptr) {
        g_discarded = true;
        // The tool says it in a line of its own at the end, as probe does.
        if (!verbose()) return;
    }
    if (format != nullptr && std::strstr(format, "does not match its decoded picture hash SEI") != nullptr) {
        {
            std::lock_guard<std::mutex> lock(g_watchMutex);
            if (g_hashMismatches++ == 0) g_firstMismatch = formatted(format, args);
        }
        // Counted and said once at the end.
        if (!verbose()) return;
    }
    static const char kFailed[] = "[vvc] decoding failed: ";
    if (format != nullptr && std::strncmp(format, kFailed, sizeof(kFailed) - 1) == 0) {
        {
            std::lock_guard<std::mutex> lock(g_watchMutex);
            if (g_failure.empty()) g_failure = formatted(format, args).substr(sizeof(kFailed) - 1);
        }
        // Part of the tool's own line on the failure.
        if (!verbose()) return;
    }
    if (format != nullptr && level <= AV_LOG_ERROR) {
        char line[512];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof(line), format, copy);
        va_end(copy);
        static const char kRefused[] = "[kemvvc] refused: ";
        const char* reason = std::strstr(line, " (not supported by this decoder)");
        const bool refusal = std::strncmp(line, kRefused, sizeof(kRefused) - 1) == 0 && reason != nullptr;
        const char* feature = line + sizeof(kRefused) - 1;
        if (refusal && g_refused.empty()) g_refused.assign(feature, reason);
        const bool trace = isDecoderFailureTrace(line);
        if ((refusal || trace) && !verbose()) {
            g_traceHidden = true;
            return;
        }
    }
    av_log_default_callback(avcl, level, format, args);
}

// Says why decoding stopped: the refused feature when the decoder named one,
// else the failure (and where the decoder's own trace can be seen).
void sayDecodeFailed(const std::string& input, const std::string& where, const std::string& error) {
    if (!g_refused.empty()) {
        sayRefused(input, g_refused);
        return;
    }
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(g_watchMutex);
        if (!g_failure.empty()) reason = " (the decoder: " + g_failure + ")";
    }
    std::fprintf(stderr, "orvia-host: %s%s%s%s%s\n", where.c_str(), where.empty() ? "" : ": ", error.c_str(),
                 reason.c_str(), g_traceHidden ? " (-v shows the decoder's trace)" : "");
}

// Pictures that did not match the decoded picture hash SEI the stream
// carries are wrong pictures: said, with the first, instead of passing in
// silence.
void sayHashMismatches() {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_hashMismatches == 0) return;
    std::fprintf(stderr, "orvia-host: %d decoded picture%s did not match the decoded picture hash SEI; the first: %s\n",
                 g_hashMismatches, g_hashMismatches == 1 ? "" : "s", g_firstMismatch.c_str());
}

bool hasAnnexBExtension(const std::string& path) {
    for (const char* ext : {".266", ".h266", ".vvc", ".bit"}) {
        size_t n = std::strlen(ext);
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0) return true;
    }
    return false;
}

int parse(int argc, char** argv, DecodeArgs* a) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value, key, optValue;
        if (arg == "-p" || arg == "--plugin") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            a->plugins.push_back(value);
        } else if (arg == "-d" || arg == "--decoder") {
            if (!takeValue(argc, argv, &i, &a->decoder)) return kExitUsage;
        } else if (arg == "-O" || arg == "--option") {
            if (!takeValue(argc, argv, &i, &value)) return kExitUsage;
            if (!splitOption(value, &key, &optValue)) {
                std::fprintf(stderr, "orvia-host: option '%s' is not key=value\n", value.c_str());
                return kExitUsage;
            }
            av_dict_set(&a->options.dict, key.c_str(), optValue.c_str(), 0);
        } else if (arg == "--annexb") {
            a->annexb = true;
        } else if (arg == "--md5") {
            a->md5 = true;
        } else if (arg == "--discard") {
            a->discard = true;
        } else if (arg == "-t" || arg == "--threads") {
            if (!takeValue(argc, argv, &i, &a->threads)) return kExitUsage;
            char* end = nullptr;
            const long n = std::strtol(a->threads.c_str(), &end, 10);
            if (a->threads.empty() || *end != 0 || n < 0) {
                std::fprintf(stderr, "orvia-host: decode: --threads takes a count (0: decode on the calling thread)\n");
                return kExitUsage;
            }
        } else if (arg == "--wav") {
            a->wav = true;
        } else if (arg == "--metadata") {
            a->metadata = true;
        } else if (takeVerboseFlag(arg)) {
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "orvia-host: decode: unknown flag '%s'\n", arg.c_str());
            return kExitUsage;
        } else {
            positional.push_back(arg);
        }
    }
    const size_t outputs = positional.empty() ? 0 : positional.size() - 1;
    if (a->decoder.empty() || positional.empty() || outputs > (a->discard ? 0u : 1u) ||
        outputs < (a->md5 || a->discard ? 0u : 1u) || (a->md5 && a->discard)) {
        std::fprintf(stderr,
                     "usage: orvia-host decode [-p plugin.so]... -d decoder [-O key=value]... "
                     "[-t threads] [--annexb] [--md5 | --discard] [--wav] [--metadata] <input> "
                     "<output>\n"
                     "       (with --md5 the output file may be left out; with --discard there is "
                     "none: frames are counted, not written or hashed)\n");
        return kExitUsage;
    }
    a->input = positional[0];
    if (positional.size() == 2) a->output = positional[1];
    if (!outputIsNotInput("decode", a->input, a->output)) return kExitUsage;
    a->annexb = a->annexb || hasAnnexBExtension(a->input);
    return kExitOk;
}

const FFExternalDecoder* findDecoder(const std::string& name) {
    if (const FFExternalDecoder* d = tornel::findExternalDecoder(name)) return d;
    // A codec plug-in's name leads to the decoder it registered.
    if (Orvia::ICodecPlugin* plugin = codecPluginManager::findCodecPlugin(name)) {
        const AVCodec* item = plugin->getAVCodecItem();
        for (const FFExternalDecoder* d : tornel::externalDecoders())
            if (&d->p == item) return d;
    }
    return nullptr;
}

using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

// Writes and hashes the decoded frames on a thread of its own, as a player
// shows frames on its own thread: the decoding thread hands each frame over
// and goes on decoding, so hashing a 1080p picture (about 10 ms) does not
// stand between two decode calls while the decoder's workers wait for the
// next picture. At most kDepth frames wait; a full queue holds the decoding
// thread back. Frames keep their order.
class FrameWriter {
public:
    FrameWriter(RawOutput* out, bool audio) : out_(out), audio_(audio), thread_([this] { run(); }) {}
    ~FrameWriter() { finish(); }
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // False once a frame could not be written (see error()).
    bool push(tornel::FramePtr frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [this] { return queue_.size() < kDepth || failed_; });
        if (failed_) return false;
        queue_.push_back(std::move(frame));
        ready_.notify_one();
        return true;
    }
    // Waits until every frame handed over is written; false when one failed.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
        return !failed_;
    }
    // Valid once push or finish returned false.
    const std::string& error() const { return error_; }

private:
    static constexpr size_t kDepth = 3;

    void run() {
        for (;;) {
            tornel::FramePtr frame;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
                if (queue_.empty()) return;
                frame = std::move(queue_.front());
                queue_.pop_front();
            }
            space_.notify_one();
            std::string error;
            const bool ok = audio_ ? out_->writeAudio(frame.get(), &error)
                                   : out_->writeVideo(frame.get(), &error);
            frame.reset();
            if (!ok) {
                std::lock_guard<std::mutex> lock(mutex_);
                failed_ = true;
                error_ = error;
                queue_.clear();
                space_.notify_all();
                return;
            }
        }
    }

    RawOutput* out_;
    const bool audio_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<tornel::FramePtr> queue_;
    bool closing_ = false;
    bool failed_ = false;
    std::string error_;
    std::thread thread_;  // last: starts once the members above exist
};

class Decoding {
public:
    // `packets`: how many packets will come, 0 when not known.
    Decoding(tornel::DecoderSession* session, RawOutput* out, size_t packets = 0)
        : session_(session),
          writer_(out, session->decoder()->p.type == AVMEDIA_TYPE_AUDIO),
          packets_(packets),
          progress_("orvia-host: decode") {}

    // Returns kExitOk, kExitProcessing or kExitOutput.
    int packet(AVPacket* pkt) {
        const int status = check(session_->decode(pkt, sink()));
        ++sent_;
        std::string text = std::to_string(frames_) + " frames decoded";
        if (packets_ > 0) text += ", " + std::to_string(sent_) + " of " + std::to_string(packets_) + " access units";
        progress_.update(text);
        return status;
    }
    // Drains the decoder and waits for the last frame to be written.
    int drain() {
        int status = check(session_->drain(sink()));
        if (!writer_.finish() && status == kExitOk) {
            error_ = writer_.error();
            status = kExitOutput;
        }
        progress_.done();
        return status;
    }
    const std::string& error() const { return error_; }

private:
    tornel::FrameSink sink() {
        return [this](tornel::FramePtr frame) {
            if (!writer_.push(std::move(frame))) {
                outputFailed_ = true;
                return AVERROR(EIO);
            }
            ++frames_;
            return 0;
        };
    }
    int check(int ret) {
        if (ret >= 0) return kExitOk;
        if (outputFailed_) {
            error_ = writer_.error();
            return kExitOutput;
        }
        error_ = std::string("decoder ") + session_->decoder()->p.name + " failed: " +
                 tornel::errorText(ret);
        return kExitProcessing;
    }

    tornel::DecoderSession* session_;
    FrameWriter writer_;
    size_t packets_;
    size_t sent_ = 0;
    int64_t frames_ = 0;  // handed to the writer
    Progress progress_;
    std::string error_;
    bool outputFailed_ = false;
};

int open(const FFExternalDecoder* decoder, const AVCodecParameters* par, const DecodeArgs& a,
         std::unique_ptr<tornel::DecoderSession>* session) {
    std::string error;
    int ret = tornel::DecoderSession::open(decoder, par, a.options.dict, session, &error);
    if (ret >= 0) return kExitOk;
    std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
    return ret == AVERROR_OPTION_NOT_FOUND || ret == AVERROR(ERANGE) || ret == AVERROR(EINVAL)
               ? kExitOption
               : kExitProcessing;
}

int decodeAnnexB(const FFExternalDecoder* decoder, const DecodeArgs& a, RawOutput* out) {
    std::ifstream in(a.input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "orvia-host: cannot open %s: %s\n", a.input.c_str(), std::strerror(errno));
        return kExitInput;
    }
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ByteRange> units = splitAccessUnits(stream.data(), stream.size());
    if (units.empty()) {
        std::fprintf(stderr, "orvia-host: %s holds no Annex B start code\n", a.input.c_str());
        return kExitInput;
    }
    std::fprintf(stderr, "orvia-host: %s: %zu access units\n", a.input.c_str(), units.size());

    std::unique_ptr<tornel::DecoderSession> session;
    if (int status = open(decoder, nullptr, a, &session)) return status;
    Decoding decoding(session.get(), out, units.size());
    PacketPtr pkt(av_packet_alloc());
    for (size_t i = 0; i < units.size(); ++i) {
        av_packet_unref(pkt.get());
        if (av_new_packet(pkt.get(), static_cast<int>(units[i].size)) < 0) return kExitProcessing;
        std::memcpy(pkt->data, stream.data() + units[i].offset, units[i].size);
        pkt->pts = pkt->dts = static_cast<int64_t>(i);
        if (int status = decoding.packet(pkt.get())) {
            sayDecodeFailed(a.input, "access unit " + std::to_string(i), decoding.error());
            return status;
        }
    }
    if (int status = decoding.drain()) {
        sayDecodeFailed(a.input, "drain", decoding.error());
        return status;
    }
    return kExitOk;
}

int decodeContainer(const FFExternalDecoder* decoder, const DecodeArgs& a, RawOutput* out) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, a.input.c_str(), nullptr, nullptr);
    if (ret < 0) {
        std::fprintf(stderr, "orvia-host: cannot open %s: %s\n", a.input.c_str(),
                     tornel::errorText(ret).c_str());
        return kExitInput;
    }
    InputPtr input(raw);
    if ((ret = avformat_find_stream_info(raw, nullptr)) < 0) {
        std::fprintf(stderr, "orvia-host: cannot read %s: %s\n", a.input.c_str(),
                     tornel::errorText(ret).c_str());
        return kExitInput;
    }
    int stream = av_find_best_stream(raw, decoder->p.type, -1, -1, nullptr, 0);
    if (stream < 0) {
        std::fprintf(stderr, "orvia-host: %s has no %s stream\n", a.input.c_str(),
                     av_get_media_type_string(decoder->p.type));
        return kExitInput;
    }
    std::unique_ptr<tornel::DecoderSession> session;
    if (int status = open(decoder, raw->streams[stream]->codecpar, a, &session)) return status;
    session->context()->pkt_timebase = raw->streams[stream]->time_base;

    Decoding decoding(session.get(), out);
    PacketPtr pkt(av_packet_alloc());
    while ((ret = av_read_frame(raw, pkt.get())) >= 0) {
        int status = pkt->stream_index == stream ? decoding.packet(pkt.get()) : kExitOk;
        av_packet_unref(pkt.get());
        if (status) {
            sayDecodeFailed(a.input, "", decoding.error());
            return status;
        }
    }
    if (ret != AVERROR_EOF) {
        std::fprintf(stderr, "orvia-host: cannot read %s: %s\n", a.input.c_str(),
                     tornel::errorText(ret).c_str());
        return kExitInput;
    }
    if (int status = decoding.drain()) {
        sayDecodeFailed(a.input, "drain", decoding.error());
        return status;
    }
    return kExitOk;
}

}  // namespace

int decode_command(int argc, char** argv) {
    const Stopwatch stopwatch;
    DecodeArgs a;
    if (int status = parse(argc, argv, &a)) return status;
    if (int status = loadPlugins(a.plugins)) return status;
    const FFExternalDecoder* decoder = findDecoder(a.decoder);
    if (decoder == nullptr) {
        std::string known;
        for (const FFExternalDecoder* d : tornel::externalDecoders())
            known += std::string(known.empty() ? "" : ", ") + d->p.name;
        std::fprintf(stderr, "orvia-host: unknown decoder '%s' (registered: %s)\n",
                     a.decoder.c_str(), known.empty() ? "none" : known.c_str());
        return kExitUnknownName;
    }
    if (decoder->p.type != AVMEDIA_TYPE_VIDEO && decoder->p.type != AVMEDIA_TYPE_AUDIO) {
        std::fprintf(stderr, "orvia-host: decoder '%s' is neither audio nor video\n", decoder->p.name);
        return kExitUnknownName;
    }

    if (!a.threads.empty()) {
        // -t would overwrite a thread count given with -O, and a value the
        // decoder refuses would then go unseen: two different counts are
        // refused, whichever of them is the bad one.
        for (const char* key : {"frame_threads", "threads"}) {
            const AVDictionaryEntry* given = av_dict_get(a.options.dict, key, nullptr, 0);
            if (given != nullptr && a.threads != given->value) {
                std::fprintf(stderr,
                             "orvia-host: decode: -t %s and -O %s=%s both set the decoder's thread count; give "
                             "one\n",
                             a.threads.c_str(), key, given->value);
                return kExitOption;
            }
        }
        if (!setThreadOption(decoder->p.priv_class, a.threads, &a.options.dict)) {
            std::fprintf(stderr, "orvia-host: decoder '%s' has no thread-count option\n", decoder->p.name);
            return kExitOption;
        }
    }
    g_discarded = false;
    g_refused.clear();
    g_traceHidden = false;
    {
        std::lock_guard<std::mutex> lock(g_watchMutex);
        g_failure.clear();
        g_hashMismatches = 0;
        g_firstMismatch.clear();
    }
    av_log_set_callback(watchLog);
    if (isAv3aDecoder(decoder)) {
        if (a.md5 || (a.output.empty() && !a.discard) || (a.discard && a.wav)) {
            std::fprintf(stderr, "orvia-host: decode: AVS3 streams are written to an output file, or counted with "
                                 "--discard (--md5 applies to video)\n");
            return kExitUsage;
        }
        Av3aDecodeRequest request;
        request.decoder = decoder;
        request.options = &a.options.dict;
        request.plugins = a.plugins;
        request.input = a.input;
        request.output = a.output;
        request.wav = a.wav;
        request.discard = a.discard;
        request.metadata = a.metadata;
        return decodeAv3a(request);
    }
    if (a.wav || a.metadata) {
        std::fprintf(stderr, "orvia-host: --wav and --metadata apply to AVS3 streams (libav3adec)\n");
        return kExitUsage;
    }

    RawOutput out;
    std::string error;
    if (!out.open(a.output, &error, !a.discard)) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitOutput;
    }
    int status = kExitOk;
    {
        // The decoder library's own words on standard output (its note on
        // pictures that failed their hash check, at close) go to the log:
        // standard output is the tool's, for the MD5 line.
        const PluginStdoutToLog quiet;
        status = a.annexb ? decodeAnnexB(decoder, a, &out) : decodeContainer(decoder, a, &out);
    }
    if (!out.close(&error) && status == kExitOk) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        status = kExitOutput;
    }
    sayHashMismatches();
    if (g_discarded)
        std::fprintf(stderr,
                     "orvia-host: %s does not start at a picture the decoder can start from (an IDR "
                     "or CRA picture; for example it starts at a GDR picture): %s\n",
                     a.input.c_str(),
                     status == kExitOk && out.frames() == 0
                         ? "no IDR or CRA picture follows, so the decoder discarded every picture"
                         : "the decoder discarded its pictures until the first CRA picture");
    if (status != kExitOk) return status;
    if (out.frames() == 0) {
        std::fprintf(stderr, "orvia-host: no frame decoded from %s: %s\n", a.input.c_str(),
                     g_discarded ? "every picture was discarded before a random access point"
                                 : "the decoder delivered no frame");
        return kExitProcessing;
    }
    std::fprintf(stderr, "orvia-host: decoded %lld frames, %lld bytes%s%s in %s\n",
                 static_cast<long long>(out.frames()), static_cast<long long>(out.bytes()),
                 a.discard ? " (discarded)" : a.output.empty() ? "" : " into ", a.output.c_str(),
                 formatSeconds(stopwatch.seconds()).c_str());
    if (a.discard) return kExitOk;
    std::printf("%s  %s\n", out.md5Hex().c_str(), a.output.empty() ? a.input.c_str() : a.output.c_str());
    return kExitOk;
}

}  // namespace orvia_host
