// The FFmpeg decoder "vvc" driven through the host's FFmpeg layer over the
// test double of the decoder library (fake_decode_library.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <orvia_host/ICodecPlugin.h>
#include <orvia_platform/decoder_driver.h>

#include "vvc_plugin_decoder.h"

// Exercises the "vvc" decoder from registration to delivered frames. Text commands are packed as
// NAL units, sent through a DecoderSession, carried out by the library double and collected as
// frames whose samples follow a known formula. A picture test compares those samples by
// coordinate, plane and picture number, so a wrong crop, stride or overwritten buffer shows up as
// a wrong value. The parameter block is read back through the function declared here; the double
// holds a single copy, overwritten by each init, so it must be read after the open under test. The
// conversion and table tests call the plug-in's helper functions directly, without a session.
extern "C" const vvc_decode_params* fake_kemvvc_last_params(void);

namespace {

using Bytes = std::vector<uint8_t>;

// The double takes a unit's text to run from 00 00 01 to the next 00 00, so the leading zeros of
// the following four-byte start code end the unit before it. Unit text therefore must not contain
// two zero bytes in a row.
Bytes annexB(const std::vector<std::string>& units) {
    Bytes out;
    for (const std::string& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Writes each length as four bytes, high byte first: a 21-byte unit gets the prefix 00 00 00 15
// (hex). The double finds units by start code only, so packets built here yield pictures only
// after the plug-in has rewritten the prefixes.
Bytes lengthPrefixed(const std::vector<std::string>& units) {
    Bytes out;
    for (const std::string& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

const FFExternalDecoder* decoder() { return tornel::findExternalDecoder("vvc"); }

// Holds one open decoder and every frame it has delivered so far. Frames accumulate over send and
// drain calls, so a test's expected count covers the whole session.
struct Session {
    std::unique_ptr<tornel::DecoderSession> s;
    std::vector<tornel::FramePtr> frames;
    // Returns the status of DecoderSession::open, so a test can expect a refusal as well as a
    // success. The error text is dropped.
    int open(const std::vector<std::pair<std::string, std::string>>& options = {},
             const Bytes& extradata = {}) {
        AVDictionary* dict = nullptr;
        for (auto& o : options) av_dict_set(&dict, o.first.c_str(), o.second.c_str(), 0);
        AVCodecParameters* par = avcodec_parameters_alloc();
        if (!extradata.empty()) {
            // The buffer comes from FFmpeg's allocator because avcodec_parameters_free releases it
            // along with the parameters. The zeroed padding is what FFmpeg requires behind
            // extradata, and it is not counted in extradata_size.
            par->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(par->extradata, extradata.data(), extradata.size());
            par->extradata_size = static_cast<int>(extradata.size());
        }
        std::string error;
        const int ret = tornel::DecoderSession::open(decoder(), par, dict, &s, &error);
        avcodec_parameters_free(&par);
        av_dict_free(&dict);
        return ret;
    }
    // Sends one packet with the same value as pts and dts, so a test can check both stamps of a
    // frame against one number. The packet is released before the status is returned, whether or
    // not decoding succeeded.
    int send(Bytes data, int64_t pts = 0) {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(data.size()));
        std::memcpy(pkt->data, data.data(), data.size());
        pkt->pts = pkt->dts = pts;
        const int ret = s->decode(pkt, sink());
        av_packet_free(&pkt);
        return ret;
    }
    int drain() { return s->drain(sink()); }
    // The callback captures this session by pointer, so the session has to stay in place while a
    // decode or drain call is using it. Returning 0 tells the driver that the frame was accepted.
    tornel::FrameSink sink() {
        return [this](tornel::FramePtr f) {
            frames.push_back(std::move(f));
            return 0;
        };
    }
};

// The double's sample formula, written out again for the checks.
int sample(int x, int y, int plane, int n, int depth) { return (x * 3 + y * 5 + plane * 7 + n * 11) & ((1 << depth) - 1); }

TEST(VvcPlugin, RegistersTheDecoderAndTheCodecPlugin) {
    const FFExternalDecoder* d = decoder();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->p.name, "vvc");
    EXPECT_EQ(d->p.long_name, nullptr);
    EXPECT_EQ(d->p.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(d->p.id, AV_CODEC_ID_VVC);
    EXPECT_EQ(d->p.capabilities, 0x22);
    EXPECT_EQ(d->p.pix_fmts, nullptr);
    ASSERT_NE(d->p.priv_class, nullptr);
    EXPECT_STREQ(d->p.priv_class->class_name, "VVC decoder");
    // FFmpeg allocates the private context from this size, so it has to follow the struct whenever
    // a field is added.
    EXPECT_EQ(d->priv_data_size, static_cast<int>(sizeof(VvcPluginContext)));
    Orvia::ICodecPlugin* plugin = codecPluginManager::findCodecPlugin("vvc");
    ASSERT_NE(plugin, nullptr);
    // Compares addresses: the host's codec plug-in has to hand out the very AVCodec that the
    // external decoder registered, not an equal copy.
    EXPECT_EQ(plugin->getAVCodecItem(), &d->p);
    EXPECT_EQ(plugin->getCodecId(), AV_CODEC_ID_VVC);
}

// One expected row of the option table. The help texts are compared exactly, including their
// trailing space.
struct OptionCase {
    const char* name;
    int64_t def, min, max;
    const char* help;
};

TEST(VvcPlugin, OptionsHaveTheirDefaultsRangesAndHelp) {
    const OptionCase cases[] = {
        {"frame_threads", 4, -1, 16, "number of frame-level threads "},
        {"extra_frames", 3, -1, 5, "extra hold pictures in dpb "},
        {"out_bitdepth", 0, -1, 10, "bitdepth of output frame "},
    };
    const AVClass* cls = decoder()->p.priv_class;
    for (const OptionCase& c : cases) {
        // With AV_OPT_SEARCH_FAKE_OBJ the object argument is only a pointer to an AVClass pointer,
        // so the options can be looked up without opening a decoder.
        const AVOption* o = av_opt_find2(&cls, c.name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ, nullptr);
        ASSERT_NE(o, nullptr) << c.name;
        EXPECT_EQ(o->type, AV_OPT_TYPE_INT);
        EXPECT_EQ(o->default_val.i64, c.def) << c.name;
        EXPECT_EQ(o->min, c.min) << c.name;
        EXPECT_EQ(o->max, c.max) << c.name;
        EXPECT_STREQ(o->help, c.help);
        EXPECT_EQ(o->flags, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM);
    }
}

// The option is given as text, as a user would pass it, next to the count expected in the
// library's parameter block.
struct ThreadCase {
    const char* value;
    int threads;  // -2: one per processor, at most 16
};

class VvcPluginThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(VvcPluginThreads, ReachTheParameterBlock) {
    Session s;
    ASSERT_EQ(s.open({{"frame_threads", GetParam().value}, {"extra_frames", "-1"}, {"out_bitdepth", "10"}}), 0);
    const vvc_decode_params* p = fake_kemvvc_last_params();
    // Repeats the cap expected of the plug-in: with 32 processors "-1" must give 16 threads, with
    // 8 it must give 8.
    const int cpus = av_cpu_count() > 16 ? 16 : av_cpu_count();
    EXPECT_EQ(p->threads, GetParam().threads == -2 ? cpus : GetParam().threads);
    EXPECT_EQ(p->frameContexts, 1);
    // Unlike the -1 of frame_threads, which becomes a processor count, this -1 reaches the library
    // unchanged.
    EXPECT_EQ(p->extraPictures, -1);
    EXPECT_EQ(p->outBitDepth, 10);
    // Pictures are checked against a stream's decoded picture hash SEI.
    EXPECT_EQ(p->hashCheck, 1);
    EXPECT_EQ(p->use_mvpu, 0);
    EXPECT_EQ(p->enable_submodule_version_num, 0);
    EXPECT_EQ(p->scheduleMode, 3);
    EXPECT_NE(p->logCallback, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, VvcPluginThreads,
                         ::testing::Values(ThreadCase{"4", 4}, ThreadCase{"0", 0}, ThreadCase{"16", 16},
                                           ThreadCase{"-1", -2}));

TEST(VvcPlugin, OutOfRangeOptionsAreRefused) {
    // Each value lies one step outside its option's range: 17 above 16, 6 above 5 and -2 below -1.
    // Each is tried in a session of its own, so one refusal cannot hide another.
    for (auto o : std::vector<std::pair<std::string, std::string>>{
             {"frame_threads", "17"}, {"extra_frames", "6"}, {"out_bitdepth", "-2"}}) {
        Session s;
        EXPECT_EQ(s.open({o}), AVERROR(ERANGE)) << o.first;
    }
}

// A command for the double and the frame it must produce. Width and height are those after
// cropping; a chromaW of 0 marks a picture with luma only, for which one plane is checked.
struct OutputCase {
    const char* unit;
    AVPixelFormat format;
    int width, height, depth, chromaW, chromaH;
};

class VvcPluginOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(VvcPluginOutput, PicturesArriveCroppedInTheirFormat) {
    const OutputCase& c = GetParam();
    Session s;
    ASSERT_EQ(s.open(), 0);
    ASSERT_EQ(s.send(annexB({c.unit}), 42), 0);
    ASSERT_EQ(s.frames.size(), 1u);
    const AVFrame* f = s.frames[0].get();
    EXPECT_EQ(f->format, c.format) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->pts, 42);
    EXPECT_EQ(f->pkt_dts, 42);
    // A grey frame has no chroma planes to read, so the loop must stop after plane 0.
    const int planes = c.chromaW == 0 ? 1 : 3;
    for (int p = 0; p < planes; ++p) {
        const int w = p == 0 ? c.width : c.chromaW, h = p == 0 ? c.height : c.chromaH;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* row = f->data[p] + y * f->linesize[p];
                // Depths above 8 bits are stored as two bytes per sample, low byte first. The
                // picture number passed to sample is 0 because the double counts pictures per
                // handle and this is the session's first.
                const int v = c.depth > 8 ? row[2 * x] | (row[2 * x + 1] << 8) : row[x];
                ASSERT_EQ(v, sample(x, y, p, 0, c.depth)) << "plane " << p << " at " << x << "," << y;
            }
    }
}

// The second row shows the crop: 16 - 2 - 2 gives width 12 and 8 - 0 - 2 gives height 6, halved to
// 6 x 3 for 4:2:0 chroma. The last row crops 8 x 4 to 6 x 2, and its 4:4:4 chroma keeps that full
// size.
INSTANTIATE_TEST_SUITE_P(
    Table, VvcPluginOutput,
    ::testing::Values(OutputCase{"pic 16 8 8 1 0 0 0 0", AV_PIX_FMT_YUV420P, 16, 8, 8, 8, 4},
                      OutputCase{"pic 16 8 10 1 2 2 0 2", AV_PIX_FMT_YUV420P10LE, 12, 6, 10, 6, 3},
                      OutputCase{"pic 8 8 9 2 0 0 0 0", AV_PIX_FMT_YUV422P9LE, 8, 8, 9, 4, 8},
                      OutputCase{"pic 8 4 10 0 0 0 0 0", AV_PIX_FMT_GRAY16LE, 8, 4, 10, 0, 0},
                      OutputCase{"pic 8 4 8 3 0 2 1 1", AV_PIX_FMT_YUV444P, 6, 2, 8, 6, 2}));

TEST(VvcPlugin, UnsupportedOutputDepthDeliversNoPicture) {
    Session s;
    ASSERT_EQ(s.open(), 0);
    // The double returns success when the output callback refuses a picture, so the call's status
    // stays 0 and only the missing frame shows the refusal.
    EXPECT_EQ(s.send(annexB({"pic 16 8 12 1 0 0 0 0"})), 0);
    EXPECT_TRUE(s.frames.empty());
}

TEST(VvcPlugin, ASecondLargerPictureInOneCallIsNotCopiedIntoTheFirstsBuffer) {
    Session s;
    ASSERT_EQ(s.open(), 0);
    // Both units travel in one packet, so the double calls the output callback twice within a
    // single decode call, the second time for a picture four times the area.
    ASSERT_EQ(s.send(annexB({"pic 8 8 8 1 0 0 0 0", "pic 16 16 8 1 0 0 0 0"})), 0);
    ASSERT_EQ(s.frames.size(), 1u);
    const AVFrame* f = s.frames[0].get();
    EXPECT_EQ(f->width, 8);
    EXPECT_EQ(f->height, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(f->data[0][y * f->linesize[0] + x], sample(x, y, 0, 0, 8));
}

// A call that finishes two pictures of the same size: the frame keeps the
// first one (the second is refused and stays with the library) instead of
// being overwritten by the second.
TEST(VvcPlugin, ASecondPictureInOneCallDoesNotReplaceTheFirst) {
    Session s;
    ASSERT_EQ(s.open(), 0);
    ASSERT_EQ(s.send(annexB({"pic 8 8 8 1 0 0 0 0", "pic 8 8 8 1 0 0 0 0"})), 0);
    ASSERT_EQ(s.frames.size(), 1u);
    const AVFrame* f = s.frames[0].get();
    // The two pictures differ only in their number, which adds 11 to each sample before masking:
    // the top-left sample is 0 in the first and 11 in the second, so an overwrite is caught at
    // once.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(f->data[0][y * f->linesize[0] + x], sample(x, y, 0, 0, 8));
}

TEST(VvcPlugin, HeldPicturesComeOutWhenDraining) {
    Session s;
    ASSERT_EQ(s.open(), 0);
    ASSERT_EQ(s.send(annexB({"hold 8 8 8 1 0 0 0 0"}), 1), 0);
    ASSERT_EQ(s.send(annexB({"hold 8 8 8 1 0 0 0 0"}), 2), 0);
    EXPECT_TRUE(s.frames.empty());
    ASSERT_EQ(s.drain(), 0);
    ASSERT_EQ(s.frames.size(), 2u);
    // The double releases the last held picture first, and the stamps are stored with the picture.
    // The order 2, 1 therefore shows that the frames take their pts from the picture and not from
    // the order of the packets.
    EXPECT_EQ(s.frames[0]->pts, 2);
    EXPECT_EQ(s.frames[1]->pts, 1);
}

// A failed call reaches FFmpeg as a code it names (AVERROR_UNKNOWN said only
// "Unknown error occurred"), with the library's reason in one log line.
TEST(VvcPlugin, LibraryFailureIsAnError) {
    struct Case {
        const char* unit;
        int code;
    };
    // The plain "fail" returns -1 without a failure line, while the other rows log one first, so
    // the mapping is checked both with and without a logged reason.
    const Case cases[] = {
        {"fail", AVERROR_INVALIDDATA},
        {"fail -1 parseSPS", AVERROR_INVALIDDATA},
        {"fail -5 readBits", AVERROR_INVALIDDATA},
        {"fail -26 parseSliceHeader", AVERROR_INVALIDDATA},
        {"fail -19 decodeCtu", AVERROR_PATCHWELCOME},
        {"fail -3 decode", AVERROR(EINVAL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        // A fresh session for each row keeps an earlier failure from influencing the next result.
        Session s;
        ASSERT_EQ(s.open(), 0);
        EXPECT_EQ(s.send(annexB({c.unit})), c.code);
    }
}

TEST(VvcPlugin, FailureReasonNamesTheLibrarysFirstFailureLine) {
    // The first call has a log line to quote, so function, line and status come from it; with a
    // null line only the call's status is left to report.
    char text[256];
    vvc_plugin_failure_reason("[kemvvc] function is parseSPS, line is 381, status is -1", -1, text, sizeof(text));
    EXPECT_STREQ(text, "parseSPS failed with status -1 (line 381), call status -1");
    vvc_plugin_failure_reason(nullptr, -26, text, sizeof(text));
    EXPECT_STREQ(text, "the decoder library returned status -26");
    // A code that is already an FFmpeg error must pass through unchanged, while a positive library
    // status such as 1 becomes AVERROR(EINVAL).
    EXPECT_EQ(vvc_plugin_error_code(AVERROR(ENOMEM)), AVERROR(ENOMEM));  // from the output road
    EXPECT_EQ(vvc_plugin_error_code(1), AVERROR(EINVAL));
}

// A vvcC record without PTL, 4-byte lengths, one SPS array of one unit.
Bytes vvcc(const std::string& sps, uint8_t firstByte = 0xff & ~1) {
    // The unit's length is stored in two bytes of which the high one is fixed at 0, so the unit
    // must be shorter than 256 bytes. The default first byte is 0xfe, whose clear lowest bit says
    // that no PTL follows.
    Bytes r = {firstByte, 1, uint8_t(0x80 | 15), 0, 1, 0, uint8_t(sps.size())};
    r.insert(r.end(), sps.begin(), sps.end());
    return r;
}

TEST(VvcPlugin, VvcCExtradataSetsTheStreamAndLengthPrefixedPackets) {
    Session s;
    ASSERT_EQ(s.open({}, vvcc("sps 10 1")), 0);
    // The format is known before any packet arrives: the double reads depth 10 and chroma 1 from
    // the converted SPS text, and the plug-in sets the context from that.
    EXPECT_EQ(s.s->context()->pix_fmt, AV_PIX_FMT_YUV420P10LE);
    const Bytes packet = lengthPrefixed({"discard", "pic 16 8 10 1 0 0 0 0"});
    // The packet is built by hand instead of through send, because its bytes have to be inspected
    // after the decode call.
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(packet.size()));
    std::memcpy(pkt->data, packet.data(), packet.size());
    ASSERT_EQ(s.s->decode(pkt, s.sink()), 0);
    // Both units reached the library; the caller's packet is left as it was.
    EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), packet);
    av_packet_free(&pkt);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0]->width, 16);
}

TEST(VvcPlugin, BadLengthPrefixesAreInvalidData) {
    // The first prefix has its top bit set, which would be negative as a signed 32-bit number; the
    // second announces 9 bytes where only 2 follow.
    for (const Bytes& packet : {Bytes{0x80, 0, 0, 1, 'x'}, Bytes{0, 0, 0, 9, 'a', 'b'}}) {
        Session s;
        ASSERT_EQ(s.open({}, vvcc("sps 8 1")), 0);
        EXPECT_EQ(s.send(packet), AVERROR_INVALIDDATA);
    }
}

TEST(VvcPluginConversion, VvcCWithOneSpsGivesStartCodeUnitAndPadding) {
    const std::string unit(20, 'S');
    const Bytes record = vvcc(unit);
    uint8_t* out = nullptr;
    int size = 0, lengthSize = 0;
    ASSERT_EQ(vvc_extradata_to_annexb(nullptr, record.data(), static_cast<int>(record.size()), &out, &size, &lengthSize), 0);
    // The reported size is the 4-byte start code plus the 20-byte unit, without the padding.
    ASSERT_EQ(size, 24);
    EXPECT_EQ(lengthSize, 4);
    Bytes expected = {0, 0, 0, 1};
    expected.insert(expected.end(), unit.begin(), unit.end());
    expected.insert(expected.end(), 64, 0);
    // Reads 64 bytes beyond the reported size on purpose: the converter has to allocate and zero
    // that padding, and the caller frees the whole buffer with av_free.
    EXPECT_EQ(Bytes(out, out + 24 + 64), expected);
    av_free(out);
}

TEST(VvcPluginConversion, VvcCRefusesAnApsArrayAndPassesEmptyRecords) {
    Bytes aps = {0xfe, 1, 17, 0, 1, 0, 1, 'A'};
    uint8_t* out = nullptr;
    int size = 0, lengthSize = 0;
    // The record is well formed apart from the type of its array, 17, so it is the type that gets
    // it refused. No buffer may be left behind, as the caller would not free one after an error.
    EXPECT_EQ(vvc_extradata_to_annexb(nullptr, aps.data(), int(aps.size()), &out, &size, &lengthSize), AVERROR_INVALIDDATA);
    EXPECT_EQ(out, nullptr);
    Bytes empty = {0xfe, 0};
    // A record with no arrays is not an error: the result 1 tells the caller that there is nothing
    // to convert, and the output pointer stays null.
    EXPECT_EQ(vvc_extradata_to_annexb(nullptr, empty.data(), int(empty.size()), &out, &size, &lengthSize), 1);
    EXPECT_EQ(out, nullptr);
}

TEST(VvcPluginConversion, VvcCWithPtlIsSkippedToItsArrays) {
    // PTL present, 2 sublayers with sublayer 0's level present, one constraint
    // byte, one sub-profile; then one PPS array with a 2-byte unit.
    Bytes r = {0xff, 0x00, 0x2d, 0x40, 0x01, 0x02, 0x51, 0x00, 0x80, 0x33, 1, 1, 2, 3, 4,
               0x07, 0x80, 0x04, 0x38, 0x00, 0x3c, 1, 16, 0, 1, 0, 2, 'P', 'Q'};
    uint8_t* out = nullptr;
    int size = 0, lengthSize = 0;
    ASSERT_EQ(vvc_extradata_to_annexb(nullptr, r.data(), int(r.size()), &out, &size, &lengthSize), 0);
    // The PTL has parts of variable length, so a miscount of one byte would read the array header
    // from the wrong place. Getting exactly the start code and the two unit bytes proves that the
    // whole of it was stepped over.
    EXPECT_EQ(Bytes(out, out + size), (Bytes{0, 0, 0, 1, 'P', 'Q'}));
    av_free(out);
}

// The same conversion is tried with prefixes of 4, 2 and 1 bytes, since a start code is longer
// than the shorter ones and the output can outgrow the input.
struct LengthCase {
    Bytes in;
    int lengthSize;
    Bytes out;
};

class VvcPluginLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(VvcPluginLengths, BecomeStartCodes) {
    const LengthCase& c = GetParam();
    // Four times the input covers the worst growth, a 1-byte prefix becoming a 4-byte start code.
    // For {2, 8, 9, 1, 7} the buffer has 28 bytes and the result takes 11.
    Bytes out(c.in.size() * 4 + 8);
    const int n = vvc_framedata_toannexb(c.in.data(), int(c.in.size()), c.lengthSize, out.data());
    // Has to come before the resize: a negative error code cast to size_t would ask for an
    // enormous vector.
    ASSERT_GE(n, 0);
    out.resize(size_t(n));
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VvcPluginLengths,
    ::testing::Values(
        LengthCase{{0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 2, 6, 7}, 4,
                   {0, 0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1, 6, 7}},
        // Two bytes left over are passed on (with the trailing-data warning).
        LengthCase{{0, 0, 0, 1, 9, 0xaa, 0xbb}, 4, {0, 0, 0, 1, 9, 0xaa, 0xbb}},
        LengthCase{{2, 8, 9, 1, 7}, 1, {0, 0, 0, 1, 8, 9, 0, 0, 0, 1, 7}},
        LengthCase{{0, 1, 5, 0, 2, 6, 7}, 2, {0, 0, 0, 1, 5, 0, 0, 0, 1, 6, 7}}));

// The w and h fields matter for idc 255 only, where the ratio is given explicitly; known is the
// expected return value.
struct SarCase {
    int idc, w, h;
    AVRational sar;
    bool known;
};

TEST(VvcPluginTables, SampleAspectRatios) {
    const SarCase cases[] = {{0, 0, 0, {0, 1}, true},   {1, 0, 0, {1, 1}, true},
                             {13, 0, 0, {160, 99}, true}, {14, 0, 0, {4, 3}, true},
                             {16, 0, 0, {2, 1}, true},   {255, 10, 11, {10, 11}, true},
                             {20, 0, 0, {0, 1}, false}};
    for (const SarCase& c : cases) {
        // The start value does not compare equal to 0/1, so the row for idc 20 also proves that
        // the ratio is written when the function returns false.
        AVRational sar{-1, -1};
        EXPECT_EQ(vvc_plugin_sample_aspect_ratio(c.idc, c.w, c.h, &sar), c.known) << c.idc;
        // av_cmp_q compares values, so a ratio need not be in lowest terms to match.
        EXPECT_EQ(av_cmp_q(sar, c.sar), 0) << c.idc;
    }
}

TEST(VvcPluginTables, PixelFormats) {
    EXPECT_EQ(vvc_plugin_pixel_format(9, 2, AV_PIX_FMT_NONE), AV_PIX_FMT_YUV422P9LE);
    EXPECT_EQ(vvc_plugin_pixel_format(10, 0, AV_PIX_FMT_NONE), AV_PIX_FMT_GRAY16LE);
    EXPECT_EQ(vvc_plugin_pixel_format(8, 0, AV_PIX_FMT_NONE), AV_PIX_FMT_GRAY8);
    EXPECT_EQ(vvc_plugin_pixel_format(10, 3, AV_PIX_FMT_NONE), AV_PIX_FMT_YUV444P10LE);
    // The third argument is what comes back when no format fits: here a depth of 12 gives NONE,
    // and below a chroma format of 4 gives back RGB24.
    EXPECT_EQ(vvc_plugin_pixel_format(12, 1, AV_PIX_FMT_NONE), AV_PIX_FMT_NONE);
    EXPECT_EQ(vvc_plugin_pixel_format(8, 4, AV_PIX_FMT_RGB24), AV_PIX_FMT_RGB24);
}

}  // namespace
