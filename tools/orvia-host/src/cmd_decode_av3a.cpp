#include "cmd_decode_av3a.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "console.h"
#include "exit_codes.h"
#include "raw_output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "avs3_frame.h"
#include "avs3_metadata_record.h"

namespace orvia_host {
namespace {

// A whole file in one read (a file of unknown size, such as a pipe, in
// blocks); false when it cannot be opened or read (errno says why).
bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    struct stat st {};
    const size_t size = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
                            ? static_cast<size_t>(st.st_size)
                            : 0;
    out->resize(size);
    out->resize(size ? std::fread(out->data(), 1, size, f) : 0);
    uint8_t block[65536];
    for (size_t got; (got = std::fread(block, 1, sizeof block, f)) > 0;) out->insert(out->end(), block, block + got);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The default model, installed beside the program as a host installs the
// files it ships (the build puts it beside orvia-host); empty when there is
// none.
constexpr const char* kInstalledModel = "av3a_model.bin";

std::string installedModel() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + kInstalledModel;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// Names the installed model for av3a_model unless the options name one.
void setDefaultModel(AVDictionary** options) {
    if (av_dict_get(*options, "av3a_model", nullptr, 0)) return;
    const std::string model = installedModel();
    if (!model.empty()) av_dict_set(options, "av3a_model", model.c_str(), 0);
}

using ParseHeaderFn = int16_t (*)(Avs3Decoder*, const uint8_t*, int16_t, uint16_t*);
using Crc16Fn = uint16_t (*)(const uint8_t*, int32_t);

// The library's header parser, from the plug-in that registered the decoder
// (it exports the library's interface).
ParseHeaderFn findHeaderParser(const std::vector<std::string>& plugins) {
    for (const std::string& path : plugins) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) continue;
        void* fn = dlsym(handle, "Avs3ParseBsFrameHeader");
        dlclose(handle);
        if (fn) return reinterpret_cast<ParseHeaderFn>(fn);
    }
    return reinterpret_cast<ParseHeaderFn>(dlsym(RTLD_DEFAULT, "Avs3ParseBsFrameHeader"));
}

Crc16Fn findCrc16(const std::vector<std::string>& plugins) {
    for (const std::string& path : plugins) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) continue;
        void* fn = dlsym(handle, "Crc16");
        dlclose(handle);
        if (fn) return reinterpret_cast<Crc16Fn>(fn);
    }
    return reinterpret_cast<Crc16Fn>(dlsym(RTLD_DEFAULT, "Crc16"));
}

// Why the decoder gave no audio for a frame, in words: the decoder answers
// only with an error code, so a frame whose payload does not match the CRC in
// its header is told apart here.
std::string whyLost(const uint8_t* frame, size_t size, int code, ParseHeaderFn parse, Crc16Fn crc16) {
    if (code != -1) return tornel::errorText(code);
    uint8_t header[AVS3_MAX_HEADER_BYTES] = {};
    std::memcpy(header, frame, std::min<size_t>(AVS3_MAX_HEADER_BYTES, size));
    Avs3Decoder d;
    std::memset(&d, 0, sizeof(d));
    uint16_t crc = 0;
    if (parse && crc16 && parse(&d, header, 0, &crc) == 1) {
        const size_t headerBytes = d.isMixedContent ? (d.soundBedType == 1 ? 9 : 8) : 7;
        const size_t payload = static_cast<size_t>((d.bitsPerFrame + 7) / 8);
        if (headerBytes + payload <= size && crc16(frame + headerBytes, static_cast<int32_t>(payload)) != crc)
            return "it is damaged (its payload does not match the CRC in its header)";
    }
    return "the decoder could not decode it";
}

