// The debug toolkit's file slots, PCM and WAV files and conversions, on files
// in a fresh temporary folder; WAV headers are checked against the canonical
// 44-byte layout written out here byte by byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug_utils.h"

namespace {

class DebugFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dbg_ResetAll();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dbgfilesXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        dbg_ResetAll();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::vector<uint8_t> bytes(const std::string& p) {
        std::vector<uint8_t> out;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) return out;
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return out;
    }
    static void put(const std::string& p, const std::vector<uint8_t>& b) {
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!b.empty()) {
            ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        }
        std::fclose(f);
    }
    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

    std::string dir_;
};

void le(std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void tag(std::vector<uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }

// The canonical header of 16-bit PCM.
std::vector<uint8_t> header(int channels, int rate, uint32_t dataBytes, uint32_t fmtBytes = 16,
                            uint16_t format = 1, int bits = 16) {
    std::vector<uint8_t> h;
    tag(h, "RIFF");
    le(h, dataBytes + 36, 4);
    tag(h, "WAVE");
    tag(h, "fmt ");
    le(h, fmtBytes, 4);
    le(h, format, 2);
    le(h, channels, 2);
    le(h, rate, 4);
    le(h, rate * channels * bits / 8, 4);
    le(h, channels * bits / 8, 2);
    le(h, bits, 2);
    for (uint32_t i = 16; i < fmtBytes; ++i) h.push_back(0);
    tag(h, "data");
    le(h, dataBytes, 4);
    return h;
}

std::vector<uint8_t> samplesAsBytes(const std::vector<short>& s) {
    std::vector<uint8_t> b;
    for (short v : s) le(b, static_cast<uint16_t>(v), 2);
    return b;
}

TEST_F(DebugFiles, TwoHundredSlotsThenRefusal) {
    const short v = 7;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(dbg_WriteFile(&v, 2, 1, path("f" + std::to_string(i)).c_str()), 1u) << i;
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, path("extra").c_str()), 0u);
    EXPECT_FALSE(exists(path("extra")));
    // A path already in a slot still works, and a closed slot is free again.
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, path("f0").c_str()), 1u);
    dbg_CloseFile(path("f1").c_str());
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, path("extra").c_str()), 1u);
    dbg_CloseAll();
    EXPECT_EQ(bytes(path("f0")).size(), 4u);
    EXPECT_EQ(bytes(path("f5")).size(), 2u);
    // Over-long paths are refused rather than cut.
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, (dir_ + "/" + std::string(600, 'a')).c_str()), 0u);
}

TEST_F(DebugFiles, FinishWavOnAPathWithoutSlotDoesNothing) {
    dbg_FinishWav(2, 48000, path("never.wav").c_str());
    EXPECT_FALSE(exists(path("never.wav")));
}

TEST_F(DebugFiles, WavWrittenInPiecesThenOpenedAndRead) {
    const std::string p = path("out.wav");
    std::vector<short> a = {1, -2, 3, -4, 32767, -32768}, b = {5, 6};
    EXPECT_EQ(dbg_WriteWavData(a.data(), a.size(), p.c_str()), a.size());
    EXPECT_EQ(dbg_WriteWavData(b.data(), b.size(), p.c_str()), b.size());
    EXPECT_EQ(dbg_WriteWavConstant(9, 2, p.c_str()), 2u);
    dbg_FinishWav(2, 44100, p.c_str());
    std::vector<short> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), {9, 9});
    std::vector<uint8_t> want = header(2, 44100, 2 * all.size());
    std::vector<uint8_t> data = samplesAsBytes(all);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(bytes(p), want);

    int ch = 0, rate = 0, bits = 0;
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, p.c_str()), 20);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(bits, 16);
    std::vector<short> got(10, 0);
    EXPECT_EQ(dbg_ReadRemaining(got.data(), 2, 6, p.c_str()), 6u);
    EXPECT_EQ(dbg_ReadRemaining(got.data() + 6, 2, 6, p.c_str()), 0u);  // only 4 left
    EXPECT_EQ(dbg_ReadRemaining(got.data() + 6, 2, 4, p.c_str()), 4u);
    EXPECT_EQ(got, all);
}

struct HeaderCase {
    const char* what;
    int offset;       // byte changed in the canonical header (-1: none)
    uint8_t value;
    int expected;
};

