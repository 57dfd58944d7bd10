// "orvia-host play": the player's roads through the real plug-ins on small
// inputs. Video: the smallest 8-bit conformance stream through the VVC
// decoder and the SR filter into a Y4M file (frame count and size against the
// stream's info), bad input refused before anything is lost, a stream cut
// short leaving valid frames; audio: a committed Audio Vivid stream with
// objects through the AVS3 decoder and the Vivid filter into a WAV file as
// long as the stream. With the known-weights networks (exact output) the
// road's SR picture is the one "orvia-host sr" gives for the same decoded
// picture.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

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
        std::string cmd = "env " + quote(kNoDevice) + " " + quote(kTool) + " play";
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

// A stream cut in the middle of a picture: the road says where decoding
// stopped, and what it wrote before holds whole frames.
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
    const ToolRun r = run({"-p", kVvc, "-p", kSr, path("cut.bit"), path("out.y4m")});
    const Y4m y = readY4m(path("out.y4m"));
    EXPECT_TRUE(y.whole) << r.err;
    EXPECT_GE(y.frames, 1) << r.err;
    EXPECT_LT(y.frames, streamInfo(kStream).pictures) << r.err;
    if (r.exitCode != 0) {
        EXPECT_TRUE(contains(r.err, "decoding stopped at access unit")) << r.err;
        EXPECT_TRUE(contains(r.err, "frames in " + path("out.y4m") + " are valid")) << r.err;
    }

    // Cut inside the first picture: no frame, and no empty file left behind.
    const std::vector<uint8_t> first(whole.begin(), whole.begin() + static_cast<long>(units[0].size / 2));
    {
        std::ofstream out(path("first.bit"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size()));
    }
    const ToolRun none = run({"-p", kVvc, "-p", kSr, path("first.bit"), path("none.y4m")});
    EXPECT_EQ(none.exitCode, 6) << none.err;
    EXPECT_TRUE(contains(none.err, "no frame decoded from " + path("first.bit"))) << none.err;
    EXPECT_NE(access(path("none.y4m").c_str(), F_OK), 0);
}

// The audio road: the Vivid filter renders the stream's objects to two ears,
// as long as the stream (1024 samples a frame).
TEST_F(Play, TheAudioRoadWritesAWavAsLongAsTheStream) {
    const ToolRun r = run({"-p", kAv3a, "-p", kVivid, "-d", "libav3adec", "-f", "vivid", kAudioStream,
                           path("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> wav = orvia_test::readFileBytes(path("out.wav"));
    ASSERT_GT(wav.size(), 44u);
    auto u16 = [&](size_t at) { return static_cast<unsigned>(wav[at] | wav[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Find the data chunk after the format chunk.
    size_t at = 12, dataBytes = 0;
    unsigned channels = 0, bits = 0;
    while (at + 8 <= wav.size()) {
        const std::string id(reinterpret_cast<const char*>(&wav[at]), 4);
        const size_t size = u32(at + 4);
        if (id == "fmt ") channels = u16(at + 10), bits = u16(at + 22);
        if (id == "data") {
            dataBytes = size;
            break;
        }
        at += 8 + size + (size & 1);
    }
    ASSERT_EQ(channels, 2u);
    ASSERT_GT(bits, 0u);
    EXPECT_EQ(dataBytes / (channels * bits / 8), static_cast<size_t>(AV3A_OBJECTS_FRAMES) * 1024);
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
