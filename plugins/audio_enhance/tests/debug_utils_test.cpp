// The debug toolkit's file slots, PCM and WAV files and conversions, on files
// in a fresh temporary folder; WAV headers are checked against the canonical
// 44-byte layout written out here byte by byte.
#include <gtest/gtest.h>

#include <dirent.h>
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

// Fixture giving each test its own empty folder and a reset toolkit. The toolkit finds its open
// files by path, with no handle passed, so state left from one test could leak into the next; the
// reset therefore runs on both sides of a test.
class DebugFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dbg_ResetAll();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dbgfilesXXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its
        // own terminator rather than the string's constant text.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        // The reset comes before the folder is deleted, so the toolkit lets go of these paths
        // while they still exist.
        dbg_ResetAll();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Reads through stdio instead of the toolkit, so that the checks don't depend on the code
    // under test. A missing file gives an empty vector, just as an empty file does; use exists()
    // where the difference matters.
    static std::vector<uint8_t> bytes(const std::string& p) {
        std::vector<uint8_t> out;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) return out;
        // An int, not a char: EOF must stay distinct from the data byte 0xFF.
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return out;
    }
    // Replaces any earlier content. A failed assertion here returns from put() only, and the
    // calling test carries on.
    static void put(const std::string& p, const std::vector<uint8_t>& b) {
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may have a null data pointer, so the write is skipped; the file has
        // still been created with length 0.
        if (!b.empty()) {
            ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        }
        std::fclose(f);
    }
    // Asks the file system directly, because dbg_FileExists remembers its earlier answers.
    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

    std::string dir_;
};

// Appends the low n bytes of x, lowest first, whatever the host's byte order: le(v, 0x00020001, 4)
// adds 01 00 02 00.
void le(std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Copies exactly four characters and leaves out the terminator, so t must hold at least four.
void tag(std::vector<uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }

// The canonical header of 16-bit PCM.
std::vector<uint8_t> header(int channels, int rate, uint32_t dataBytes, uint32_t fmtBytes = 16,
                            uint16_t format = 1, int bits = 16) {
    std::vector<uint8_t> h;
    tag(h, "RIFF");
    // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36, plus the
    // samples.
    le(h, dataBytes + 36, 4);
    tag(h, "WAVE");
    tag(h, "fmt ");
    le(h, fmtBytes, 4);
    le(h, format, 2);
    le(h, channels, 2);
    le(h, rate, 4);
    // Bytes per second: 44100 Hz in 16-bit stereo gives 44100 * 2 * 16 / 8 = 176400. The next
    // field is the size of one frame, 4 bytes in that case.
    le(h, rate * channels * bits / 8, 4);
    le(h, channels * bits / 8, 2);
    le(h, bits, 2);
    // The fields written so far fill 16 bytes; a longer format chunk is padded with zeros, two of
    // them for fmtBytes = 18.
    for (uint32_t i = 16; i < fmtBytes; ++i) h.push_back(0);
    tag(h, "data");
    le(h, dataBytes, 4);
    return h;
}

// The cast to uint16_t keeps the two's complement bits, so -2 becomes FE FF.
std::vector<uint8_t> samplesAsBytes(const std::vector<short>& s) {
    std::vector<uint8_t> b;
    for (short v : s) le(b, static_cast<uint16_t>(v), 2);
    return b;
}

// Each path written to holds a slot until it is closed, so 200 different names use up the table.
TEST_F(DebugFiles, TwoHundredSlotsThenRefusal) {
    const short v = 7;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(dbg_WriteFile(&v, 2, 1, path("f" + std::to_string(i)).c_str()), 1u) << i;
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, path("extra").c_str()), 0u);
    // The refusal must come before the file is opened, or an empty file would be left behind.
    EXPECT_FALSE(exists(path("extra")));
    // A path already in a slot still works, and a closed slot is free again.
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, path("f0").c_str()), 1u);
    dbg_CloseFile(path("f1").c_str());
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, path("extra").c_str()), 1u);
    dbg_CloseAll();
    // f0 was written twice through the same open slot, so the second sample follows the first: 2 *
    // 2 bytes. The files are read only after dbg_CloseAll, since buffered data may not be on disk
    // before that.
    EXPECT_EQ(bytes(path("f0")).size(), 4u);
    EXPECT_EQ(bytes(path("f5")).size(), 2u);
    // Over-long paths are refused rather than cut.
    EXPECT_EQ(dbg_WriteFile(&v, 2, 1, (dir_ + "/" + std::string(600, 'a')).c_str()), 0u);
}

