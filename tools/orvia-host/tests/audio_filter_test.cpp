// orvia-host filter over the real audio plug-ins: the output file lines up
// with the input (bursts at the very start and end come out in place, none
// of the input lost), inputs a filter does not handle are named once, the
// 16-bit writer holds samples beyond full scale at full scale, and a lost
// AVS3 frame keeps its place as silence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_stream.h"
#include "avs3_lib.h"
#include "avs3_metadata_record.h"
#include "orvia_common/sofa_fixture.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kZel = orvia_test::buildPath(ZEL_PLUGIN);
const std::string kEnhance = orvia_test::buildPath(ENHANCE_PLUGIN);
const std::string kVivid = orvia_test::buildPath(VIVID_PLUGIN);
const std::string kAv3a = orvia_test::buildPath(AV3A_PLUGIN);
const std::string kModel = orvia_test::sourcePath(AV3A_DEFAULT_MODEL);
const std::string kMakeStream = orvia_test::buildPath(AV3A_MAKE_STREAM);

struct Audio {
    int channels = 0, rate = 0;
    bool isFloat = false;
    std::vector<double> samples;  // interleaved, full scale 1.0
    std::vector<int16_t> pcm16;   // the same samples as written, for 16-bit files
    size_t frames() const { return channels ? samples.size() / channels : 0; }
    double at(size_t frame, int c) const { return samples[frame * channels + c]; }
};

