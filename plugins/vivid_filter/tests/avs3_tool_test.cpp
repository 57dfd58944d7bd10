// orvia-host filter -f vivid on an AVS3 stream: the stream (three objects
// whose static metadata describes the scene and whose dynamic metadata
// places them, made by the AVS3 test encoder) is decoded by "libav3adec",
// each frame carrying the decoder's metadata record, rendered binaurally and
// turned by the head orientation. A scene the tool cannot turn (a bed of a
// standard layout) is refused when an angle is given, and renders without.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_stream.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kAv3aPlugin = orvia_test::buildPath(AV3A_PLUGIN);
const std::string kVividPlugin = orvia_test::buildPath(VIVID_PLUGIN);
const std::string kModel = orvia_test::sourcePath(AV3A_DEFAULT_MODEL);

namespace fs = std::filesystem;

constexpr int kFrames = 12;

void writeStream(const fs::path& path, av3a_test::StreamMode mode) {
    const av3a_test::TestStream s = av3a_test::BuildStream(mode, kModel, kFrames, true);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(kFrames));
    std::ofstream f(path, std::ios::binary);
    for (const auto& frame : s.frames) f.write(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// The samples of a float WAV (the tool's output), interleaved.
std::vector<float> readFloatWav(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = d.find("data", 12);
    if (at == std::string::npos || at + 8 > d.size()) return {};
    uint32_t bytes = 0;
    std::memcpy(&bytes, d.data() + at + 4, 4);
    bytes = static_cast<uint32_t>(std::min<size_t>(bytes, d.size() - at - 8));
    std::vector<float> s(bytes / 4);
    std::memcpy(s.data(), d.data() + at + 8, s.size() * 4);
    return s;
}

int runTool(const fs::path& in, const fs::path& out, const char* yaw, const fs::path& log) {
    const std::string cmd = std::string("'") + kTool + "' filter -p '" + kAv3aPlugin + "' -p '" +
                            kVividPlugin + "' -f vivid --yaw " + yaw + " '" + in.string() + "' '" + out.string() +
                            "' > /dev/null 2> '" + log.string() + "'";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(VividAvs3Tool, ObjectsStreamRendersAndTurnsWithTheHead) {
    const fs::path dir = fs::temp_directory_path() / ("vivid_avs3_tool_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    writeStream(dir / "objects.av3a", av3a_test::StreamMode::Objects3);
    // The encoder places its objects at azimuths of about -124, -54 and +17
    // degrees (positive to the left) with gains of 1.4, 2.4 and 3.3: the loud
    // one slightly left, the others right, about balanced. A head turned right
    // by 90 degrees moves them to -34, +36 and +107 degrees: the two louder
    // ones to the left. Turned left by 90 degrees: +146, -144 and -73, the
    // loudest to the right.
    const char* yaws[3] = {"0", "90", "-90"};
    double db[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const fs::path out = dir / (std::string("out") + yaws[k] + ".wav"), log = dir / "log.txt";
        ASSERT_EQ(runTool(dir / "objects.av3a", out, yaws[k], log), 0) << slurp(log);
        const std::vector<float> s = readFloatWav(out);
        ASSERT_EQ(s.size(), 2u * kFrames * 1024) << slurp(log);  // every frame, as stereo
        double l = 0, r = 0;
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            ASSERT_TRUE(std::isfinite(s[i]) && std::isfinite(s[i + 1]));
            l += double(s[i]) * s[i], r += double(s[i + 1]) * s[i + 1];
        }
        ASSERT_GT(l + r, 0.0);
        db[k] = 10 * std::log10(l / r);
    }
    EXPECT_LT(std::fabs(db[0]), 1.0);  // about balanced
    EXPECT_GT(db[1], db[0] + 1.0);     // turned right: the scene moves left
    EXPECT_LT(db[2], db[0] - 1.0);     // turned left: it moves right
    fs::remove_all(dir);
}

TEST(VividAvs3Tool, StandardLayoutBedIsNotTurned) {
    const fs::path dir = fs::temp_directory_path() / ("vivid_avs3_bed_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    writeStream(dir / "bed.av3a", av3a_test::StreamMode::BedAndObjects);
    const fs::path log = dir / "log.txt";
    EXPECT_NE(runTool(dir / "bed.av3a", dir / "turned.wav", "30", log), 0);
    EXPECT_NE(slurp(log).find("standard layout"), std::string::npos) << slurp(log);
    ASSERT_EQ(runTool(dir / "bed.av3a", dir / "out.wav", "0", log), 0) << slurp(log);
    EXPECT_EQ(readFloatWav(dir / "out.wav").size(), 2u * kFrames * 1024);
    fs::remove_all(dir);
}

// Streams of every channel-based and ambisonic mode describe their layout in
// static metadata, as real streams do, so each renders through the filter:
// every frame comes back as stereo, with sound in it. Stereo content passes
// through as it is (and mono, which the filter leaves alone, is not tried).
TEST(VividAvs3Tool, EveryLayoutModeRenders) {
    const fs::path dir = orvia_test::makeTempDir("vivid_avs3_modes");
    const av3a_test::StreamMode modes[] = {av3a_test::StreamMode::StereoMs, av3a_test::StreamMode::Surround51,
                                           av3a_test::StreamMode::Foa, av3a_test::StreamMode::Hoa3};
    for (av3a_test::StreamMode mode : modes) {
        SCOPED_TRACE(av3a_test::StreamModeName(mode));
        const fs::path in = dir / "in.av3a", out = dir / "out.wav", log = dir / "log.txt";
        writeStream(in, mode);
        ASSERT_EQ(runTool(in, out, "0", log), 0) << slurp(log);
        const std::vector<float> s = readFloatWav(out);
        ASSERT_EQ(s.size(), 2u * kFrames * 1024) << slurp(log);
        double l = 0, r = 0;
        for (size_t i = 0; i + 1 < s.size(); i += 2) l += double(s[i]) * s[i], r += double(s[i + 1]) * s[i + 1];
        EXPECT_GT(l, 0.0);
        EXPECT_GT(r, 0.0);
        EXPECT_EQ(slurp(log).find("no description of the scene"), std::string::npos) << slurp(log);
    }
    fs::remove_all(dir);
}

// A stream whose frames never describe the scene: the filter drops them all,
// and the tool says so once, with the reason.
TEST(VividAvs3Tool, DroppedFramesAreExplainedOnce) {
    const fs::path dir = orvia_test::makeTempDir("vivid_avs3_dropped");
    const av3a_test::TestStream s = av3a_test::BuildStream(av3a_test::StreamMode::Surround51, kModel, 4, false);
    ASSERT_EQ(s.frames.size(), 4u);
    {
        std::ofstream f(dir / "bare.av3a", std::ios::binary);
        for (const auto& frame : s.frames) f.write(reinterpret_cast<const char*>(frame.data()), frame.size());
    }
    const fs::path log = dir / "log.txt";
    EXPECT_NE(runTool(dir / "bare.av3a", dir / "out.wav", "0", log), 0);
    const std::string text = slurp(log);
    const std::string why = "no frame describes the scene: 4 of 4 AVS3 frames carried no description of the scene";
    const size_t at = text.find(why);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(why, at + 1), std::string::npos) << text;  // once
    fs::remove_all(dir);
}

}  // namespace