TEST_F(DebugFiles, FinishWavOnAPathWithoutSlotDoesNothing) {
    dbg_FinishWav(2, 48000, path("never.wav").c_str());
    EXPECT_FALSE(exists(path("never.wav")));
}

// Three writes to one path must end up as one data chunk: 6 + 2 + 2 samples, 20 bytes. The header
// sizes are known only when dbg_FinishWav is called, and the file is read straight after it
// without a separate close.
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
    // A successful open returns the size of the samples in bytes, not their count, and leaves the
    // file positioned at the first one.
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, p.c_str()), 20);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(bits, 16);
    std::vector<short> got(10, 0);
    EXPECT_EQ(dbg_ReadRemaining(got.data(), 2, 6, p.c_str()), 6u);
    // A request for more than is left returns 0 and must not move the position; the next read, for
    // exactly 4, still gets the last four samples.
    EXPECT_EQ(dbg_ReadRemaining(got.data() + 6, 2, 6, p.c_str()), 0u);  // only 4 left
    EXPECT_EQ(dbg_ReadRemaining(got.data() + 6, 2, 4, p.c_str()), 4u);
    EXPECT_EQ(got, all);
}

// One changed byte in a valid header and the result dbg_OpenWav must give: the data size in bytes
// when accepted, or a negative code naming the check that failed.
struct HeaderCase {
    const char* what;
    int offset;       // byte changed in the canonical header (-1: none)
    uint8_t value;
    int expected;
};

// Combines the temporary folder with the parameter, since each case writes its own header file.
class OpenWavCodes : public DebugFiles, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(OpenWavCodes, HeaderChecksInOrder) {
    const HeaderCase& c = GetParam();
    // Mono 16-bit with 4 data bytes, so the right block align is 2. The "block align" case stores
    // 4 at offset 32 and must give -2, while the untouched file gives 4.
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
        // GoogleTest accepts only letters, digits and underscores in these names, so "block align"
        // becomes "block_align".
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(DebugFiles, OpenWavSkipsExtensionsAndOneLargeChunkAndRefusesShortFiles) {
    // Format chunk of 18 bytes, then a LIST chunk larger than any scratch
    // buffer, then the samples.
    std::vector<uint8_t> file = header(1, 8000, 0, 18);
    // Drops the 8 bytes of the data tag and its size, so that another chunk can be put between the
    // format and the samples.
    file.resize(file.size() - 8);
    tag(file, "LIST");
    le(file, 50000, 4);
    file.resize(file.size() + 50000, 0xAB);
    tag(file, "data");
    le(file, 4, 4);
    // Stored lowest byte first as 00 80 FF 7F, which reads back as the samples -32768 and 32767.
    // Getting both extremes shows that the skip ended on the exact byte.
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
    // LIST is skipped as the one chunk allowed; the next tag is JUNK where "data" is required,
    // which gives -16 although a data chunk follows later.
    for (const char* t : {"LIST", "JUNK", "data"}) {
        tag(two, t);
        le(two, 2, 4);
        le(two, 0, 2);
    }
    put(path("two.wav"), two);
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("two.wav").c_str()), -16);

    // Twenty zero bytes also have wrong tags, yet the result is the failed-read code -20 and not a
    // tag code: the short read is noticed first.
    put(path("short.wav"), std::vector<uint8_t>(20, 0));
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("short.wav").c_str()), -20);
    EXPECT_EQ(dbg_OpenWav(&ch, &rate, &bits, path("missing.wav").c_str()), -20);
}