void put(std::string* s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A WAV file of 16-bit PCM or 32-bit float from interleaved samples.
void writeWav(const std::string& path, const Audio& a) {
    const int bytesPer = a.isFloat ? 4 : 2;
    std::string data;
    for (double v : a.samples) {
        if (a.isFloat) {
            const float f = static_cast<float>(v);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put(&data, bits, 4);
        } else {
            const long q = std::lround(std::clamp(v, -1.0, 32767 / 32768.0) * 32768);
            put(&data, static_cast<uint16_t>(static_cast<int16_t>(q)), 2);
        }
    }
    std::string f = "RIFF";
    put(&f, static_cast<uint32_t>(36 + data.size()), 4);
    f += "WAVEfmt ";
    put(&f, 16, 4), put(&f, a.isFloat ? 3 : 1, 2), put(&f, a.channels, 2), put(&f, a.rate, 4);
    put(&f, a.rate * a.channels * bytesPer, 4), put(&f, a.channels * bytesPer, 2), put(&f, bytesPer * 8, 2);
    f += "data";
    put(&f, static_cast<uint32_t>(data.size()), 4);
    std::ofstream(path, std::ios::binary) << f << data;
}

uint32_t get(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}

// The tool's WAV output: 16-bit PCM or 32-bit float (plain or extensible).
Audio readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Audio a;
    int bits = 0;
    for (size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        const size_t size = get(s, at + 4, 4);
        if (id == "fmt ") {
            a.channels = static_cast<int>(get(s, at + 10, 2));
            a.rate = static_cast<int>(get(s, at + 12, 4));
            bits = static_cast<int>(get(s, at + 22, 2));
        } else if (id == "data") {
            const size_t bytes = std::min(size, s.size() - at - 8);
            a.isFloat = bits == 32;
            for (size_t i = 0; i + bits / 8 <= bytes; i += bits / 8) {
                const uint32_t v = get(s, at + 8 + i, bits / 8);
                if (a.isFloat) {
                    float f;
                    std::memcpy(&f, &v, 4);
                    a.samples.push_back(f);
                } else {
                    a.pcm16.push_back(static_cast<int16_t>(v));
                    a.samples.push_back(static_cast<int16_t>(v) / 32768.0);
                }
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return a;
}

struct ToolRun {
    int status = -1;  // -1 when the tool did not exit (a crash)
    std::string err;
    std::string out;  // standard output, where the run keeps it
};

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class AudioFilterTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = orvia_test::makeTempDir("orvia_host_audio_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        for (const std::string& f : files_) std::remove(f.c_str());
        if (!dir_.empty()) std::remove(dir_.c_str());
    }
    // The tool tells audio files by their extension: names keep theirs.
    std::string scratch(const std::string& name) {
        files_.push_back(dir_ + "/" + std::to_string(files_.size()) + "_" + name);
        return files_.back();
    }
    std::string dir_;
    ToolRun run(const std::vector<std::string>& args, const std::string& tool = kTool, bool keepOut = false) {
        const std::string err = scratch("stderr"), out = keepOut ? scratch("stdout") : "/dev/null";
        std::string cmd = "'" + tool + "'";
        for (const std::string& a : args) cmd += " '" + a + "'";
        // The shell reports a crash as 128 + the signal; "exec" leaves no
        // shell in between.
        cmd = "exec " + cmd + " >'" + out + "' 2>'" + err + "'";
        const int st = std::system(cmd.c_str());
        ToolRun r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = readFile(err);
        if (keepOut) r.out = readFile(out);
        return r;
    }
    std::vector<std::string> files_;
};

size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

// Uniform noise on every channel of frames [from, from + n).
void addNoise(Audio* a, size_t from, size_t n, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    for (size_t i = from; i < from + n; ++i)
        for (int c = 0; c < a->channels; ++c) a->samples[i * a->channels + c] = u(rng);
}

// The first frame in [from, to) where a channel reaches `fraction` of the
// range's peak; `to` when the range is silent.
size_t onset(const Audio& a, size_t from, size_t to, double fraction) {
    double peak = 0;
    for (size_t i = from; i < to; ++i)
        for (int c = 0; c < a.channels; ++c) peak = std::max(peak, std::fabs(a.at(i, c)));
    if (peak == 0) return to;
    for (size_t i = from; i < to; ++i)
        for (int c = 0; c < a.channels; ++c)
            if (std::fabs(a.at(i, c)) >= fraction * peak) return i;
    return to;
}

double energy(const Audio& a, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < a.frames(); ++i)
        for (int c = 0; c < a.channels; ++c) e += a.at(i, c) * a.at(i, c);
    return e;
}

struct Alignment {
    const char* name;
    std::string plugin;
    std::vector<std::string> flags;
    int channels, rate;
    bool isFloat;
    int outChannels;
};

// A second of audio and a little more, so that the last frame the decoder
// gives is short whatever its frame length here (2048 mono, 1024 stereo,
// 512 stereo float, 341 for 16-bit 5.1, 128 for float 7.1 samples).
constexpr size_t kFrames = 48300;
constexpr size_t kBurst = 150;
// The effects' own impulse responses start within this many samples.
constexpr size_t kOnsetSlack = 128;

TEST_F(AudioFilterTool, BurstsAtTheVeryStartAndEndComeOutInPlace) {
    // Frames of 341 samples (16-bit 5.1) are shorter than the blocks of the
    // surround effect and the normaliser, whose output then also falls
    // silent for a frame now and then in mid-stream. Most runs are inline
    // (no worker thread, no waits): the timeline does not depend on it.
    const std::vector<Alignment> cases = {
        {"megabass", kEnhance, {"-f", "audioEnhance", "--effect", "megabass"}, 2, 48000, false, 2},
        {"surround 5.1", kEnhance, {"--inline", "-f", "audioEnhance", "--effect", "surround"}, 6, 48000, false, 2},
        {"dialogue", kEnhance, {"--inline", "-f", "audioEnhance", "--effect", "dialogue"}, 2, 44100, true, 2},
        {"normalizer 5.1", kEnhance, {"--inline", "-f", "audioEnhance", "--effect", "normalizer"}, 6, 48000, false, 6},
        {"zel", kZel, {"--inline", "-f", "zel"}, 1, 48000, true, 2},
        {"vivid 5.1", kVivid, {"--inline", "-f", "vivid"}, 6, 48000, false, 2},
    };
    for (const Alignment& k : cases) {
        SCOPED_TRACE(k.name);
        Audio in;
        in.channels = k.channels, in.rate = k.rate, in.isFloat = k.isFloat;
        in.samples.assign(kFrames * k.channels, 0.0);
        addNoise(&in, 0, kBurst, 0.25, 1);
        addNoise(&in, kFrames - kBurst, kBurst, 0.25, 2);
        const std::string input = scratch("in.wav"), output = scratch("out.wav");
        writeWav(input, in);
        std::vector<std::string> args = {"filter", "-p", k.plugin};
        args.insert(args.end(), k.flags.begin(), k.flags.end());
        args.push_back(input);
        args.push_back(output);
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Audio out = readWav(output);
        ASSERT_EQ(out.channels, k.outChannels);
        EXPECT_EQ(out.rate, k.rate);
        ASSERT_EQ(out.frames(), kFrames);
        const size_t half = kFrames / 2;
        // Where the input has its bursts, and nowhere else.
        EXPECT_LE(onset(out, 0, half, 0.1), kOnsetSlack);
        const size_t end = onset(out, half, kFrames, 0.1);
        EXPECT_GE(end + kOnsetSlack, kFrames - kBurst);
        EXPECT_LE(end, kFrames - kBurst + kOnsetSlack);
        // The end burst whole, as strong as the start one.
        const double first = energy(out, 0, kBurst), last = energy(out, kFrames - kBurst, kFrames);
        EXPECT_GT(last, 0.25 * first) << first << " " << last;
        EXPECT_LT(last, 4.0 * first) << first << " " << last;
    }
}

struct Bypass {
    const char* name;
    std::string plugin;
    std::vector<std::string> flags;
    int channels, rate;
    const char* why;
};

TEST_F(AudioFilterTool, SaysOnceWhichInputAFilterPassesThroughAndWhy) {
    const std::vector<Bypass> cases = {
        {"bass 4 channels", kEnhance, {"-f", "audioEnhance", "--effect", "megabass"}, 4, 44100,
         "the bass effect takes 1, 2, 6 or 8 channels at 44100 or 48000 Hz; the input has 4 channels at 44100 Hz"},
        {"surround 32 kHz", kEnhance, {"-f", "audioEnhance", "--effect", "surround"}, 2, 32000,
         "the surround effect takes 1, 2, 6 or 8 channels at 44100 or 48000 Hz; the input has 2 channels at "
         "32000 Hz"},
        {"dialogue 5.1", kEnhance, {"-f", "audioEnhance", "--effect", "dialogue"}, 6, 48000,
         "dialogue enhancement takes stereo at 44100 or 48000 Hz; the input has 6 channels at 48000 Hz"},
    };
    for (const Bypass& k : cases) {
        SCOPED_TRACE(k.name);
        Audio in;
        in.channels = k.channels, in.rate = k.rate;
        in.samples.assign(static_cast<size_t>(k.rate) / 4 * k.channels, 0.0);
        addNoise(&in, 0, in.frames(), 0.3, 3);
        const std::string input = scratch("in.wav"), output = scratch("out.wav");
        writeWav(input, in);
        std::vector<std::string> args = {"filter", "-p", k.plugin};
        args.insert(args.end(), k.flags.begin(), k.flags.end());
        args.push_back(input);
        args.push_back(output);
        args.insert(args.begin() + 1, "--inline");
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, k.why), 1u) << r.err;
        EXPECT_EQ(count(r.err, "passes through unchanged"), 1u) << r.err;
        // Unchanged indeed.
        const Audio out = readWav(output);
        ASSERT_EQ(out.channels, k.channels);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (size_t i = 0; i < in.samples.size(); ++i)
            ASSERT_EQ(out.samples[i], std::lround(in.samples[i] * 32768) / 32768.0) << i;
    }
}