// A frame's length of silence in the format of `like`, with its properties
// (the metadata record among them); null when out of memory.
AVFrame* silenceLike(const AVFrame* like) {
    AVFrame* f = av_frame_alloc();
    if (f == nullptr) return nullptr;
    f->format = like->format;
    f->sample_rate = like->sample_rate;
    f->nb_samples = like->nb_samples;
    if (av_channel_layout_copy(&f->ch_layout, &like->ch_layout) < 0 || av_frame_copy_props(f, like) < 0 ||
        av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    av_samples_set_silence(f->extended_data, 0, f->nb_samples, f->ch_layout.nb_channels,
                           static_cast<AVSampleFormat>(f->format));
    return f;
}

void sayGap(const Av3aSplit::Gap& g, int frameLength) {
    const bool one = g.frames == 1;
    std::string which = "AVS3 frame " + std::to_string(g.firstFrame);
    if (!one) which = "AVS3 frames " + std::to_string(g.firstFrame) + " to " + std::to_string(g.firstFrame + g.frames - 1);
    std::fprintf(stderr,
                 "orvia-host: %s %s no audio: no frame header of the stream could be read in the %zu bytes from "
                 "offset %zu (damaged); %zu samples of silence stand in for %s\n",
                 which.c_str(), one ? "gives" : "give", g.bytes, g.offset, g.frames * static_cast<size_t>(frameLength),
                 one ? "it" : "them");
}

void reportLost(size_t index, const std::string& why) {
    std::fprintf(stderr, "orvia-host: AVS3 frame %zu gives no audio: %s; %d samples of silence stand in for it\n",
                 index, why.c_str(), AVS3_FRAME_LENGTH);
}

// A frame header read at one place of a stream.
struct Header {
    bool ok = false;
    size_t size = 0;  // header and payload
    int32_t sampleRate = 0, channelConfig = 0;
    int16_t channels = 0;
    uint16_t codingMode = 0, mixed = 0, bedType = 0;
    int64_t bitrate = 0;
    int objects = 0;
};

Header readHeader(const std::vector<uint8_t>& s, size_t o, ParseHeaderFn parse) {
    Header h;
    // The sync word first: the parser is not asked about every byte.
    if (o + 7 > s.size() || s[o] != 0xFF || s[o + 1] != 0xF2) return h;
    uint8_t bytes[AVS3_MAX_HEADER_BYTES] = {};
    std::memcpy(bytes, s.data() + o, std::min<size_t>(AVS3_MAX_HEADER_BYTES, s.size() - o));
    Avs3Decoder d;
    std::memset(&d, 0, sizeof(d));
    uint16_t crc = 0;
    if (parse(&d, bytes, 0, &crc) != 1) return h;
    const size_t headerBytes = d.isMixedContent ? (d.soundBedType == 1 ? 9 : 8) : 7;
    h.ok = true;
    h.size = headerBytes + static_cast<size_t>((d.bitsPerFrame + 7) / 8);
    h.sampleRate = d.sampleRate;
    h.channelConfig = d.channelConfig;
    h.channels = d.numChannels;
    h.codingMode = d.codingMode;
    h.mixed = d.isMixedContent;
    h.bedType = d.soundBedType;
    h.bitrate = d.totalBitrate;
    h.objects = d.numObjects;
    return h;
}

// Every frame of a stream has the configuration of its first: a header that
// parses but describes another one (a damaged sampling-rate or bit-rate
// field) would give the frame a wrong size and swallow the frames after it.
bool sameStream(const Header& a, const Header& b) {
    return a.ok && b.ok && a.size == b.size && a.sampleRate == b.sampleRate && a.channelConfig == b.channelConfig &&
           a.channels == b.channels && a.codingMode == b.codingMode && a.mixed == b.mixed &&
           a.bedType == b.bedType && a.bitrate == b.bitrate;
}

// Whether the header at o (of the stream's configuration `like`, or the
// first one when `like` is null) starts a run of frames: one of the next
// three frame places holds a header of the same configuration, or the stream
// ends there (or inside the frame, which is then cut short).
bool startsFrames(const std::vector<uint8_t>& s, size_t o, const Header& h, ParseHeaderFn parse) {
    for (size_t k = 1; k <= 3; ++k) {
        const size_t at = o + k * h.size;
        if (at >= s.size()) return true;
        if (sameStream(readHeader(s, at, parse), h)) return true;
    }
    return false;
}

}  // namespace

