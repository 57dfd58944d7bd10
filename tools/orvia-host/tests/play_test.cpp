// "orvia-host play": the player's roads through the real plug-ins on small
// inputs. Video: the smallest 8-bit conformance stream through the VVC
// decoder and each SR filter into a Y4M file (frame count and size against
// the stream's info), bad input refused before anything is lost, a stream cut
// short leaving valid frames and saying where decoding failed; audio: a
// committed Audio Vivid stream with objects through the AVS3 decoder and the
// Vivid filter, and a PCM file through the spatial and the enhancement
// filters, into WAV files as long as their inputs; the decoder's metadata
// records travel with every AVS3 frame into the filter; an AVS3 stream cut
// short leaves a finished WAV file of the frames before the cut. With the
// known-weights networks (exact output) the road's SR picture is the one
// "orvia-host sr" gives for the same decoded picture.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <orvia_testcard/png_writer.h>
#include <orvia_testcard/rgba_image.h>

#include "annexb.h"
#include "commands.h"
#include "orvia_test/files.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"
#include "picture_reader.h"


namespace {

const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kVvc = orvia_test::buildPath(VVC_PLUGIN);
const std::string kSr = orvia_test::buildPath(SR_FILTER_PLUGIN);
const std::string kAv3a = orvia_test::buildPath(AV3A_PLUGIN);
const std::string kVivid = orvia_test::buildPath(VIVID_PLUGIN);
#ifdef NORMAL_SR_FILTER_PLUGIN
const std::string kNormalSr = orvia_test::buildPath(NORMAL_SR_FILTER_PLUGIN);
#endif
#ifdef ZEL_PLUGIN
const std::string kZel = orvia_test::buildPath(ZEL_PLUGIN);
#endif
#ifdef ENHANCE_PLUGIN
const std::string kEnhance = orvia_test::buildPath(ENHANCE_PLUGIN);
#endif
const std::string kStreams = orvia_test::sourcePath(VVC_TESTDATA_DIR);
const std::string kAudioStream = orvia_test::sourcePath(AV3A_OBJECTS_STREAM);
// An engine without a device here passes every frame through: cheap, and the
// host then scales every frame itself.
const std::string kNoDevice =
    "ORVIA_PROC_CPUINFO=" + orvia_test::sourcePath("sr_engine/detect/tests/fixtures/cpuinfo_arm_no_fp16");

// The smallest 8-bit stream below 1280x720.
constexpr const char* kStream = "CodingToolsSets_B_Tencent_2.bit";

struct ToolRun {
    int exitCode;
    std::string out, err;
};

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Play : public ::testing::Test {
protected:
    void SetUp() override { dir_ = orvia_test::makeTempDir("orvia_play_"); ASSERT_FALSE(dir_.empty()); }
    void TearDown() override { std::system(("rm -rf " + quote(dir_)).c_str()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    ToolRun run(const std::vector<std::string>& args) const {
        std::vector<std::string> play{"play"};
        play.insert(play.end(), args.begin(), args.end());
        return tool(play);
    }
    ToolRun tool(const std::vector<std::string>& args) const {
        std::string cmd = "env " + quote(kNoDevice) + " " + quote(kTool);
        for (const std::string& a : args) cmd += " " + quote(a);
        cmd += " >" + quote(path("stdout")) + " 2>" + quote(path("stderr"));
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, orvia_test::readFileText(path("stdout")),
                orvia_test::readFileText(path("stderr"))};
    }

    std::string dir_;
};

// The stream's line of info.txt: width, height, bit depth, pictures.
struct StreamInfo {
    int width = 0, height = 0, depth = 0, pictures = 0;
};

StreamInfo streamInfo(const std::string& name) {
    std::ifstream in(kStreams + "/info.txt");
    std::string line;
    StreamInfo info;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stream;
        if (fields >> stream && stream == name) fields >> info.width >> info.height >> info.depth >> info.pictures;
    }
    return info;
}

// A Y4M file: its header's size and whole frames; false when a frame is cut.
struct Y4m {
    int width = 0, height = 0;
    int frames = 0;
    bool whole = false;
};

Y4m readY4m(const std::string& file) {
    const std::string bytes = orvia_test::readFileText(file);
    Y4m y;
    const size_t eol = bytes.find('\n');
    if (bytes.compare(0, 10, "YUV4MPEG2 ") != 0 || eol == std::string::npos) return y;
    std::istringstream header(bytes.substr(10, eol - 10));
    std::string field;
    while (header >> field) {
        if (field[0] == 'W') y.width = std::atoi(field.c_str() + 1);
        if (field[0] == 'H') y.height = std::atoi(field.c_str() + 1);
    }
    const size_t frameBytes = static_cast<size_t>(y.width) * y.height +
                              2 * static_cast<size_t>((y.width + 1) / 2) * ((y.height + 1) / 2);
    size_t at = eol + 1;
    while (at < bytes.size()) {
        if (bytes.compare(at, 6, "FRAME\n") != 0 || bytes.size() - at - 6 < frameBytes) return y;
        at += 6 + frameBytes;
        ++y.frames;
    }
    y.whole = true;
    return y;
}

// A WAV file as its chunks give it, read here rather than by the writer's
// library: whole when the RIFF size covers the file and the data chunk runs
// to its end.
struct Wav {
    bool riffCoversFile = false;
    bool dataToEnd = false;
    unsigned channels = 0, bits = 0;
    size_t samples = 0;         // per channel, from the data chunk's size
    long long factSamples = -1;  // the fact chunk's count, where there is one
};

Wav readWav(const std::string& file) {
    const std::vector<uint8_t> b = orvia_test::readFileBytes(file);
    Wav w;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return w;
    auto u16 = [&](size_t at) { return static_cast<unsigned>(b[at] | b[at + 1] << 8); };
    auto u32 = [&](size_t at) { return static_cast<size_t>(u16(at)) | static_cast<size_t>(u16(at + 2)) << 16; };
    w.riffCoversFile = u32(4) == b.size() - 8;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id(reinterpret_cast<const char*>(&b[at]), 4);
        const size_t size = u32(at + 4);
        if (id == "fmt " && at + 24 <= b.size()) w.channels = u16(at + 10), w.bits = u16(at + 22);
        if (id == "fact" && at + 12 <= b.size()) w.factSamples = static_cast<long long>(u32(at + 8));
        if (id == "data") {
            w.dataToEnd = at + 8 + size == b.size();
            if (w.channels > 0 && w.bits >= 8) w.samples = size / (w.channels * (w.bits / 8));
            break;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

// A 16-bit stereo WAV file of noise, `samples` long at 48 kHz.
void writePcmWav(const std::string& file, size_t samples) {
    std::string data;
    uint32_t seed = 12345;
    for (size_t i = 0; i < 2 * samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const auto v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) / 4 - 8192);
        data.push_back(static_cast<char>(v & 0xff));
        data.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    auto put = [](std::string* s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string f = "RIFF";
    put(&f, static_cast<uint32_t>(36 + data.size()), 4);
    f += "WAVEfmt ";
    put(&f, 16, 4), put(&f, 1, 2), put(&f, 2, 2), put(&f, 48000, 4), put(&f, 48000 * 4, 4), put(&f, 4, 2);
    put(&f, 16, 2);
    f += "data";
    put(&f, static_cast<uint32_t>(data.size()), 4);
    std::ofstream(file, std::ios::binary) << f << data;
}

TEST_F(Play, TheVideoRoadWritesEveryFrameAtTwiceTheStreamsSize) {
    const StreamInfo info = streamInfo(kStream);
    ASSERT_GT(info.pictures, 0);
    const ToolRun r = run({"-p", kVvc, "-p", kSr, "-d", "vvc", "-f", "sr", "-t", "2", "--png", "3",
                           path("ba.png"), kStreams + "/" + kStream, path("out.y4m")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Y4m y = readY4m(path("out.y4m"));
    EXPECT_TRUE(y.whole);
    EXPECT_EQ(y.frames, info.pictures);
    EXPECT_EQ(y.width, 2 * info.width);
    EXPECT_EQ(y.height, 2 * info.height);
    const std::string n = std::to_string(info.pictures);
    EXPECT_TRUE(contains(r.out, "0 of " + n + " frames upscaled by the filter, " + n + " passed through it")) << r.out;
    EXPECT_TRUE(contains(r.err, "is given 25 frames per second on a standing host clock")) << r.err;
    EXPECT_TRUE(contains(r.out, "frames/s")) << r.out;
    orvia_testcard::RgbaImage ba;
    std::string error;
    ASSERT_TRUE(orvia_host::readPicture(path("ba.png"), &ba, &error)) << error;
    EXPECT_EQ(ba.width, 3 * 2 * info.width);
    EXPECT_EQ(ba.height, 2 * info.height);
}

// Nothing is decoded when the output cannot be kept, and every refusal says
// what to do.
TEST_F(Play, BadInputIsRefusedWithAClearMessage) {
    const std::string stream = kStreams + "/" + kStream;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"missing stream", {"-p", kVvc, "-p", kSr, path("none.bit"), path("o.y4m")}, 4, "cannot open"},
        {"not a stream", {"-p", kVvc, "-p", kSr, kAudioStream, path("o.y4m")}, 4, "holds no Annex B start code"},
        {"unknown filter", {"-p", kVvc, "-p", kSr, "-f", "bogus", stream, path("o.y4m")}, 3,
         "unknown video filter 'bogus' (registered: srVideoFilter)"},
        {"audio filter on video", {"-p", kVvc, "-p", kVivid, "-f", "vivid", stream, path("o.y4m")}, 5,
         "filter 'vivid' takes audio frames (PCM samples), not the video frames of decoder vvc"},
        {"no output folder", {"-p", kVvc, "-p", kSr, stream, path("nowhere/o.y4m")}, 7,
         "the folder " },
        {"no picture folder", {"-p", kVvc, "-p", kSr, "--png", "0", path("nowhere/b.png"), stream, path("o.y4m")}, 7,
         "does not exist"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
        EXPECT_NE(access(path("o.y4m").c_str(), F_OK), 0) << c.name << ": an output was left";
    }
}

// A stream cut in the middle of a picture: the decoder still outputs the
// picture whose slice data ran out (concealed where it could not be parsed),
// as it outputs every damaged picture, so the road writes every access unit
// the file holds, in whole frames, and finishes normally.
TEST_F(Play, AStreamCutShortLeavesTheFramesWrittenValid) {
    const std::vector<uint8_t> whole = orvia_test::readFileBytes(kStreams + "/" + kStream);
    const std::vector<orvia_host::ByteRange> units = orvia_host::splitAccessUnits(whole.data(), whole.size());
    ASSERT_GE(units.size(), 4u);
    // Cut in the middle of an access unit three before the end.
    const orvia_host::ByteRange& cut = units[units.size() - 3];
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut.offset + cut.size / 2));
    {
        std::ofstream out(path("cut.bit"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size()));
    }
    const int unitsInFile = static_cast<int>(units.size()) - 2;
    for (const char* threads : {"0", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const ToolRun r = run({"-p", kVvc, "-p", kSr, "-t", threads, path("cut.bit"), path("out.y4m")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Y4m y = readY4m(path("out.y4m"));
        EXPECT_TRUE(y.whole) << r.err;
        EXPECT_EQ(y.frames, unitsInFile) << r.err;
        EXPECT_LT(y.frames, streamInfo(kStream).pictures) << r.err;
        std::remove(path("out.y4m").c_str());
    }

    // Cut inside the first picture: that picture too comes out, one whole
    // frame.
    const std::vector<uint8_t> first(whole.begin(), whole.begin() + static_cast<long>(units[0].size / 2));
    {
        std::ofstream out(path("first.bit"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size()));
    }
    const ToolRun one = run({"-p", kVvc, "-p", kSr, path("first.bit"), path("one.y4m")});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    const Y4m y = readY4m(path("one.y4m"));
    EXPECT_TRUE(y.whole) << one.err;
    EXPECT_EQ(y.frames, 1) << one.err;
}

// --seek N: the road plays up to frame N, flushes the decoder as the player
// does on a seek and restarts at the first random-access point at or after
// frame N. The file is then what a decoder started there writes: for
// RAP_B_HHI_1 its second CRA picture (frame 32) alone, its RASL pictures
// dropped as at a stream's start; for RAP_C_HHI_1 everything from its second
// IDR picture (frame 17) on.
TEST_F(Play, SeekRestartsAtTheNextRandomAccessPoint) {
    struct Case {
        const char* stream;
        const char* seek;
        const char* threads;
        size_t randomAccessFrame;
    };
    for (const Case& c : {Case{"RAP_B_HHI_1.bit", "20", "1", 32}, Case{"RAP_C_HHI_1.bit", "5", "8", 17}}) {
        SCOPED_TRACE(c.stream);
        const std::string stream = kStreams + "/" + c.stream;
        const std::vector<uint8_t> whole = orvia_test::readFileBytes(stream);
        const std::vector<orvia_host::ByteRange> units = orvia_host::splitAccessUnits(whole.data(), whole.size());
        ASSERT_GT(units.size(), c.randomAccessFrame);
        {
            const size_t from = units[c.randomAccessFrame].offset;
            std::ofstream out(path("tail.bit"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(whole.data() + from), static_cast<std::streamsize>(whole.size() - from));
        }
        const ToolRun fresh = run({"-p", kVvc, "-p", kSr, "-t", c.threads, path("tail.bit"), path("fresh.y4m")});
        ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
        const ToolRun seek = run({"-p", kVvc, "-p", kSr, "-t", c.threads, "--seek", c.seek, stream, path("seek.y4m")});
        ASSERT_EQ(seek.exitCode, 0) << seek.err;
        EXPECT_TRUE(contains(seek.err, "seek to frame " + std::string(c.seek) +
                                           ": the decoder was flushed; playing from the random-access point at "
                                           "frame " + std::to_string(c.randomAccessFrame)))
            << seek.err;
        const Y4m y = readY4m(path("seek.y4m"));
        EXPECT_TRUE(y.whole);
        EXPECT_GT(y.frames, 0);
        EXPECT_TRUE(orvia_test::readFileBytes(path("seek.y4m")) == orvia_test::readFileBytes(path("fresh.y4m")))
            << y.frames << " frames after the seek, " << readY4m(path("fresh.y4m")).frames << " from a fresh decoder";
    }
    const ToolRun none = run({"-p", kVvc, "-p", kSr, "--seek", "40", kStreams + "/RAP_B_HHI_1.bit", path("o.y4m")});
    EXPECT_EQ(none.exitCode, 5) << none.err;
    EXPECT_TRUE(contains(none.err, "has no random-access point (IDR or CRA picture) at or after frame 40")) << none.err;
}

// Each road on a small input: a video road writes every picture of the
// stream at twice its size, an audio road a WAV file as long as its input
// (1024 samples an AVS3 frame; a PCM file's own length), rendered to two
// ears. normal_sr's trained networks leave no exact picture to compare.
TEST_F(Play, EveryRoadWritesWhatItsInputHolds) {
    constexpr size_t kPcmSamples = 48000 / 4 + 333;  // not a whole number of any filter's blocks
    writePcmWav(path("in.wav"), kPcmSamples);
    const std::string stream = kStreams + "/" + kStream;
    const StreamInfo info = streamInfo(kStream);
    ASSERT_GT(info.pictures, 0);
    struct Road {
        const char* name;
        std::vector<std::string> args;  // before <input> <output>
        std::string input;
        size_t samples;  // audio: the input's length per channel; 0 for a video road
    };
    const std::vector<Road> roads = {
#ifdef NORMAL_SR_FILTER_PLUGIN
        {"vvc normal_sr", {"-p", kVvc, "-p", kNormalSr, "-d", "vvc", "-f", "normal_sr", "-t", "2"}, stream, 0},
#endif
        {"avs3 vivid", {"-p", kAv3a, "-p", kVivid, "-d", "libav3adec", "-f", "vivid"}, kAudioStream,
         static_cast<size_t>(AV3A_OBJECTS_FRAMES) * 1024},
#ifdef ZEL_PLUGIN
        {"pcm zel", {"-p", kZel, "-f", "zel"}, path("in.wav"), kPcmSamples},
#endif
#ifdef ENHANCE_PLUGIN
        {"pcm audioEnhance", {"-p", kEnhance, "-f", "audioEnhance", "--effect", "surround"}, path("in.wav"),
         kPcmSamples},
#endif
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string out = path(road.samples ? "out.wav" : "out.y4m");
        std::vector<std::string> args = road.args;
        args.push_back(road.input);
        args.push_back(out);
        const ToolRun r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (road.samples == 0) {
            const Y4m y = readY4m(out);
            EXPECT_TRUE(y.whole);
            EXPECT_EQ(y.frames, info.pictures);
            EXPECT_EQ(y.width, 2 * info.width);
            EXPECT_EQ(y.height, 2 * info.height);
        } else {
            const Wav w = readWav(out);
            EXPECT_TRUE(w.riffCoversFile);
            EXPECT_TRUE(w.dataToEnd);
            EXPECT_EQ(w.channels, 2u);
            EXPECT_GT(w.bits, 0u);
            EXPECT_EQ(w.samples, road.samples);
        }
        std::remove(out.c_str());
    }
}

// The AVS3 decoder's metadata record travels with every frame into the
// Vivid filter: the road says how many frames carried one, as many as the
// decode command prints for the stream, and the filter renders with them (a
// head turned by 90 degrees turns only the records, and changes the sound).
TEST_F(Play, TheAvs3MetadataTravelsWithEveryFrameIntoTheFilter) {
    const ToolRun decoded =
        tool({"decode", "-p", kAv3a, "-d", "libav3adec", "--metadata", kAudioStream, path("decoded.pcm")});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    int records = 0;
    std::istringstream lines(decoded.out);
    for (std::string line; std::getline(lines, line);)
        records += line.rfind("frame ", 0) == 0 && contains(line, ": static metadata ");
    ASSERT_EQ(records, AV3A_OBJECTS_FRAMES) << decoded.out;

    std::vector<std::vector<uint8_t>> outputs;
    for (const char* yaw : {"0", "90"}) {
        SCOPED_TRACE(std::string("yaw ") + yaw);
        const std::string out = path(std::string("yaw") + yaw + ".wav");
        const ToolRun r = run({"-p", kAv3a, "-p", kVivid, "-d", "libav3adec", "-f", "vivid", "--yaw", yaw,
                               kAudioStream, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(contains(r.err, std::to_string(records) + " of " + std::to_string(AV3A_OBJECTS_FRAMES) +
                                        " AVS3 frames went to the filter with the decoder's metadata record"))
            << r.err;
        EXPECT_EQ(readWav(out).samples, static_cast<size_t>(AV3A_OBJECTS_FRAMES) * 1024);
        outputs.push_back(orvia_test::readFileBytes(out));
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    EXPECT_NE(outputs[0], outputs[1]) << "the turned scene sounds the same: the records did not reach the renderer";
}

// An AVS3 stream cut inside a frame: the frames before the cut go through the
// filter into a finished WAV file (its sizes written), and the road says
// where decoding stopped, with the video road's exit code for a stream cut
// short. The fixture's frames are all of one size, so where the cut falls is
// known without the decoder.
TEST_F(Play, AnAvs3StreamCutShortLeavesAFinishedWav) {
    const std::vector<uint8_t> whole = orvia_test::readFileBytes(kAudioStream);
    ASSERT_EQ(whole.size() % AV3A_OBJECTS_FRAMES, 0u);
    const size_t frameBytes = whole.size() / AV3A_OBJECTS_FRAMES;
    const size_t before = 5;
    {
        std::ofstream out(path("cut.av3a"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(whole.data()),
                  static_cast<std::streamsize>(before * frameBytes + frameBytes / 2));
    }
    const ToolRun r = run({"-p", kAv3a, "-p", kVivid, "-d", "libav3adec", "-f", "vivid", path("cut.av3a"),
                           path("cut.wav")});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    const std::string samples = std::to_string(before * 1024);
    EXPECT_TRUE(contains(r.err, "decoding stopped at AVS3 frame " + std::to_string(before) + " (sample " + samples +
                                    "): the file ends " + std::to_string(frameBytes / 2) + " bytes into it"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "the " + samples + " samples per channel in " + path("cut.wav") + " are valid"))
        << r.err;
    const Wav w = readWav(path("cut.wav"));
    EXPECT_TRUE(w.riffCoversFile);
    EXPECT_TRUE(w.dataToEnd);
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(w.samples, before * 1024);
    if (w.factSamples >= 0) {
        EXPECT_EQ(w.factSamples, static_cast<long long>(before * 1024));
    }
}

#ifdef KNOWN_WEIGHTS_CONTAINER
// With the known-weights networks (2x bilinear, exact) on a MediaTek phone's
// NNAPI accelerator, the third panel of the road's picture is what "sr" makes
// of the decoded picture (the first panel, halved back).
TEST(PlayKnownWeights, TheRoadsSrPictureIsWhatSrGivesForTheDecodedPicture) {
    const std::string dir = orvia_test::makeTempDir("orvia_play_kw_");
    ASSERT_FALSE(dir.empty());
    setenv("ORVIA_PROC_CPUINFO",
           orvia_test::sourcePath("sr_engine/nnapi_backend/tests/fixtures/cpuinfo_mediatek").c_str(), 1);
    setenv("ANDROID_PROP_RO_BUILD_VERSION_SDK", "30", 1);
    setenv("ORVIA_NNAPI_DEVICES", "mtk-mdla|types=f32,f16,q8|pc=1", 1);
    void* vvc = dlopen(kVvc.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* sr = dlopen(kSr.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vvc, nullptr) << dlerror();
    ASSERT_NE(sr, nullptr) << dlerror();
    auto registerModel = reinterpret_cast<void (*)(const void*, size_t)>(dlsym(sr, "_qiv_register_model_"));
    ASSERT_NE(registerModel, nullptr) << dlerror();
    // The engine reads the registered image for as long as it runs.
    static const std::vector<uint8_t> image = orvia_test::readFileBytes(orvia_test::buildPath(KNOWN_WEIGHTS_CONTAINER));
    ASSERT_FALSE(image.empty());
    registerModel(image.data(), image.size());

    const std::string ba = dir + "/ba.png", y4m = dir + "/out.y4m";
    const std::string stream = kStreams + "/" + kStream;
    std::vector<std::string> playArgs{"play", "--frames", "1", "--png", "0", ba, "--warm-up", "600", stream, y4m};
    std::vector<char*> argv;
    for (std::string& a : playArgs) argv.push_back(&a[0]);
    ASSERT_EQ(orvia_host::play_command(static_cast<int>(argv.size()), argv.data()), 0);

    orvia_testcard::RgbaImage panels;
    std::string error;
    ASSERT_TRUE(orvia_host::readPicture(ba, &panels, &error)) << error;
    const int w = panels.width / 3, h = panels.height;
    orvia_testcard::RgbaImage decoded;
    decoded.width = w / 2;
    decoded.height = h / 2;
    decoded.rgba.resize(static_cast<size_t>(w / 2) * (h / 2) * 4);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) std::memcpy(decoded.pixel(x, y), panels.pixel(2 * x, 2 * y), 4);
    ASSERT_TRUE(orvia_testcard::writePng(dir + "/decoded.png", decoded, &error)) << error;

    std::vector<std::string> srArgs{"sr", "--warm-up", "600", dir + "/decoded.png", "-o", dir + "/sr.png"};
    argv.clear();
    for (std::string& a : srArgs) argv.push_back(&a[0]);
    ASSERT_EQ(orvia_host::sr_command(static_cast<int>(argv.size()), argv.data()), 0);
    orvia_testcard::RgbaImage upscaled;
    ASSERT_TRUE(orvia_host::readPicture(dir + "/sr.png", &upscaled, &error)) << error;
    ASSERT_EQ(upscaled.width, w);
    ASSERT_EQ(upscaled.height, h);
    int differ = 0;
    for (int y = 0; y < h; ++y)
        differ += std::memcmp(upscaled.pixel(0, y), panels.pixel(2 * w, y), static_cast<size_t>(w) * 4) != 0;
    EXPECT_EQ(differ, 0) << "rows of the road's SR panel that differ from sr's picture";
    // And it is a real upscaling, not the bicubic panel standing in.
    int same = 0;
    for (int y = 0; y < h; ++y)
        same += std::memcmp(panels.pixel(w, y), panels.pixel(2 * w, y), static_cast<size_t>(w) * 4) == 0;
    EXPECT_LT(same, h);
    std::system(("rm -rf " + quote(dir)).c_str());
}
#endif

}  // namespace