// A SOFA file with NaN, infinite or absurd responses, or a NaN source
// position, used to render NaN for every sample with exit 0: it is refused
// before anything is written, with the value named.
TEST_F(AudioFilterTool, DamagedSofaNumbersAreRefused) {
    Audio foa;
    foa.channels = 4, foa.rate = 48000, foa.isFloat = true;
    foa.samples.assign(4800 * 4, 0.0);
    addNoise(&foa, 0, foa.frames(), 0.2, 8);
    const std::string input = scratch("foa.wav");
    writeWav(input, foa);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ir_nan", "Data.IR value 5 of measurement 3, receiver 0 is NaN"},
        {"ir_inf", "Data.IR value 5 of measurement 3, receiver 0 is infinite"},
        {"ir_huge", "Data.IR value 5 of measurement 3, receiver 0 is huge"},
        {"position_nan", "SourcePosition value 0 of measurement 2 is NaN"},
    };
    for (const auto& [patch, said] : cases) {
        SCOPED_TRACE(patch);
        const std::string sofa = scratch(std::string(patch) + ".sofa"), output = scratch("out.wav");
        ASSERT_EQ(orvia_test::writeSofaFixture(SOFA_BASE, std::string(SOFA_PATCHES) + "/" + patch + ".sofapatch",
                                               sofa),
                  "");
        const ToolRun r = run({"filter", "--inline", "-p", kZel, "-f", "zel", "--sofa", sofa, input, output});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(count(r.err, said), 1u) << r.err;
        EXPECT_FALSE(exists(output));
    }
}

// --json values used to reach the filters without a word (an angle "abc"
// reads as 0, a mode of 4 is ignored, an infinite angle turns the sound into
// NaN) while the flags that set the same keys refuse them: the tool refuses
// them too, with the key and the reason.
TEST_F(AudioFilterTool, JsonValuesAreCheckedAsTheirFlagsAre) {
    Audio in;
    in.channels = 4, in.rate = 48000;
    in.samples.assign(4800 * 4, 0.0);
    addNoise(&in, 0, in.frames(), 0.2, 4);
    const std::string input = scratch("in.wav");
    writeWav(input, in);
    const std::string nanSofa = scratch("nan.sofa");
    ASSERT_EQ(orvia_test::writeSofaFixture(SOFA_BASE, std::string(SOFA_PATCHES) + "/ir_nan.sofapatch", nanSofa), "");
    struct Case {
        const char* filter;
        std::string json;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"zel", R"({"yaw": "abc"})", 5, R"("yaw" takes degrees (a finite number a float holds), not "abc")"},
        {"zel", R"({"pitch": "nan"})", 5, R"("pitch" takes degrees (a finite number a float holds), not "nan")"},
        {"zel", R"({"roll": "1e40"})", 5, R"("roll" takes degrees (a finite number a float holds), not "1e40")"},
        {"zel", R"({"yaw": 1e999})", 5, R"("yaw" takes degrees (a finite number a float holds))"},
        {"zel", R"({"yaw": [30]})", 5, R"("yaw" takes degrees (a finite number a float holds), not [30])"},
        {"zel", R"({"modelPath": 5})", 5, R"("modelPath" takes a file name (a JSON text), not 5)"},
        {"zel", "{\"modelPath\": \"x\xff.sofa\"}", 5, "--json: the text is not valid UTF-8 (byte 16)"},
        {"zel", "{\"yaw\": \"3\xc0\xb0\"}", 5, "--json: the text is not valid UTF-8 (byte 10)"},
        {"zel", R"({"modelPath": ")" + nanSofa + "\"}", 5, "Data.IR value 5 of measurement 3, receiver 0 is NaN"},
        {"audioEnhance", R"({"enable_surround": true, "surround_mode": 4})", 5,
         R"("surround_mode" takes 1, 2 or 3 (the bass effect's three settings), not 4)"},
        {"audioEnhance", R"({"enable_dialoguenhance": true, "dialoguenhance_voice": -5})", 5,
         R"("dialoguenhance_voice" takes a level of 1 or more, not -5)"},
        {"audioEnhance", R"({"enable_surround": "yes"})", 5, R"("enable_surround" takes true or false, not "yes")"},
        {"audioEnhance", R"({"surround_effect_type": "Loud"})", 5,
         R"("surround_effect_type" takes "3DSurround" or "MegaBass", not "Loud")"},
        // Good values pass, as numbers or as texts.
        {"zel", R"({"yaw": "30", "pitch": 10, "roll": -5.5})", 0, ""},
        {"audioEnhance", R"({"enable_surround": "true", "surround_mode": "2"})", 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.json);
        const std::string output = scratch("out.wav");
        const ToolRun r =
            run({"filter", "--inline", "-p", kZel, "-p", kEnhance, "-f", k.filter, "--json", k.json, input, output});
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.status != 0) {
            EXPECT_EQ(count(r.err, k.said), 1u) << r.err;
            EXPECT_FALSE(exists(output));
        }
    }
}