Av3aSplit splitAv3aStream(const std::vector<uint8_t>& s, ParseHeaderFn parse) {
    Av3aSplit out;
    const size_t n = s.size();
    // The stream's configuration: the first header that starts a run of
    // frames.
    Header ref;
    size_t o = 0;
    for (; o + 7 <= n; ++o) {
        const Header h = readHeader(s, o, parse);
        if (h.ok && startsFrames(s, o, h, parse)) {
            ref = h;
            break;
        }
    }
    if (!ref.ok) {
        out.skipped = n;
        return out;
    }
    out.frameBytes = ref.size;
    out.ambisonic = ref.codingMode == AVS3_HOA;
    if (out.ambisonic) {
        out.content = "ambisonics";
    } else if (ref.mixed) {
        const int objects = ref.objects;
        out.content = ref.bedType == 1 ? "a " + std::to_string(ref.channels - objects) + "-channel bed and " +
                                             std::to_string(objects) + " objects"
                                       : std::to_string(objects) + " objects";
    } else {
        out.content = std::to_string(ref.channels) + " loudspeaker channels";
    }
    // A span without a usable header: the frames it held are lost (silence
    // takes their place); a span shorter than half a frame held none.
    auto gap = [&](size_t from, size_t to) {
        if (to <= from) return;
        const size_t lost = (to - from + ref.size / 2) / ref.size;
        if (lost == 0) {
            out.skipped += to - from;
            return;
        }
        out.gaps.push_back({out.frames.size(), lost, from, to - from});
        for (size_t k = 0; k < lost; ++k) out.frames.push_back({from, 0});
    };
    gap(0, o);
    const size_t refAt = o;
    while (o < n) {
        // Fewer bytes than a header at the end, where the next frame starts,
        // beginning as the stream's headers do: a frame cut inside its header.
        if (n - o < 7 && !out.frames.empty() &&
            std::equal(s.begin() + static_cast<long>(o), s.begin() + static_cast<long>(o + std::min<size_t>(n - o, 2)),
                       s.begin() + static_cast<long>(refAt))) {
            out.cut = {o, ref.size};
            return out;
        }
        const Header h = readHeader(s, o, parse);
        if (sameStream(h, ref)) {
            if (o + h.size > n) {
                out.cut = {o, h.size};
                return out;
            }
            out.frames.push_back({o, h.size});
            o += h.size;
            continue;
        }
        // Resynchronise on the next header of the stream's configuration
        // that starts a run of frames.
        size_t next = o + 1;
        while (next < n && !(sameStream(readHeader(s, next, parse), ref) && startsFrames(s, next, ref, parse))) ++next;
        gap(o, next);
        o = next;
    }
    return out;
}

namespace {

void printMetadata(int64_t index, const Avs3MetaDataStructure& m) {
    std::printf("frame %lld: static metadata %s, dynamic metadata %s, VR extension %s\n",
                static_cast<long long>(index), m.hasStaticMetadata ? "yes" : "no",
                m.hasDynamicMetadata ? "yes" : "no", m.hasVrExtension ? "yes" : "no");
    if (m.hasStaticMetadata)
        std::printf("  static: %d contents, %d objects, %d pack formats, %d channel formats\n", m.numContents,
                    m.numObjects, m.numPackFormats, m.numChannelFormats);
    if (!m.hasDynamicMetadata) return;
    std::printf("  dynamic mode %d, %d objects\n", m.dynamicMode, m.numDynamicObjects);
    const int count = m.numDynamicObjects < AVS3_MD_MAX_DYNAMIC_OBJECTS ? m.numDynamicObjects : AVS3_MD_MAX_DYNAMIC_OBJECTS;
    for (int o = 0; o < count; ++o) {
        const DynamicObjectMetadata& d = m.dynamicObjects[o];
        if (m.dynamicSkip[o]) {
            std::printf("  object %d (code %d): position unchanged\n", o, m.dynamicObjectCode[o]);
            continue;
        }
        if (d.isCartesian)
            std::printf("  object %d (code %d): x %.3f y %.3f z %.3f", o, m.dynamicObjectCode[o],
                        d.cartesianPosition[0], d.cartesianPosition[1], d.cartesianPosition[2]);
        else
            std::printf("  object %d (code %d): azimuth %.2f elevation %.2f distance %.3f", o, m.dynamicObjectCode[o],
                        d.polarPosition[0], d.polarPosition[1], d.polarPosition[2]);
        if (d.hasGain) std::printf(", gain %.3f", d.objectGain);
        if (d.hasDiffuse) std::printf(", diffuse %.3f", d.diffuse);
        if (d.hasImportance) std::printf(", importance %d", d.objectImportance);
        std::printf("\n");
    }
}

// libav3adec refuses every frame, without a word, while "av3a_model" is left
// at the plug-in's default ("model.bin"), and fails every frame on a model
// file it cannot read. Said once here rather than as one lost frame after
// another; false (with *why) when the decoder has no model it can use.
bool av3aModelUsable(AVDictionary* options, std::string* why) {
    const AVDictionaryEntry* e = av_dict_get(options, "av3a_model", nullptr, 0);
    const std::string path = e && e->value ? e->value : "";
    *why = "the AVS3 decoder's model is missing: ";
    if (!e)
        *why += std::string("none is named and none is installed beside the program (") + kInstalledModel + ")";
    else if (path.empty())
        *why += "av3a_model is empty";
    else if (path == "model.bin")
        *why += "av3a_model is left at libav3adec's default \"model.bin\", with which it decodes no frame";
    else if (access(path.c_str(), R_OK) != 0)
        *why += path + " cannot be read (" + std::strerror(errno) + ")";
    else
        return true;
    *why += "; name the model file with -O av3a_model=<path>";
    return false;
}

}  // namespace