TEST_F(DebugFiles, PcmWritingDumpsAndConstantCopies) {
    const std::string p = path("c.pcm");
    // With no source buffer the constant -3 is written instead, and the count is held to 2112
    // samples however many are asked for. The constant form takes 2-byte samples; the 4-byte
    // request after it writes nothing.
    EXPECT_EQ(dbg_WritePcm(nullptr, 2, 5000, p.c_str(), -3, 0), 2112u);
    EXPECT_EQ(dbg_WritePcm(nullptr, 4, 5, p.c_str(), -3, 0), 0u);
    dbg_CloseAll();
    std::vector<uint8_t> b = bytes(p);
    ASSERT_EQ(b.size(), 2 * 2112u);
    // -3 is 0xFFFD, stored low byte first.
    EXPECT_EQ(b[0], 0xFD);
    EXPECT_EQ(b[1], 0xFF);

    const short v[3] = {1, 2, 3};
    EXPECT_EQ(dbg_WritePcm(v, 2, 3, path("d_").c_str(), 0, 1), 3u);
    dbg_CloseAll();
    int dated = 0;
    // The last argument 1 adds the time of day to the name. The second at which the toolkit read
    // the clock isn't known here, so every time of the day is tried until one matches.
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
    // Returns how many times the file was started over: 10 + 10 + 5 samples need two restarts.
    EXPECT_EQ(dbg_ReadLooped(got.data(), 2, 25, path("ten.pcm").c_str(), 0, 0), 2);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], i % 10) << i;

    std::vector<short> limited(25, -1);
    // A failed open must leave nothing behind that blocks the path, because the same name is read
    // successfully once the file has been created.
    EXPECT_EQ(dbg_ReadLooped(limited.data(), 2, 25, path("ten2.pcm").c_str(), 1, 0), 0);  // no such file
    put(path("ten2.pcm"), samplesAsBytes(ten));
    // The limit of 1 allows one restart, so 20 of the 25 samples are filled and the rest keep
    // their old value -1.
    EXPECT_EQ(dbg_ReadLooped(limited.data(), 2, 25, path("ten2.pcm").c_str(), 1, 0), 1);
    EXPECT_EQ(limited[19], 9);
    EXPECT_EQ(limited[20], -1);

    // With the header skipped every round.
    std::vector<uint8_t> wav = header(1, 8000, 6);
    std::vector<uint8_t> data = samplesAsBytes({7, 8, 9});
    wav.insert(wav.end(), data.begin(), data.end());
    put(path("w.wav"), wav);
    // Three samples per round, 3 + 3 + 1, make two restarts. If the header were skipped only on
    // the first round, its 44 bytes would show up as samples.
    std::vector<short> w(7, 0);
    EXPECT_EQ(dbg_ReadLooped(w.data(), 2, 7, path("w.wav").c_str(), 0, 1), 2);
    EXPECT_EQ(w, (std::vector<short>{7, 8, 9, 7, 8, 9, 7}));

    // An empty file cannot fill anything, however often it is reopened.
    put(path("empty.pcm"), {});
    // The limit is 0 here, which elsewhere allows repeated restarts, so a round that yields
    // nothing has to end the loop by itself.
    EXPECT_EQ(dbg_ReadLooped(got.data(), 2, 4, path("empty.pcm").c_str(), 0, 0), 1);
}