// A file cut off inside an AVS3 frame (its header or its payload): decode,
// filter and play follow one rule, the one play follows for a video stream
// cut short: the frames before the cut are written to a finished file, the
// run says where the stream stopped and exits 6. Before, decode said only
// "the last frame is cut short" and exited 0, and a cut inside the last
// header was read as stray bytes by all three.
TEST_F(AudioFilterTool, AnAvs3FileCutInsideAFrameIsReadAlikeByEveryCommand) {
    constexpr int kFrames = 4;
    const av3a_test::TestStream s = av3a_test::BuildStream(av3a_test::StreamMode::Surround51, kModel, kFrames);
    std::string whole;
    std::vector<size_t> at;
    for (const auto& f : s.frames) {
        at.push_back(whole.size());
        whole.append(f.begin(), f.end());
    }
    struct Cut {
        const char* name;
        size_t bytes;
    };
    const size_t last = whole.size() - at[3];
    const std::vector<Cut> cuts = {
        {"inside the last payload", at[3] + last / 2},
        {"inside the last header", at[3] + 3},
        {"one byte short", whole.size() - 1},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const std::string input = scratch("cut.av3a");
        std::ofstream(input, std::ios::binary) << whole.substr(0, c.bytes);
        const std::string decoded = scratch("decoded.wav"), filtered = scratch("filtered.wav"),
                          played = scratch("played.wav");
        const std::vector<std::vector<std::string>> runs = {
            {"decode", "-p", kAv3a, "-d", "libav3adec", "--wav", input, decoded},
            {"filter", "--inline", "-p", kAv3a, "-p", kEnhance, "-f", "audioEnhance", input, filtered},
            {"play", "-p", kAv3a, "-p", kEnhance, "-d", "libav3adec", "-f", "audioEnhance", input, played},
        };
        for (const auto& args : runs) {
            SCOPED_TRACE(args[0]);
            const ToolRun r = run(args);
            EXPECT_EQ(r.status, 6) << r.err;
            const std::string said = "decoding stopped at AVS3 frame 3 (sample 3072): the file ends " +
                                     std::to_string(c.bytes - at[3]) + " bytes into it, of the " +
                                     std::to_string(last) + " its header gives; the 3072 samples per channel in " +
                                     args.back() + " are valid";
            EXPECT_EQ(count(r.err, said), 1u) << r.err;
            const Audio out = readWav(args.back());
            EXPECT_EQ(out.channels, 6);
            EXPECT_EQ(out.frames(), 3u * 1024);
        }
        EXPECT_EQ(readWav(filtered).samples, readWav(decoded).samples);
        EXPECT_EQ(readWav(played).samples, readWav(decoded).samples);
    }
}

// A plain WAV names no channel layout. Into a raw output (filter's own road,
// not the WAV road) it used to reach zel with layout 0, which zel passes
// through ("inChannel 0"), and vivid passed it through without a word; both
// exited 0. Now such input gets the default layout of its channel count, and
// audio a filter hands back unchanged is said once.
TEST_F(AudioFilterTool, RawOutputGetsDefaultLayoutsAndSaysWhatPassedThrough) {
    struct Case {
        const char* name;
        std::string plugin;
        const char* filter;
        int channels;
        bool rendered;     // the output is not the input
        const char* said;  // once on stderr; empty: no pass-through line at all
    };
    const std::vector<Case> cases = {
        {"zel stereo", kZel, "zel", 2, true, ""},
        {"zel mono", kZel, "zel", 1, true, ""},
        {"zel 3 channels", kZel, "zel", 3, false,
         "zel renders mono, stereo, first-order ambisonics (4 channels), 5.1 and 7.1; the input has 3 channels at "
         "48000 Hz: the audio passes through unchanged"},
        {"vivid stereo", kVivid, "vivid", 2, false, "orvia-host: filter vivid passed 47 of 47 frames through unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Audio in;
        in.channels = c.channels, in.rate = 48000;
        in.samples.assign(48000 * static_cast<size_t>(c.channels), 0.0);
        addNoise(&in, 0, in.frames(), 0.3, 5);
        const std::string input = scratch("plain.wav"), output = scratch("out.raw");
        writeWav(input, in);
        // This road runs on the real clock, as a player does: a frame rate of
        // 1 gives the filters' processing-time guard 750 ms a frame, which
        // no busy machine takes (it would switch zel off, rightly said as
        // frames passed through).
        const ToolRun r =
            run({"filter", "--inline", "-p", c.plugin, "-f", c.filter, "--fps", "1", input, output});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "inChannel 0"), 0u) << r.err;
        const std::string raw = readFile(output), pcm = readFile(input).substr(44);
        if (c.rendered) {
            // Interleaved float stereo, one sample pair per input frame.
            EXPECT_EQ(raw.size(), in.frames() * 2 * sizeof(float));
            EXPECT_EQ(count(r.err, "unchanged"), 0u) << r.err;
        } else {
            EXPECT_EQ(raw, pcm);
            EXPECT_EQ(count(r.err, c.said), 1u) << r.err;
            EXPECT_EQ(count(r.err, "unchanged"), 1u) << r.err;
        }
    }
}

TEST_F(AudioFilterTool, RepeatedPluginLogLinesAreCollapsed) {
    // zel has no mode for three channels, and says so for every frame.
    Audio in;
    in.channels = 3, in.rate = 48000;
    in.samples.assign(48000 * 3, 0.0);
    const std::string input = scratch("in.wav"), output = scratch("out.wav");
    writeWav(input, in);
    const ToolRun r = run({"filter", "--inline", "-p", kZel, "-f", "zel", input, output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "zel renders mono, stereo, first-order ambisonics (4 channels), 5.1 and 7.1; the input "
                           "has 3 channels at 48000 Hz: the audio passes through unchanged"),
              1u)
        << r.err;
    // 48000 samples in frames of 1024, whatever the channel count: 47 frames
    // (the last made up to 1024 with silence), 46 of which repeat the line.
    EXPECT_EQ(count(r.err, "zel vr not surport mode 0"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "zel vr not surport mode 0 (repeated 46 more times)"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "zel filter not suppoort. inChannel 3, invalid 0, nb_samples 1024"), 2u) << r.err;
}