bool isAv3aDecoder(const FFExternalDecoder* decoder) {
    return decoder && decoder->p.name && std::strcmp(decoder->p.name, "libav3adec") == 0;
}

bool carriesMetadataRecord(const AVFrame* frame) {
    return frame && frame->opaque_ref && frame->opaque_ref->size >= sizeof(Avs3MetaDataStructure);
}

int decodeAv3a(const Av3aDecodeRequest& r) {
    const Stopwatch stopwatch;
    setDefaultModel(r.options);
    std::vector<uint8_t> stream;
    if (!readFile(r.input, &stream)) {
        std::fprintf(stderr, "orvia-host: cannot open %s: %s\n", r.input.c_str(), std::strerror(errno));
        return kExitInput;
    }
    const ParseHeaderFn parse = findHeaderParser(r.plugins);
    if (!parse) {
        std::fprintf(stderr, "orvia-host: no loaded plug-in exports the AVS3 header parser\n");
        return kExitProcessing;
    }
    const Av3aSplit split = splitAv3aStream(stream, parse);
    const std::vector<Av3aSplit::Range>& frames = split.frames;
    if (split.decodable() == 0) {
        std::fprintf(stderr, "orvia-host: %s holds no AVS3 frame\n", r.input.c_str());
        return kExitInput;
    }
    std::fprintf(stderr, "orvia-host: %s: %zu AVS3 frames\n", r.input.c_str(), frames.size());
    if (split.skipped) std::fprintf(stderr, "orvia-host: %zu bytes without a frame header skipped\n", split.skipped);

    std::string error;
    if (!av3aModelUsable(*r.options, &error)) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitOption;
    }
    std::unique_ptr<tornel::DecoderSession> session;
    const int opened = tornel::DecoderSession::open(r.decoder, nullptr, *r.options, &session, &error);
    if (opened < 0) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return opened == AVERROR_OPTION_NOT_FOUND || opened == AVERROR(ERANGE) || opened == AVERROR(EINVAL)
                   ? kExitOption
                   : kExitProcessing;
    }
    // The samples go out as frames are decoded (a WAV file's header first,
    // its sizes filled in at the end); a run that fails leaves no file.
    RawOutput out;
    if (!(r.discard ? out.open("", &error, false) : r.wav ? out.openWav(r.output, &error) : out.open(r.output, &error))) {
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitOutput;
    }
    int channels = 0, sampleRate = 0;
    bool outputFailed = false;
    size_t lost = 0;
    int64_t index = 0;
    // A lost frame keeps its place in the output as silence; frames lost
    // before the first decoded one wait for its format.
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> silence(nullptr, [](AVFrame* f) { av_frame_free(&f); });
    size_t silenceOwed = 0;
    int64_t samples = 0;  // per channel, written
    auto writeSilence = [&]() -> bool {
        for (; silenceOwed > 0; --silenceOwed) {
            if (!out.writeAudio(silence.get(), &error)) return false;
            samples += silence->nb_samples;
        }
        return true;
    };
    const Crc16Fn crc16 = findCrc16(r.plugins);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) {
        out.discard();
        std::fprintf(stderr, "orvia-host: out of memory\n");
        return kExitProcessing;
    }
    size_t gap = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].size == 0) {
            // A frame of a span without a header: lost, silence in its place.
            if (gap < split.gaps.size() && split.gaps[gap].firstFrame == i) sayGap(split.gaps[gap++], AVS3_FRAME_LENGTH);
            ++lost;
            ++silenceOwed;
            if (silence && !writeSilence()) {
                av_packet_free(&pkt);
                out.discard();
                std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
                return kExitOutput;
            }
            continue;
        }
        av_packet_unref(pkt);
        if (av_new_packet(pkt, static_cast<int>(frames[i].size)) < 0) {
            av_packet_free(&pkt);
            out.discard();
            std::fprintf(stderr, "orvia-host: out of memory\n");
            return kExitProcessing;
        }
        std::memcpy(pkt->data, stream.data() + frames[i].offset, frames[i].size);
        pkt->pts = pkt->dts = static_cast<int64_t>(i);
        const int ret = session->decode(pkt, [&](tornel::FramePtr frame) {
            if (channels == 0) channels = frame->ch_layout.nb_channels, sampleRate = frame->sample_rate;
            if (!silence) silence.reset(silenceLike(frame.get()));
            if (!silence) {
                error = "out of memory";
                outputFailed = true;
                return AVERROR(ENOMEM);
            }
            if (!writeSilence() || !out.writeAudio(frame.get(), &error)) {
                outputFailed = true;
                return AVERROR(EIO);
            }
            samples += frame->nb_samples;
            if (r.metadata && frame->opaque_ref && frame->opaque_ref->size >= sizeof(Avs3MetaDataStructure)) {
                Avs3MetaDataStructure record;
                std::memcpy(&record, frame->opaque_ref->data, sizeof(record));
                printMetadata(static_cast<int64_t>(i), record);
            }
            ++index;
            return 0;
        });
        if (outputFailed) {
            av_packet_free(&pkt);
            out.discard();
            std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
            return kExitOutput;
        }
        if (ret < 0) {
            // A frame the decoder refuses (a CRC mismatch, a malformed
            // payload) is lost alone; decoding goes on with the next one.
            ++lost;
            ++silenceOwed;
            reportLost(i, whyLost(stream.data() + frames[i].offset, frames[i].size, ret, parse, crc16));
            if (silence && !writeSilence()) {
                av_packet_free(&pkt);
                out.discard();
                std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
                return kExitOutput;
            }
        }
    }
    av_packet_free(&pkt);
    if (!out.close(&error)) {
        out.discard();
        std::fprintf(stderr, "orvia-host: %s\n", error.c_str());
        return kExitOutput;
    }
    if (index == 0) {
        // Silence alone is no output: nothing is left behind.
        out.discard();
        std::fprintf(stderr, "orvia-host: no frame of %s could be decoded; nothing was written to %s\n",
                     r.input.c_str(), r.output.c_str());
        return kExitProcessing;
    }
    std::fprintf(stderr,
                 "orvia-host: decoded %lld frames (%zu lost, silence in their place), %d channels at %d Hz, %lld bytes "
                 "%s%s%s in %s\n",
                 static_cast<long long>(index), lost, channels, sampleRate, static_cast<long long>(out.bytes()),
                 r.discard ? "(discarded)" : "into ", r.discard ? "" : r.output.c_str(), r.wav ? " (WAV)" : "",
                 formatSeconds(stopwatch.seconds()).c_str());
    if (!r.discard) std::printf("%s  %s\n", out.md5Hex().c_str(), r.output.c_str());
    // A stream the file cuts off inside a frame is incomplete, as filter and
    // play say too: what came before is written and valid, and the run says
    // where the stream stopped and fails (a frame lost in mid-stream keeps
    // its place as silence instead, the stream going on after it).
    if (split.cut.second > 0) {
        std::fprintf(stderr,
                     "orvia-host: %s: decoding stopped at AVS3 frame %zu (sample %lld): the file ends %zu bytes into "
                     "it, of the %zu its header gives; the %lld samples per channel in %s are valid\n",
                     r.input.c_str(), frames.size(), static_cast<long long>(samples), stream.size() - split.cut.first,
                     split.cut.second, static_cast<long long>(samples), r.output.c_str());
        return kExitProcessing;
    }
    return kExitOk;
}

