// The WAV rewrite of decoded AVS3 samples: the samples are read back whole
// and must fit the header's 32-bit sizes; a file that cannot be read back
// is a failure, never an empty WAV.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd_decode_av3a.h"

namespace {

std::string tempPath(const char* stem) {
    return ::testing::TempDir() + "/" + stem + "_" + std::to_string(getpid());
}

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(MakeWav, WrapsTheSamplesInACanonicalHeader) {
    const std::string path = tempPath("wav_samples");
    const std::vector<uint8_t> samples = {1, 2, 3, 4, 5, 6, 7, 8};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), 8);
    std::string error;
    ASSERT_TRUE(orvia_host::makeWav(path, 2, 48000, &error)) << error;
    const std::vector<uint8_t> b = readAll(path);
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 44u);
    EXPECT_EQ(u32(b, 24), 48000u);
    EXPECT_EQ(u32(b, 28), 48000u * 4);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), 8u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.end()), samples);
    std::remove(path.c_str());
}

TEST(MakeWav, AFileThatCannotBeReadBackIsAFailure) {
    const std::string path = tempPath("wav_missing");
    std::remove(path.c_str());
    std::string error;
    EXPECT_FALSE(orvia_host::makeWav(path, 2, 48000, &error));
    EXPECT_NE(error.find("cannot read back " + path), std::string::npos) << error;
    // No empty WAV file was made in its place.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(MakeWav, SamplesBeyondWhatAHeaderDescribesAreAFailure) {
    // 4 GiB - 35 bytes: one more than 32-bit RIFF size (data + 36) holds. The
    // file is sparse, and is refused before it is read.
    const std::string path = tempPath("wav_large");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const off_t length = off_t(0xFFFFFFFFll - 35);
    ASSERT_EQ(ftruncate(fileno(f), length), 0);
    std::fclose(f);
    std::string error;
    EXPECT_FALSE(orvia_host::makeWav(path, 2, 48000, &error));
    EXPECT_NE(error.find("more than a WAV file can describe"), std::string::npos) << error;
    FILE* g = std::fopen(path.c_str(), "rb");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(fseeko(g, 0, SEEK_END), 0);
    EXPECT_EQ(ftello(g), length);
    std::fclose(g);
    std::remove(path.c_str());
}

}  // namespace