TEST_F(AudioFilterTool, SixteenBitOutputSaturatesAndWarnsOnce) {
    // Loud noise (-9 dBFS RMS) from the front, the head turned to put it at
    // one ear: the binaural rendering peaks above full scale.
    Audio in;
    in.channels = 1, in.rate = 48000, in.isFloat = true;
    in.samples.assign(12000, 0.0);
    addNoise(&in, 0, in.frames(), 0.615, 4);
    const std::string input = scratch("in.wav"), asFloat = scratch("float.wav"), as16 = scratch("s16.wav");
    writeWav(input, in);
    const ToolRun f = run({"filter", "--inline", "-p", kZel, "-f", "zel", "--yaw", "90", input, asFloat});
    ASSERT_EQ(f.status, 0) << f.err;
    const ToolRun s = run({"filter", "--inline", "-p", kZel, "-f", "zel", "--yaw", "90", "--s16", input, as16});
    ASSERT_EQ(s.status, 0) << s.err;
    const Audio x = readWav(asFloat), y = readWav(as16);
    ASSERT_TRUE(x.isFloat);
    ASSERT_FALSE(y.isFloat);
    ASSERT_EQ(y.pcm16.size(), x.samples.size());
    // Float output keeps what the filter gave, beyond full scale too.
    size_t over = 0;
    for (size_t i = 0; i < x.samples.size(); ++i) {
        const double v = std::nearbyint(x.samples[i] * 32768.0);
        const int want = static_cast<int>(std::clamp(v, -32768.0, 32767.0));
        ASSERT_EQ(y.pcm16[i], want) << i << " " << x.samples[i];
        if (v != want) ++over;
    }
    ASSERT_GT(over, 10u);
    EXPECT_EQ(count(s.err, "were held at full scale in the 16-bit output"), 1u) << s.err;
    EXPECT_EQ(count(s.err, std::to_string(over) + " samples beyond full scale"), 1u) << s.err;
    EXPECT_EQ(count(f.err, "full scale"), 0u) << f.err;
}

TEST_F(AudioFilterTool, ALostAvs3FrameKeepsItsPlaceAsSilence) {
    const int frames = 5;
    const av3a_test::TestStream s = av3a_test::BuildStream(av3a_test::StreamMode::BedAndObjects, kModel, frames);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(frames));
    std::string file;
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> f = s.frames[static_cast<size_t>(i)];
        if (i == 2) f[40] ^= 0x10;  // the payload no longer matches its CRC
        file.append(f.begin(), f.end());
    }
    const std::string input = scratch("in.av3a"), output = scratch("out.wav");
    std::ofstream(input, std::ios::binary) << file;
    // The enhancement filter without an effect passes the decoded audio
    // through as it is.
    const ToolRun r = run({"filter", "--inline", "-p", kAv3a, "-p", kEnhance, "-f", "audioEnhance", input, output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "AVS3 frame 2 gives no audio: it is damaged (its payload does not match the CRC in its "
                           "header); 1024 samples of silence stand in for it"),
              1u)
        << r.err;
    const Audio out = readWav(output);
    ASSERT_EQ(out.channels, s.channels);
    ASSERT_EQ(out.frames(), 5u * 1024);

    // The library itself on the frames that decode.
    std::vector<uint8_t> head = s.frames[0];
    head.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, head.data(), kModel.c_str()), 0);
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (int i = 0; i < frames; ++i) {
        std::vector<int16_t> pcm(static_cast<size_t>(s.channels) * 1024, 0);
        if (i != 2) {
            const auto& fr = s.frames[static_cast<size_t>(i)];
            std::vector<uint8_t> header(fr.begin(), fr.begin() + s.headerBytes);
            header.resize(AVS3_MAX_HEADER_BYTES, 0);
            int16_t shift, bytes;
            ASSERT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
            ASSERT_EQ(Avs3DecoderLibProcess(h, fr.data() + s.headerBytes, pcm.data(), md.data()), 0);
        }
        for (size_t j = 0; j < pcm.size(); ++j)
            ASSERT_EQ(out.samples[static_cast<size_t>(i) * pcm.size() + j], pcm[j] / 32768.0) << i << " " << j;
    }
    Avs3DecoderLibClose(&h);
}

// The tool as a host installs it: the program and its default model in one
// folder, no source tree anywhere (the folder names a missing one to a
// program that would look for it). With no model named, the AVS3 stream
// decodes with the installed model, to the samples the build tree's tool
// gives.
TEST_F(AudioFilterTool, AnInstalledToolDecodesWithTheModelBesideIt) {
    const av3a_test::TestStream s = av3a_test::BuildStream(av3a_test::StreamMode::BedAndObjects, kModel, 2);
    std::string file;
    for (const auto& f : s.frames) file.append(f.begin(), f.end());
    const std::string input = scratch("in.av3a");
    std::ofstream(input, std::ios::binary) << file;
    const std::string tool = dir_ + "/orvia-host", model = dir_ + "/av3a_model.bin";
    const std::string marker = dir_ + "/orvia-source-dir";
    files_.insert(files_.end(), {tool, model, marker});
    const std::string installed = kTool.substr(0, kTool.rfind('/') + 1) + "av3a_model.bin";
    const std::string copy = "cp '" + kTool + "' '" + tool + "' && cp '" + installed + "' '" + model + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    std::ofstream(marker) << dir_ << "/no-source-tree\n";

    const std::string there = scratch("installed.wav"), here = scratch("build.wav");
    const ToolRun a = run({"filter", "--inline", "-p", kAv3a, "-p", kEnhance, "-f", "audioEnhance", input, there}, tool);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err.find("gives no audio"), std::string::npos) << a.err;
    const ToolRun b = run({"filter", "--inline", "-p", kAv3a, "-p", kEnhance, "-f", "audioEnhance", input, here});
    ASSERT_EQ(b.status, 0) << b.err;
    const Audio x = readWav(there), y = readWav(here);
    ASSERT_EQ(x.frames(), 2u * 1024);
    EXPECT_GT(energy(x, 0, x.frames()), 0.0);
    EXPECT_EQ(x.samples, y.samples);
}