Av3aFrameSource::~Av3aFrameSource() {
    for (AVFrame*& f : ready_) av_frame_free(&f);
    av_frame_free(&last_);
    av_packet_free(&packet_);
}

namespace {

}  // namespace

bool Av3aFrameSource::isAv3aStream(const std::vector<std::string>& plugins, const std::string& path) {
    const FFExternalDecoder* decoder = tornel::findExternalDecoder("libav3adec");
    const ParseHeaderFn parse = decoder ? findHeaderParser(plugins) : nullptr;
    if (!parse) return false;
    // Its start, cut into frames as decode cuts it: an AVS3 stream when
    // frames fill at least half of it (a damaged first header or bytes
    // before the first frame do not make it another kind of file; a file of
    // another kind holds a frame header by chance at most here and there).
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> start(size_t{1} << 20);
    in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<size_t>(in.gcount()));
    const Av3aSplit split = splitAv3aStream(start, parse);
    size_t covered = split.cut.second ? start.size() - split.cut.first : 0;
    for (const Av3aSplit::Range& r : split.frames) covered += r.size;
    return covered > 0 && 2 * covered >= start.size();
}

bool Av3aFrameSource::open(const std::vector<std::string>& plugins, const std::string& path, std::string* error) {
    const FFExternalDecoder* decoder = tornel::findExternalDecoder("libav3adec");
    const ParseHeaderFn parse = decoder ? findHeaderParser(plugins) : nullptr;
    if (!parse) {
        *error = "no loaded plug-in decodes AVS3 streams";
        return false;
    }
    if (!readFile(path, &stream_)) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // A frame cut short is the caller's to report (cutShort): where the
    // stream stops.
    split_ = splitAv3aStream(stream_, parse);
    if (split_.decodable() == 0) {
        *error = path + " holds no AVS3 frame";
        return false;
    }
    if (split_.skipped) std::fprintf(stderr, "orvia-host: %zu bytes without a frame header skipped\n", split_.skipped);
    AVDictionary* options = nullptr;
    setDefaultModel(&options);
    // Without a model every frame would come out as silence standing in for
    // a lost frame: say once why instead.
    if (!av3aModelUsable(options, error)) {
        av_dict_free(&options);
        return false;
    }
    const int opened = tornel::DecoderSession::open(decoder, nullptr, options, &session_, error);
    av_dict_free(&options);
    if (opened < 0) return false;
    parse_ = parse;
    crc16_ = findCrc16(plugins);
    packet_ = av_packet_alloc();
    if (!packet_) {
        *error = "out of memory";
        return false;
    }
    return true;
}