TEST_F(DebugFiles, TwentyFourBitAndFloatReading) {
    put(path("s24"), {0x12, 0x34, 0x56, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00});
    short s[4] = {};
    // Each 3-byte sample is stored low byte first and loses its lowest byte: 12 34 56 gives
    // 0x5634, and FF FF 80 gives 0x80FF. Four are requested, and the 9 bytes hold three.
    EXPECT_EQ(dbg_Read24As16(s, 4, path("s24").c_str()), 3u);
    EXPECT_EQ(s[0], 0x5634);
    EXPECT_EQ(s[1], static_cast<short>(0x80FF));
    EXPECT_EQ(s[2], 0);

    // The floats are already on the 16-bit scale. Fractions are cut towards zero, so -1.9 gives
    // -1, and values out of range are clamped, so 40000 gives 32767 instead of wrapping.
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

    // Output names are the input name with a suffix added, extension included. Going to PCM and
    // back must therefore give s.wav.pcm.wav, byte for byte equal to the first file.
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

    // Three answers are told apart: 0 for stereo with differing channels, 1 for stereo with
    // matching channels, 2 for a file that is mono already. An unreadable file gives -1.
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
    // Since each sample holds its own index, the first sample of the result shows where the cut
    // fell.
    for (int i = 0; i < 1600; ++i) samples[i] = static_cast<short>(i);
    std::vector<uint8_t> file = header(1, 100, 3200);
    for (uint8_t v : samplesAsBytes(samples)) file.push_back(v);
    put(path("long.wav"), file);
    // The start is seconds * rate after limiting seconds to 0..13: 20 is treated as 13 and starts
    // at sample 1300, -4 is treated as 0.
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
    // Without an output name, "cut.wav" is added to the input name. One second of 100 samples is
    // dropped, leaving 1500 samples, 3000 bytes.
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
    // The size is looked up on disk, so it is right even while the existence answer for the same
    // path is out of date.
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
    // The count 6 is the total over both channels, not frames; each plane gets 3 samples.
    dbg_DeinterleaveInt16(inter, 6, planes, 2);
    EXPECT_EQ(std::vector<short>(a, a + 3), (std::vector<short>{1, 3, 5}));
    EXPECT_EQ(std::vector<short>(b, b + 3), (std::vector<short>{2, 4, 6}));
    dbg_InterleaveInt16(back, 6, planes, 2);
    EXPECT_EQ(std::vector<short>(back, back + 6), std::vector<short>(inter, inter + 6));

    short st[4] = {1, 2, 3, 4}, l[2], r[2];
    // A first argument of 0 splits and 1 merges; the 32-bit call below shows that -1 splits too.
    // Only l changes before the merge, so the 9 in st[0] must have come from there.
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
    // The magnitude of -32768 doesn't fit in a short, so the peak has to be returned in a wider
    // type.
    EXPECT_EQ(dbg_PeakAbs(s, 6), 32768);
    short lo, hi;
    // Of the first four values only the even positions, -7 and 5, are looked at; 100 and -100 at
    // the odd positions must not affect the result.
    dbg_MinMax(s, 4, &lo, &hi);
    EXPECT_EQ(lo, -7);
    EXPECT_EQ(hi, 5);
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_F(DebugFiles, TextLogsAppendOrStartAnew) {
    const std::string a = path("a.log"), w = path("w.log"), t = path("t.log");
    put(a, {'o', 'l', 'd', '\n'});
    put(w, {'o', 'l', 'd', '\n'});
    // The log calls return the number of characters written, here "12-x" and the newline.
    EXPECT_EQ(dbg_LogToFile(a.c_str(), "%d-%s\n", 12, "x"), 5);
    EXPECT_EQ(dbg_LogToNewFile(w.c_str(), "%05.1f", 2.25), 5);
    // The mode matters only when the slot opens the file.
    EXPECT_EQ(dbg_LogToFileMode(w.c_str(), 1, "|%c", 'z'), 2);
    // The tag "[f.c][fn][42]" has 13 characters and "v=7" with its newline has 4, so the returned
    // length covers both.
    EXPECT_EQ(dbg_LogToFileTagged(t.c_str(), "f.c", "fn", 42, "v=%u\n", 7u), 17);
    EXPECT_EQ(dbg_LogToFileTaggedMode(path("m.log").c_str(), 0, "g", "h", -1, "%s", "end"), 13);
    dbg_CloseAll();
    EXPECT_EQ(text(bytes(a)), "old\n12-x\n");
    EXPECT_EQ(text(bytes(w)), "002.2|z");
    EXPECT_EQ(text(bytes(t)), "[f.c][fn][42]v=7\n");
    EXPECT_EQ(text(bytes(path("m.log"))), "[g][h][-1]end");
    // Missing folders aren't created: the open fails and the call reports -1.
    EXPECT_EQ(dbg_LogToFile(path("missing/x.log").c_str(), "x"), -1);
}

TEST_F(DebugFiles, PointerNamedDumpNeedsForceOrMarker) {
    // Only the address of this object is used, as part of the file name.
    int object = 0;
    const short pcm[3] = {1, 2, 3};
    const std::string name = path("obj");
    char address[32];
    // The text of %p differs between C libraries, so the expected name is formed here with the
    // same conversion instead of being written out.
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&object));
    EXPECT_EQ(dbg_DumpWithPointerName(pcm, 2, 3, name.c_str(), 0, &object, 0), -54321);
    EXPECT_EQ(dbg_DumpWithPointerName(pcm, 2, 3, name.c_str(), 0, &object, 1), 3);
    dbg_CloseAll();
    // name + pointer + "HH-MM-SS.pcm": one file that starts with name + pointer.
    const std::string prefix = std::string("obj") + address;
    int found = 0;
    DIR* d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string f = e->d_name;
        // name + pointer + "HH-MM-SS.pcm"
        if (f.size() == prefix.size() + 12 && f.compare(0, prefix.size(), prefix) == 0 &&
            f.compare(f.size() - 4, 4, ".pcm") == 0) {
            ++found;
            EXPECT_EQ(bytes(path(f)), samplesAsBytes({1, 2, 3}));
        }
    }
    closedir(d);
    EXPECT_EQ(found, 1);
    // The marker file (the name itself) switches the dump on. (Existence is
    // remembered per path, so the marker is made before its first probe.)
    const std::string marked = path("marked");
    put(marked, {});
    EXPECT_EQ(dbg_DumpWithPointerName(pcm, 2, 2, marked.c_str(), 0, &object, 0), 2);
}