// A damaged frame header costs its frame alone, in decode, filter and play
// alike: the tool finds the next header, puts a frame of silence in the
// lost one's place and says so; the output has the stream's length. A
// damaged first header or bytes before the first frame are read the same way
// by all three.
TEST_F(AudioFilterTool, ADamagedAvs3HeaderKeepsTheTimelineInEveryCommand) {
    constexpr int kFrames = 6;
    const av3a_test::TestStream s = av3a_test::BuildStream(av3a_test::StreamMode::Surround51, kModel, kFrames);
    std::string whole;
    std::vector<size_t> at;
    for (const auto& f : s.frames) {
        at.push_back(whole.size());
        whole.append(f.begin(), f.end());
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* said;
    };
    std::vector<Case> cases;
    std::string b = whole;
    b[at[2] + 1] = 0;  // no sync word
    cases.push_back({"frame 2", b, "AVS3 frame 2 gives no audio: no frame header of the stream could be read"});
    b = whole;
    b[at[2] + 2] = static_cast<char>(b[at[2] + 2] ^ 0x07);  // the sampling rate's field
    cases.push_back({"frame 2 rate", b, "AVS3 frame 2 gives no audio"});
    b = whole;
    b[at[0]] = 0x7F;
    cases.push_back({"first frame", b, "AVS3 frame 0 gives no audio"});
    cases.push_back({"prefix", std::string(40, 'x') + whole, "40 bytes without a frame header skipped"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = scratch("in.av3a");
        std::ofstream(input, std::ios::binary) << c.bytes;
        const std::string decoded = scratch("decoded.wav"), filtered = scratch("filtered.wav"),
                          played = scratch("played.wav");
        const std::vector<std::vector<std::string>> runs = {
            {"decode", "-p", kAv3a, "-d", "libav3adec", "--wav", input, decoded},
            {"filter", "--inline", "-p", kAv3a, "-p", kEnhance, "-f", "audioEnhance", input, filtered},
            {"play", "-p", kAv3a, "-p", kEnhance, "-d", "libav3adec", "-f", "audioEnhance", input, played},
        };
        for (const auto& args : runs) {
            const ToolRun r = run(args);
            SCOPED_TRACE(args[0] + ": " + r.err);
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(count(r.err, c.said), 1u);
            const Audio out = readWav(args.back());
            EXPECT_EQ(out.channels, 6);
            EXPECT_EQ(out.frames(), static_cast<size_t>(kFrames) * 1024);
        }
        // The same samples from every command.
        EXPECT_EQ(readWav(filtered).samples, readWav(decoded).samples);
        EXPECT_EQ(readWav(played).samples, readWav(decoded).samples);
    }
}

// Settings that cannot be right are refused before anything is written (a
// --sofa file libmysofa cannot read, values outside a setting's range); a
// setting the chosen filter or effect does not use is named once.
TEST_F(AudioFilterTool, SettingsThatWouldDoNothingAreRefusedOrNamed) {
    Audio foa;
    foa.channels = 4, foa.rate = 48000, foa.isFloat = true;
    foa.samples.assign(4800 * 4, 0.0);
    addNoise(&foa, 0, foa.frames(), 0.2, 8);
    const std::string input = scratch("foa.wav");
    writeWav(input, foa);
    const std::string text = scratch("notes.sofa"), png = scratch("picture.sofa"), cut = scratch("cut.sofa");
    std::ofstream(text) << "these are not head-related responses\n";
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << std::string(200, '\0');
    const std::string kemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
    std::ofstream(cut, std::ios::binary) << readFile(kemar).substr(0, 20000);
    struct Refused {
        std::vector<std::string> flags;
        const char* said;
    };
    const std::vector<Refused> refused = {
        {{"-f", "zel", "--sofa", text}, "not a SOFA file libmysofa can read"},
        {{"-f", "zel", "--sofa", png}, "not a SOFA file libmysofa can read"},
        {{"-f", "zel", "--sofa", cut}, "not a SOFA file libmysofa can read"},
        {{"-f", "zel", "--sofa", dir_ + "/missing.sofa"}, "No such file or directory"},
        {{"-f", "zel", "--yaw", "1e40"}, "--yaw takes degrees (a number a float holds), not 1e40"},
        {{"-f", "audioEnhance", "--effect", "dialogue", "--voice", "-5"}, "--voice takes a level of 1 or more"},
        {{"-f", "audioEnhance", "--effect", "megabass", "--mode", "4"}, "--mode takes 1, 2 or 3"},
        {{"-f", "audioEnhance", "--effect", "megabass", "--mode", "1.5"}, "--mode takes 1, 2 or 3"},
    };
    for (const Refused& k : refused) {
        const std::string output = scratch("out.wav");
        std::vector<std::string> args = {"filter", "--inline", "-p", kZel, "-p", kEnhance};
        args.insert(args.end(), k.flags.begin(), k.flags.end());
        args.insert(args.end(), {input, output});
        const ToolRun r = run(args);
        SCOPED_TRACE(k.flags.back() + ": " + r.err);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(count(r.err, k.said), 1u);
        EXPECT_FALSE(exists(output));
    }
    // The KEMAR measurement is read, and changes the rendering.
    const std::string withSofa = scratch("sofa.wav"), without = scratch("own.wav");
    const ToolRun a = run({"filter", "--inline", "-p", kZel, "-f", "zel", "--sofa", kemar, input, withSofa});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(run({"filter", "--inline", "-p", kZel, "-f", "zel", input, without}).status, 0);
    EXPECT_NE(readWav(withSofa).samples, readWav(without).samples);

    struct Unused {
        std::vector<std::string> flags;
        const char* said;
    };
    const std::vector<Unused> unused = {
        {{"-f", "audioEnhance", "--effect", "surround", "--yaw", "30"}, "audioEnhance does not use them"},
        {{"-f", "zel", "--effect", "megabass"}, "zel does not use them"},
        {{"-f", "audioEnhance", "--effect", "surround", "--mode", "2"}, "the surround effect does not use it"},
        {{"-f", "audioEnhance", "--effect", "dialogue", "--mode", "2"}, "the dialogue effect does not use it"},
        {{"-f", "audioEnhance", "--effect", "megabass", "--voice", "2"}, "the megabass effect does not use it"},
        {{"-f", "audioEnhance", "--voice", "2"}, "audioEnhance without an effect does not use it"},
    };
    for (const Unused& k : unused) {
        const std::string output = scratch("out.wav");
        std::vector<std::string> args = {"filter", "--inline", "-p", kZel, "-p", kEnhance};
        args.insert(args.end(), k.flags.begin(), k.flags.end());
        args.insert(args.end(), {input, output});
        const ToolRun r = run(args);
        SCOPED_TRACE(k.flags.back() + ": " + r.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count(r.err, k.said), 1u);
    }
    // Settings the filter uses are not named.
    const ToolRun used = run({"filter", "--inline", "-p", kEnhance, "-f", "audioEnhance", "--effect", "megabass",
                              "--mode", "2", input, scratch("out.wav")});
    EXPECT_EQ(used.status, 0);
    EXPECT_EQ(used.err.find("does not use"), std::string::npos) << used.err;

    // decode with a model file that is no model decodes nothing, and leaves
    // no empty file behind.
    const av3a_test::TestStream st = av3a_test::BuildStream(av3a_test::StreamMode::Mono, kModel, 2);
    std::string stream;
    for (const auto& f : st.frames) stream.append(f.begin(), f.end());
    const std::string in = scratch("in.av3a"), out = scratch("out.wav");
    std::ofstream(in, std::ios::binary) << stream;
    const ToolRun d = run({"decode", "-p", kAv3a, "-d", "libav3adec", "--wav", "-O", "av3a_model=" + text, in, out});
    EXPECT_EQ(d.status, 6) << d.err;
    EXPECT_FALSE(exists(out));
}

// What a filter decides without a word, said once by the tool: zel takes
// every 4-channel input as first-order ambisonics (an AVS3 bed with objects
// too) and places 8 channels in order as its 7.1 loudspeakers; the
// enhancement effects hold float input beyond full scale at 16-bit full
// scale.
TEST_F(AudioFilterTool, WhatAFilterDecidesByItselfIsSaidOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // before the input and output
        std::string input;
        const char* said;  // once; null: no such line
        const char* notSaid;
    };
    auto stream = [&](const char* mode) {
        const std::string path = scratch("in.av3a");
        const std::string make =
            "'" + kMakeStream + "' " + mode + " 2 '" + kModel + "' '" + path + "' >/dev/null";
        EXPECT_EQ(std::system(make.c_str()), 0);
        return path;
    };
    auto wav = [&](int channels, double amplitude) {
        Audio a;
        a.channels = channels, a.rate = 48000, a.isFloat = true;
        a.samples.assign(4800 * static_cast<size_t>(channels), 0.0);
        for (size_t i = 0; i < a.frames(); ++i)
            for (int c = 0; c < channels; ++c)
                a.samples[i * channels + c] = amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000);
        const std::string path = scratch("in.wav");
        writeWav(path, a);
        return path;
    };
    const std::vector<std::string> zel = {"-p", kAv3a, "-p", kZel, "-f", "zel"};
    std::vector<std::string> bass = {"-p", kEnhance, "-f", "audioEnhance", "--effect", "megabass"};
    const std::vector<Case> cases = {
        {"bed and objects", zel, stream("BedAndObjects"),
         "this AVS3 stream's 4 channels are a 2-channel bed and 2 objects, not ambisonics; zel takes every 4-channel "
         "input as first-order ambisonics",
         nullptr},
        {"foa stream", zel, stream("Foa"), "zel takes every 4-channel input as first-order ambisonics",
         "not ambisonics"},
        {"4-channel file", zel, wav(4, 0.1), "zel takes every 4-channel input as first-order ambisonics", nullptr},
        {"7.1 file", zel, wav(8, 0.1),
         "zel places 8 channels by their order as 7.1 loudspeakers at 30, -30, 0, 0 (LFE), 90, -90, 150 and -150 "
         "degrees",
         nullptr},
        {"5.1 file", zel, wav(6, 0.1), nullptr, "zel places"},
        {"+6 dBFS", bass, wav(2, 2.0),
         "the bass effect works on 16-bit samples: 6384 input samples beyond full scale (peak +6.0 dBFS) were held "
         "at full scale before it",
         nullptr},
        {"-1 dBFS", bass, wav(2, 0.89), nullptr, "works on 16-bit samples"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args = {"filter", "--inline"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        args.insert(args.end(), {k.input, scratch("out.wav")});
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (k.said) {
            EXPECT_EQ(count(r.err, k.said), 1u) << r.err;
        }
        if (k.notSaid) {
            EXPECT_EQ(count(r.err, k.notSaid), 0u) << r.err;
        }
    }
}

// A file that cannot be made (its folder is missing) ends the run with the
// output's exit code and a message, never a crash, and leaves no file.
TEST_F(AudioFilterTool, AnOutputThatCannotBeMadeEndsTheRunCleanly) {
    Audio in;
    in.channels = 2, in.rate = 48000;
    in.samples.assign(4800 * 2, 0.0);
    addNoise(&in, 0, in.frames(), 0.3, 5);
    const std::string input = scratch("in.wav"), output = dir_ + "/missing/out.wav";
    writeWav(input, in);
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{}, {"--inline"}, {"--s16"}, {"--inline", "--effect", "megabass"}}) {
        std::vector<std::string> args = {"filter", "-p", kEnhance, "-f", "audioEnhance"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {input, output});
        const ToolRun r = run(args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(count(r.err, "cannot write " + output), 1u);
        EXPECT_EQ(count(r.err, "nothing was written to " + output), 1u);
        EXPECT_FALSE(exists(output));
    }
}