size_t Av3aFrameSource::frames() const { return split_.frames.size(); }

AVFrame* Av3aFrameSource::next(std::string* error) {
    while (ready_.empty() && at_ < split_.frames.size()) {
        const auto [offset, size] = split_.frames[at_];
        if (size == 0) {
            // A frame of a span without a header: lost, as below.
            for (const Av3aSplit::Gap& g : split_.gaps)
                if (g.firstFrame == at_) sayGap(g, AVS3_FRAME_LENGTH);
            ++lost_;
            AVFrame* s = last_ ? silenceLike(last_) : nullptr;
            if (s)
                ready_.push_back(s);
            else
                ++owed_;
            ++at_;
            continue;
        }
        av_packet_unref(packet_);
        if (av_new_packet(packet_, static_cast<int>(size)) < 0) {
            *error = "out of memory";
            return nullptr;
        }
        std::memcpy(packet_->data, stream_.data() + offset, size);
        packet_->pts = packet_->dts = static_cast<int64_t>(at_);
        const int ret = session_->decode(packet_, [&](tornel::FramePtr frame) {
            // Silence for the frames lost before the first decoded one.
            for (; owed_ > 0; --owed_) {
                AVFrame* s = silenceLike(frame.get());
                if (!s) return AVERROR(ENOMEM);
                ready_.push_back(s);
            }
            av_frame_free(&last_);
            last_ = av_frame_clone(frame.get());
            ready_.push_back(frame.release());
            return 0;
        });
        if (ret < 0) {
            // The frame keeps its place as a frame of silence (carrying the
            // last metadata record, so a renderer goes on with the scene).
            ++lost_;
            reportLost(at_, whyLost(stream_.data() + offset, size, ret, parse_, crc16_));
            AVFrame* s = last_ ? silenceLike(last_) : nullptr;
            if (s)
                ready_.push_back(s);
            else
                ++owed_;
        }
        ++at_;
    }
    if (ready_.empty()) return nullptr;
    AVFrame* f = ready_.front();
    ready_.erase(ready_.begin());
    return f;
}

}  // namespace orvia_host