class OpenWavCodes : public DebugFiles, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(OpenWavCodes, HeaderChecksInOrder) {
    const HeaderCase& c = GetParam();
    std::vector<uint8_t> file = header(1, 8000, 4);
    le(file, 0x00020001, 4);
    if (c.offset >= 0) file[c.offset] = c.value;
    put(path("h.wav"), file);
    int ch, rate, bits;
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("h.wav").c_str()), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenWavCodes,
    ::testing::Values(HeaderCase{"valid", -1, 0, 4}, HeaderCase{"block align", 32, 4, -2},
                      HeaderCase{"format 2", 20, 2, -3}, HeaderCase{"float format", 20, 3, 4},
                      HeaderCase{"R", 0, 'X', -4}, HeaderCase{"second F", 3, 'X', -7},
                      HeaderCase{"A of WAVE", 9, 'X', -9}, HeaderCase{"E of WAVE", 11, 'X', -11},
                      HeaderCase{"f of fmt", 12, 'X', -12}, HeaderCase{"space of fmt", 15, 'X', -15},
                      // "data" misspelt: skipped as a chunk of 4 bytes, after which
                      // the file ends.
                      HeaderCase{"data tag", 36, 'X', -20}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(DebugFiles, OpenWavSkipsExtensionsAndOneLargeChunkAndRefusesShortFiles) {
    // Format chunk of 18 bytes, then a LIST chunk larger than any scratch
    // buffer, then the samples.
    std::vector<uint8_t> file = header(1, 8000, 0, 18);
    file.resize(file.size() - 8);
    tag(file, "LIST");
    le(file, 50000, 4);
    file.resize(file.size() + 50000, 0xAB);
    tag(file, "data");
    le(file, 4, 4);
    le(file, 0x7FFF8000, 4);
    put(path("long.wav"), file);
    int ch, rate, bits;
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("long.wav").c_str()), 4);
    short s[2] = {};
    EXPECT_EQ(dbg_ReadRemaining(s, 2, 2, path("long.wav").c_str()), 2u);
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(s[1], 32767);

    // A chunk that claims more than the file holds ends in a failed read.
    std::vector<uint8_t> lying = header(1, 8000, 0);
    lying.resize(lying.size() - 8);
    tag(lying, "LIST");
    le(lying, 0x7FFFFFFF, 4);
    put(path("lying.wav"), lying);
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("lying.wav").c_str()), -20);

    // Only one chunk may stand between the format and the samples.
    std::vector<uint8_t> two = header(1, 8000, 0);
    two.resize(two.size() - 8);
    for (const char* t : {"LIST", "JUNK", "data"}) {
        tag(two, t);
        le(two, 2, 4);
        le(two, 0, 2);
    }
    put(path("two.wav"), two);
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("two.wav").c_str()), -16);

    put(path("short.wav"), std::vector<uint8_t>(20, 0));
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("short.wav").c_str()), -20);
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("missing.wav").c_str()), -20);
}

TEST_F(DebugFiles, PcmWritingDumpsAndConstantCopies) {
    const std::string p = path("c.pcm");
    EXPECT_EQ(dbg_WritePcm(nullptr, 2, 5000, p.c_str(), -3, 0), 2112u);
    EXPECT_EQ(dbg_WritePcm(nullptr, 4, 5, p.c_str(), -3, 0), 0u);
    dbg_CloseAll();
    std::vector<uint8_t> b = bytes(p);
    ASSERT_EQ(b.size(), 2 * 2112u);
    EXPECT_EQ(b[0], 0xFD);
    EXPECT_EQ(b[1], 0xFF);

    const short v[3] = {1, 2, 3};
    EXPECT_EQ(dbg_WritePcm(v, 2, 3, path("d_").c_str(), 0, 1), 3u);
    dbg_CloseAll();
    int dated = 0;
    for (int h = 0; h < 24 && !dated; ++h)
        for (int m = 0; m < 60 && !dated; ++m)
            for (int s = 0; s < 60 && !dated; ++s) {
                char name[48];  // room for any int in each field
                std::snprintf(name, sizeof name, "d_%02d-%02d-%02d.pcm", h, m, s);
                dated = exists(path(name));
            }
    EXPECT_TRUE(dated);

    // Base-directory dumps: the prefix is empty, so the name is the path.
    EXPECT_EQ(dbg_DumpToBaseDir(v, 2, 3, path("b.pcm").c_str(), 0, 0), -321);
    EXPECT_EQ(dbg_DumpToBaseDir(v, 2, 3, path("b.pcm").c_str(), 0, 5), 0);
    EXPECT_EQ(dbg_DumpToBaseDir(v, 2, 3, path("b.pcm").c_str(), 0, -1), 0);  // not there yet
    EXPECT_FALSE(exists(path("b.pcm")));
    EXPECT_EQ(dbg_DumpToBaseDir(v, 2, 3, path("b.pcm").c_str(), 0, 1), 3);
    dbg_CloseAll();
    EXPECT_EQ(bytes(path("b.pcm")).size(), 6u);
    EXPECT_EQ(dbg_DumpToSdcard(v, 2, 3, "x.pcm", 0, 0), -321);
}