// An output that is the input, by any name (the same name, another spelling
// of its path, a hard link, a symbolic link), is refused before anything is
// written: the input stays as it was.
TEST_F(AudioFilterTool, TheOutputMayNotBeTheInput) {
    Audio in;
    in.channels = 2, in.rate = 48000;
    in.samples.assign(4800 * 2, 0.0);
    addNoise(&in, 0, in.frames(), 0.3, 6);
    const std::string input = scratch("in.wav"), hard = scratch("hard.wav"), soft = scratch("soft.wav");
    writeWav(input, in);
    const std::string before = readFile(input);
    ASSERT_EQ(link(input.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), soft.c_str()), 0);
    const std::string folder = dir_.substr(dir_.rfind('/') + 1);
    const std::string other = dir_ + "/../" + folder + "/./" + input.substr(dir_.size() + 1);
    const std::vector<std::vector<std::string>> runs = {
        {"filter", "-p", kZel, "-f", "zel", input, input},
        {"filter", "--inline", "-p", kZel, "-f", "zel", input, other},
        {"filter", "-p", kEnhance, "-f", "audioEnhance", "--effect", "surround", input, hard},
        {"filter", "-p", kZel, "-f", "zel", soft, input},
        {"play", "-p", kZel, "-f", "zel", input, hard},
    };
    for (const auto& args : runs) {
        const ToolRun r = run(args);
        SCOPED_TRACE(args[args.size() - 1] + ": " + r.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count(r.err, "is the input file; writing it would destroy the input"), 1u);
        ASSERT_EQ(readFile(input), before);
    }
    // Another file of the same contents is not the input.
    const std::string copy = scratch("copy.wav");
    writeWav(copy, in);
    EXPECT_EQ(run({"filter", "--inline", "-p", kZel, "-f", "zel", input, copy}).status, 0);
    EXPECT_EQ(readFile(input), before);

    // decode reads an AVS3 stream whole before it writes, but its output
    // would still replace the stream.
    const av3a_test::TestStream s = av3a_test::BuildStream(av3a_test::StreamMode::Mono, kModel, 2);
    std::string file;
    for (const auto& f : s.frames) file.append(f.begin(), f.end());
    const std::string stream = scratch("in.av3a");
    std::ofstream(stream, std::ios::binary) << file;
    const ToolRun d = run({"decode", "-p", kAv3a, "-d", "libav3adec", "--wav", stream, stream});
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_EQ(readFile(stream), file);
}