// The length of a piece is seconds * rate frames, and skip is counted in frames as well. A
// maxPieces of 0 sets no limit.
struct SplitCase {
    const char* name;
    int channels, rate, frames, seconds, skip, keepLast, maxPieces;
    std::vector<int> pieceFrames;  // worked out by hand
};

class DebugSplitWav : public DebugFiles, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DebugSplitWav, PiecesOfTheDuration) {
    const SplitCase& c = GetParam();
    std::vector<short> s(size_t(c.frames) * c.channels);
    // Neighbouring samples always differ, so a piece that starts one frame or one channel off
    // fails the comparison.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<short>(i * 7 - 3000);
    std::vector<uint8_t> file = header(c.channels, c.rate, uint32_t(s.size() * 2));
    const std::vector<uint8_t> data = samplesAsBytes(s);
    file.insert(file.end(), data.begin(), data.end());
    const std::string in = path("in.wav");
    put(in, file);
    ASSERT_EQ(dbg_SplitWavByDuration(in.c_str(), c.seconds, c.skip, c.keepLast, c.maxPieces),
              int(c.pieceFrames.size()));
    std::string list;
    // Follows the pieces through the source: each must begin where the one before it ended, the
    // first right after the skipped frames.
    size_t frame = size_t(c.skip);
    for (size_t k = 0; k < c.pieceFrames.size(); ++k) {
        const std::string piece = in + std::to_string(k) + ".wav";
        const size_t n = size_t(c.pieceFrames[k]) * c.channels;
        std::vector<uint8_t> want = header(c.channels, c.rate, uint32_t(n * 2));
        const std::vector<short> part(s.begin() + std::ptrdiff_t(frame * c.channels),
                                      s.begin() + std::ptrdiff_t(frame * c.channels + n));
        const std::vector<uint8_t> b = samplesAsBytes(part);
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(bytes(piece), want) << piece;
        frame += size_t(c.pieceFrames[k]);
        list += piece + "\n";
    }
    // The next number must be unused, which shows that a dropped remainder leaves no file behind.
    EXPECT_FALSE(exists(in + std::to_string(c.pieceFrames.size()) + ".wav"));
    EXPECT_EQ(text(bytes(path("outfile.txt"))), list);
}