TEST_F(DebugFiles, LoopedReadingStartsOverAtTheEnd) {
    std::vector<short> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    put(path("ten.pcm"), samplesAsBytes(ten));
    std::vector<short> got(25, -1);
    EXPECT_EQ(dbg_ReadLooped(got.data(), 2, 25, path("ten.pcm").c_str(), 0, 0), 2);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], i % 10) << i;

    std::vector<short> limited(25, -1);
    EXPECT_EQ(dbg_ReadLooped(limited.data(), 2, 25, path("ten2.pcm").c_str(), 1, 0), 0);  // no such file
    put(path("ten2.pcm"), samplesAsBytes(ten));
    EXPECT_EQ(dbg_ReadLooped(limited.data(), 2, 25, path("ten2.pcm").c_str(), 1, 0), 1);
    EXPECT_EQ(limited[19], 9);
    EXPECT_EQ(limited[20], -1);

    // With the header skipped every round.
    std::vector<uint8_t> wav = header(1, 8000, 6);
    std::vector<uint8_t> data = samplesAsBytes({7, 8, 9});
    wav.insert(wav.end(), data.begin(), data.end());
    put(path("w.wav"), wav);
    std::vector<short> w(7, 0);
    EXPECT_EQ(dbg_ReadLooped(w.data(), 2, 7, path("w.wav").c_str(), 0, 1), 2);
    EXPECT_EQ(w, (std::vector<short>{7, 8, 9, 7, 8, 9, 7}));

    // An empty file cannot fill anything, however often it is reopened.
    put(path("empty.pcm"), {});
    EXPECT_EQ(dbg_ReadLooped(got.data(), 2, 4, path("empty.pcm").c_str(), 0, 0), 1);
}

TEST_F(DebugFiles, TwentyFourBitAndFloatReading) {
    put(path("s24"), {0x12, 0x34, 0x56, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00});
    short s[4] = {};
    EXPECT_EQ(dbg_Read24As16(s, 4, path("s24").c_str()), 3u);
    EXPECT_EQ(s[0], 0x5634);
    EXPECT_EQ(s[1], static_cast<short>(0x80FF));
    EXPECT_EQ(s[2], 0);

    const float f[6] = {-1.9f, 1.9f, 40000.f, -40000.f, 32767.5f, -32768.f};
    std::vector<uint8_t> fb(reinterpret_cast<const uint8_t*>(f), reinterpret_cast<const uint8_t*>(f) + sizeof f);
    put(path("f32"), fb);
    short t[6] = {};
    EXPECT_EQ(dbg_ReadFloatAsInt16(t, 6, path("f32").c_str()), 6u);
    EXPECT_EQ(std::vector<short>(t, t + 6), (std::vector<short>{-1, 1, 32767, -32768, 32767, -32768}));
}

TEST_F(DebugFiles, Conversions) {
    // Stereo, 3 frames: left 1 2 3, right -1 -2 -3.
    const std::vector<short> stereo = {1, -1, 2, -2, 3, -3};
    std::vector<uint8_t> file = header(2, 8000, 12);
    std::vector<uint8_t> data = samplesAsBytes(stereo);
    file.insert(file.end(), data.begin(), data.end());
    const std::string s = path("s.wav");
    put(s, file);

    ASSERT_EQ(dbg_WavToPcm(s.c_str()), 1);
    EXPECT_EQ(bytes(s + ".pcm"), data);
    ASSERT_EQ(dbg_PcmToWav((s + ".pcm").c_str(), 2, 8000), 1);
    EXPECT_EQ(bytes(s + ".pcm.wav"), file);

    ASSERT_EQ(dbg_SplitStereoWav(s.c_str(), 0), 1);
    ASSERT_EQ(dbg_SplitStereoWav(s.c_str(), 1), 1);
    std::vector<uint8_t> left = header(1, 8000, 6), right = header(1, 8000, 6);
    for (uint8_t v : samplesAsBytes({1, 2, 3})) left.push_back(v);
    for (uint8_t v : samplesAsBytes({-1, -2, -3})) right.push_back(v);
    EXPECT_EQ(bytes(s + "L.wav"), left);
    EXPECT_EQ(bytes(s + "R.wav"), right);
    EXPECT_EQ(dbg_SplitStereoWav((s + "L.wav").c_str(), 0), 0);  // not stereo

    ASSERT_EQ(dbg_MonoToStereoWav((s + "L.wav").c_str()), 1);
    std::vector<uint8_t> twice = header(2, 8000, 12);
    for (uint8_t v : samplesAsBytes({1, 1, 2, 2, 3, 3})) twice.push_back(v);
    EXPECT_EQ(bytes(s + "L.wav2stereo.wav"), twice);
    EXPECT_EQ(dbg_MonoToStereoWav(s.c_str()), 0);  // not mono

    EXPECT_EQ(dbg_IsDualMono(s.c_str()), 0);
    EXPECT_EQ(dbg_IsDualMono((s + "L.wav").c_str()), 2);
    EXPECT_EQ(dbg_IsDualMono((s + "L.wav2stereo.wav").c_str()), 1);
    // (left - right)^2 of 9 still counts as the same, 16 does not.
    for (int d : {3, 4}) {
        std::vector<uint8_t> near = header(2, 8000, 4);
        for (uint8_t v : samplesAsBytes({100, static_cast<short>(100 + d)})) near.push_back(v);
        put(path("near.wav"), near);
        EXPECT_EQ(dbg_IsDualMono(path("near.wav").c_str()), d == 3 ? 1 : 0) << d;
    }
    EXPECT_EQ(dbg_IsDualMono(path("missing.wav").c_str()), -1);
}

