// orvia-host filter -f vivid on a multichannel file: a 5.1 WAV whose centre
// channel alone carries sound comes out as binaural stereo in front of the
// listener, and a head turned by --yaw moves it to the side the turn gives,
// by the same amount either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kVividPlugin = orvia_test::buildPath(VIVID_PLUGIN);

namespace fs = std::filesystem;

void put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

void writeWav(const fs::path& path, int channels, const std::vector<int16_t>& samples) {
    std::ofstream f(path, std::ios::binary);
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    f.write("RIFF", 4), put32(f, 36 + bytes), f.write("WAVEfmt ", 8), put32(f, 16), put16(f, 1);
    put16(f, channels), put32(f, 48000), put32(f, 48000 * channels * 2), put16(f, channels * 2), put16(f, 16);
    f.write("data", 4), put32(f, bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), bytes);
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

double leftOverRightDb(const std::vector<float>& s) {
    double l = 0, r = 0;
    for (size_t i = 0; i + 1 < s.size(); i += 2) l += double(s[i]) * s[i], r += double(s[i + 1]) * s[i + 1];
    return 10 * std::log10(l / r);
}

TEST(VividTool, HeadOrientationTurnsTheScene) {
    const fs::path dir = fs::temp_directory_path() / ("vivid_tool_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const int frames = 5000;  // not a whole number of blocks
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 6, 0);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> u(-8000, 8000);
    for (int i = 0; i < frames; ++i) pcm[static_cast<size_t>(i) * 6 + 2] = static_cast<int16_t>(u(rng));
    writeWav(dir / "centre.wav", 6, pcm);
    double db[3] = {0, 0, 0};
    const char* yaws[3] = {"0", "90", "-90"};
    for (int k = 0; k < 3; ++k) {
        const fs::path out = dir / (std::string("out") + yaws[k] + ".wav");
        const std::string cmd = std::string("'") + kTool + "' filter -p '" + kVividPlugin +
                                "' -f vivid --yaw " + yaws[k] + " '" + (dir / "centre.wav").string() + "' '" +
                                out.string() + "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::vector<float> s = readFloatWav(out);
        ASSERT_EQ(s.size(), 2u * frames);  // the input's length (the last block's padding cut off)
        for (float v : s) ASSERT_TRUE(std::isfinite(v));
        db[k] = leftOverRightDb(s);
    }
    EXPECT_LT(std::fabs(db[0]), 0.5);  // in front: both ears alike
    EXPECT_GT(db[1], 6.0);             // head turned right: the source on the left
    EXPECT_NEAR(db[2], -db[1], 0.5);   // and mirrored
    fs::remove_all(dir);
}

// A quad file (WAVE_FORMAT_EXTENSIBLE, channel mask FL FR BL BR) with one
// channel sounding at a time: each comes out on its own side. The filter
// converts to the usual layout of four channels (4.0: FL FR FC BC), which
// must not move the back pair between channels on the way.
TEST(VividTool, QuadChannelsComeOutOnTheirOwnSide) {
    const std::string dir = orvia_test::makeTempDir("vivid_quad");
    struct Case {
        int channel;
        int side;  // +1 left, -1 right
    } cases[] = {{2, 1}, {3, -1}};  // the back pair, which 4.0 lacks
    for (const Case& c : cases) {
        const int frames = 4096;
        std::vector<int16_t> pcm(static_cast<size_t>(frames) * 4, 0);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> u(-8000, 8000);
        for (int i = 0; i < frames; ++i) pcm[static_cast<size_t>(i) * 4 + c.channel] = static_cast<int16_t>(u(rng));
        const fs::path in = fs::path(dir) / "quad.wav", out = fs::path(dir) / "out.wav";
        {
            std::ofstream f(in, std::ios::binary);
            const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
            f.write("RIFF", 4), put32(f, 60 + bytes), f.write("WAVEfmt ", 8), put32(f, 40), put16(f, 0xFFFE);
            put16(f, 4), put32(f, 48000), put32(f, 48000 * 4 * 2), put16(f, 8), put16(f, 16);
            put16(f, 22), put16(f, 16), put32(f, 0x33);  // cbSize, valid bits, FL FR BL BR
            // KSDATAFORMAT_SUBTYPE_PCM
            const unsigned char guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            f.write(reinterpret_cast<const char*>(guid), 16);
            f.write("data", 4), put32(f, bytes);
            f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
        }
        const std::string cmd = std::string("'") + kTool + "' filter -p '" + kVividPlugin + "' -f vivid '" +
                                in.string() + "' '" + out.string() + "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::vector<float> s = readFloatWav(out);
        ASSERT_EQ(s.size(), 2u * 4 * 1024);
        const double db = leftOverRightDb(s);
        EXPECT_GT(db * c.side, 3.0) << "channel " << c.channel << ": " << db << " dB left over right";
    }
    fs::remove_all(dir);
}

}  // namespace