// Every coding mode of the AVS3 streams (written by av3a_make_stream, which
// the build makes with the tools) plays through the Audio Vivid and the
// spatial filter to a WAV file as long as
// the stream: second-order ambisonics (9 channels) among them. What the
// plug-ins print on standard output goes to the log: the tool's standard
// output stays empty.
TEST_F(AudioFilterTool, EveryAvs3ModePlaysThroughVividAndZel) {
    const char* const modes[] = {"Mono",     "StereoMs", "StereoMcr", "Surround51", "BedAndObjects",
                                 "Objects3", "Foa",      "Hoa2",      "Hoa3",       "Hoa3Directional"};
    constexpr int kStreamFrames = 4;
    for (const char* mode : modes) {
        const std::string stream = scratch("in.av3a");
        const std::string make = "'" + kMakeStream + "' '" + mode + "' " + std::to_string(kStreamFrames) + " '" +
                                 kModel + "' '" + stream + "' >/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        for (const auto& [filter, plugin] : {std::pair{"vivid", kVivid}, std::pair{"zel", kZel}}) {
            // The worker road once, for the ambisonics that failed there.
            for (bool inlineRun : {true, false}) {
                if (!inlineRun && std::string(mode) != "Hoa2") continue;
                SCOPED_TRACE(std::string(mode) + " " + filter + (inlineRun ? " inline" : ""));
                const std::string output = scratch("out.wav");
                std::vector<std::string> args = {"filter", "-p", kAv3a, "-p", plugin, "-f", filter, stream, output};
                if (inlineRun) args.insert(args.begin() + 1, "--inline");
                const ToolRun r = run(args, kTool, true);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err.find("Error parsing channel layout"), std::string::npos) << r.err;
                const Audio out = readWav(output);
                EXPECT_EQ(out.frames(), static_cast<size_t>(kStreamFrames) * 1024) << r.err;
            }
        }
    }
}

// Bed layouts FFmpeg has no usual layout for (5.1.4 and 7.1.2 have 10
// channels, 7.1.4 has 12) and 9 channels, as plain files through the Audio
// Vivid filter: rendered to stereo, every sample there.
TEST_F(AudioFilterTool, TenAndTwelveChannelBedsRenderThroughVivid) {
    for (int channels : {9, 10, 12}) {
        SCOPED_TRACE(channels);
        Audio in;
        in.channels = channels, in.rate = 48000;
        in.samples.assign(4800 * static_cast<size_t>(channels), 0.0);
        addNoise(&in, 0, in.frames(), 0.2, 7);
        const std::string input = scratch("in.wav"), output = scratch("out.wav");
        writeWav(input, in);
        const ToolRun r = run({"filter", "--inline", "-p", kVivid, "-f", "vivid", input, output});
        ASSERT_EQ(r.status, 0) << r.err;
        const Audio out = readWav(output);
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.frames(), in.frames());
        EXPECT_GT(energy(out, 0, out.frames()), 0.0);
    }
}

}  // namespace