TEST_F(DebugFiles, CutSkipsSecondsUpToThirteen) {
    // 16 seconds of mono at 100 Hz: sample i holds i.
    std::vector<short> samples(1600);
    for (int i = 0; i < 1600; ++i) samples[i] = static_cast<short>(i);
    std::vector<uint8_t> file = header(1, 100, 3200);
    for (uint8_t v : samplesAsBytes(samples)) file.push_back(v);
    put(path("long.wav"), file);
    struct {
        int seconds;
        int firstSample;
    } cases[] = {{0, 0}, {1, 100}, {13, 1300}, {20, 1300}, {-4, 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(dbg_CutWav(path("long.wav").c_str(), path("cut.wav").c_str(), c.seconds), 1);
        std::vector<uint8_t> want = header(1, 100, 2 * (1600 - c.firstSample));
        for (uint8_t v : samplesAsBytes(std::vector<short>(samples.begin() + c.firstSample, samples.end())))
            want.push_back(v);
        EXPECT_EQ(bytes(path("cut.wav")), want) << c.seconds;
    }
    ASSERT_EQ(dbg_CutWav(path("long.wav").c_str(), nullptr, 1), 1);
    EXPECT_EQ(bytes(path("long.wavcut.wav")).size(), 44u + 3000u);
    // 8-bit samples are refused.
    std::vector<uint8_t> eight = header(1, 100, 4, 16, 1, 8);
    eight.insert(eight.end(), {1, 2, 3, 4});
    put(path("eight.wav"), eight);
    EXPECT_EQ(dbg_CutWav(path("eight.wav").c_str(), nullptr, 0), 0);
}

TEST_F(DebugFiles, ExistenceIsRemembered) {
    const std::string p = path("later");
    EXPECT_EQ(dbg_FileExists(p.c_str()), 0);
    put(p, {1});
    EXPECT_EQ(dbg_FileExists(p.c_str()), 0);  // remembered as missing
    EXPECT_EQ(dbg_FileSize(p.c_str()), 1);
    dbg_ResetAll();
    EXPECT_EQ(dbg_FileExists(p.c_str()), 1);
    EXPECT_EQ(dbg_BaseFileExists(p.c_str()), 1);
    EXPECT_EQ(dbg_FileSize(path("none").c_str()), -1);
}

TEST(DebugSamples, ChannelAndSampleRoutines) {
    const short inter[6] = {1, 2, 3, 4, 5, 6};
    short a[3], b[3], back[6];
    short* planes[2] = {a, b};
    dbg_DeinterleaveInt16(inter, 6, planes, 2);
    EXPECT_EQ(std::vector<short>(a, a + 3), (std::vector<short>{1, 3, 5}));
    EXPECT_EQ(std::vector<short>(b, b + 3), (std::vector<short>{2, 4, 6}));
    dbg_InterleaveInt16(back, 6, planes, 2);
    EXPECT_EQ(std::vector<short>(back, back + 6), std::vector<short>(inter, inter + 6));

    short st[4] = {1, 2, 3, 4}, l[2], r[2];
    dbg_SplitOrMergeInt16(0, 1, st, l, r, 2);
    EXPECT_EQ(l[1], 3);
    EXPECT_EQ(r[1], 4);
    l[0] = 9;
    dbg_SplitOrMergeInt16(1, 1, st, l, r, 2);
    EXPECT_EQ(st[0], 9);
    int32_t st32[2] = {5, 6}, l32[1], r32[1];
    dbg_SplitOrMergeInt32(-1, 0, st32, l32, r32, 1);
    EXPECT_EQ(r32[0], 6);

    const short s[6] = {-7, 100, 5, -100, -32768, 0};
    EXPECT_EQ(dbg_PeakAbs(s, 6), 32768);
    short lo, hi;
    dbg_MinMax(s, 4, &lo, &hi);
    EXPECT_EQ(lo, -7);
    EXPECT_EQ(hi, 5);
}

}  // namespace