// The mono case shows all the steps: 260 frames less 30 skipped leaves 230, and 2 seconds at 50 Hz
// is 100 frames, so the pieces are 100, 100 and a kept remainder of 30.
const SplitCase kSplitCases[] = {
    {"StereoThreeFullPiecesLastDropped", 2, 100, 350, 1, 0, 0, 0, {100, 100, 100}},
    {"StereoLastKept", 2, 100, 350, 1, 0, 1, 0, {100, 100, 100, 50}},
    {"MonoSkipAndTwoSeconds", 1, 50, 260, 2, 30, 1, 0, {100, 100, 30}},
    {"AtMostTwoPieces", 1, 60, 400, 1, 0, 1, 2, {60, 60}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DebugSplitWav, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DebugFiles, SplitWavRefusesWhatItCannotCut) {
    EXPECT_EQ(dbg_SplitWavByDuration(path("none.wav").c_str(), 1, 0, 1, 0), -1);
    std::vector<uint8_t> f = header(1, 100, 4, 16, 1, 8);
    f.resize(f.size() + 4);
    put(path("b8.wav"), f);
    EXPECT_EQ(dbg_SplitWavByDuration(path("b8.wav").c_str(), 1, 0, 1, 0), -1);
    // This file has a valid header, so the refusal comes from the duration of 0 seconds.
    put(path("ok.wav"), header(1, 100, 0));
    EXPECT_EQ(dbg_SplitWavByDuration(path("ok.wav").c_str(), 0, 0, 1, 0), -1);
}

TEST(DebugStrings, CopiesAreBoundedAndTerminated) {
    char out[16];
    struct {
        const char* in;
        char c;
        int want;
        const char* text;
    } const cases[] = {
        {"name.wav", '.', 4, "name"}, {"a:b", ':', 1, "a"}, {"nodot", '.', -1, ""},
        {"0123456789abcdef.x", '.', -1, ""},  // 16 characters do not fit in 16 bytes
        {".x", '.', 0, ""},
    };
    for (const auto& c : cases) {
        // Filling the buffer with a non-zero letter makes a missing terminator visible, also after
        // a refusal, where the result must be an empty string.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(dbg_CopyUntilChar(out, sizeof out, c.in, c.c), c.want) << c.in;
        EXPECT_STREQ(out, c.text) << c.in;
    }
    // More than 500 characters before the dot are refused.
    std::string longName(501, 'a');
    // Larger than both names, so the refusal of 501 characters comes from the function's own
    // limit; 500 still pass.
    std::vector<char> big(600);
    EXPECT_EQ(dbg_CopyUntilDot(big.data(), big.size(), (longName + ".x").c_str()), -1);
    EXPECT_EQ(dbg_CopyUntilDot(big.data(), big.size(), (longName.substr(1) + ".x").c_str()), 500);

    // The cut is at the last dot, so earlier ones stay; a name without a dot is copied whole.
    EXPECT_EQ(dbg_StripExtension(out, sizeof out, "a.b.wav"), 3);
    EXPECT_STREQ(out, "a.b");
    EXPECT_EQ(dbg_StripExtension(out, sizeof out, "plain"), 5);
    EXPECT_STREQ(out, "plain");
    EXPECT_EQ(dbg_ReplaceExtension(out, sizeof out, "a.b.wav", ".pcm"), 7);
    EXPECT_STREQ(out, "a.b.pcm");
    // "a.b.pcm" has 7 characters and needs 8 bytes with its terminator. The result is refused and
    // emptied, not shortened.
    EXPECT_EQ(dbg_ReplaceExtension(out, 7, "a.b.wav", ".pcm"), -1);
    EXPECT_STREQ(out, "");

    char n1[] = "a b:c*d", n2[] = "a b:c*d";
    dbg_SanitizeName(n1);
    dbg_SanitizeName2(n2);
    EXPECT_STREQ(n1, "a_b_c*d");
    EXPECT_STREQ(n2, "a_b_c_d");

    const char* args[] = {"-i", "in.wav", "-o", "gain=3", "-v"};
    EXPECT_EQ(dbg_HasArg(args, 5, "-o"), 2);
    EXPECT_EQ(dbg_HasArg(args, 5, "-x"), -1);
    // Returns the option's index and copies the argument after it, with '=' turned into a space
    // and one space added. An option at the end of the list has no value and gives just that
    // space, while an unknown option leaves the buffer as it was.
    EXPECT_EQ(dbg_FindArgValue(args, 5, "-o", out, sizeof out), 2);
    EXPECT_STREQ(out, "gain 3 ");
    EXPECT_EQ(dbg_FindArgValue(args, 5, "-v", out, sizeof out), 4);
    EXPECT_STREQ(out, " ");
    EXPECT_EQ(dbg_FindArgValue(args, 5, "-x", out, sizeof out), -1);
    EXPECT_STREQ(out, " ");

    EXPECT_EQ(dbg_Format(out, sizeof out, "%s-%03d", "ab", 7), 6);
    EXPECT_STREQ(out, "ab-007");
    // Unlike the name functions above, a result that is too long keeps the part that fits, but is
    // still reported as -1.
    EXPECT_EQ(dbg_Format(out, 4, "%s", "abcd"), -1);
    EXPECT_STREQ(out, "abc");
}

TEST_F(DebugFiles, TextFileReadWhole) {
    put(path("t.txt"), {'a', 0, 'b', '\n'});
    char* t = dbg_ReadTextFile(path("t.txt").c_str());
    ASSERT_NE(t, nullptr);
    // Five bytes are compared: the four from the file, including the zero in the middle, and the
    // added terminator. A string comparison would stop at that inner zero.
    EXPECT_EQ(std::memcmp(t, "a\0b\n", 5), 0);
    // The caller owns the returned text and releases it with free.
    std::free(t);
    EXPECT_EQ(dbg_ReadTextFile(path("none.txt").c_str()), nullptr);
}

// The runner starts the program itself: nothing in the text reaches a shell.
TEST_F(DebugFiles, CommandRunsWithoutAShell) {
    EXPECT_EQ(dbg_RunCommand("true", 0), 0);
    EXPECT_EQ(dbg_RunCommand("false", 1), 1);
    const std::string made = path("made");
    EXPECT_EQ(dbg_RunCommand(("touch " + made).c_str(), 1), 0);
    EXPECT_TRUE(exists(made));
    // A shell would run the second command and expand the substitution.
    const std::string injected = path("injected"), expanded = path("expanded");
    EXPECT_EQ(dbg_RunCommand(("echo x ; touch " + injected).c_str(), 1), 0);
    EXPECT_EQ(dbg_RunCommand(("touch " + expanded + "$(id)").c_str(), 1), 0);
    EXPECT_FALSE(exists(injected));
    EXPECT_TRUE(exists(expanded + "$(id)"));
    EXPECT_EQ(dbg_RunCommand(("echo x > " + injected).c_str(), 1), 0);
    EXPECT_FALSE(exists(injected));
    // 600 bytes or more: refused before anything runs.
    const std::string pad = std::string(" ", 1) + std::string(600, 'p');
    EXPECT_EQ(dbg_RunCommand(("touch " + injected + pad).c_str(), 0), -1);
    EXPECT_FALSE(exists(injected));
    EXPECT_EQ(dbg_RunCommand("", 0), -1);
    EXPECT_EQ(dbg_RunCommand(nullptr, 0), -1);
    EXPECT_NE(dbg_RunCommand("/nonexistent/program", 1), 0);
    // The quiet form silences the program's output and errors.
    const std::string captured = path("captured");
    // Pending output of the test program must go out first, or it would be flushed into the
    // captured file.
    std::fflush(stdout);
    std::fflush(stderr);
    // Copies of the real output and error descriptors, needed to put them back after the
    // redirection.
    const int out = dup(1), err = dup(2);
    FILE* f = std::fopen(captured.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    // The results are only stored here and checked after the descriptors are restored; a failure
    // message printed now would land in the captured file.
    const int loud = dbg_RunCommand("echo loud", 0);
    const int hush = dbg_RunCommand("ls /nonexistent/hush", 1);
    const int said = dbg_RunCommand("echo said", 1);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    std::fclose(f);
    EXPECT_EQ(loud, 0);
    EXPECT_NE(hush, 0);
    EXPECT_EQ(said, 0);
    EXPECT_EQ(text(bytes(captured)), "loud\n");
}

}  // namespace
