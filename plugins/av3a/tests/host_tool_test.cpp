// The host tool's decode command on AVS3 streams of our encoder: frames
// split by the library's header parser, a refused frame lost alone (silence
// keeps its place), raw PCM or WAV out, the metadata records printed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_stream.h"
#include "orvia_test/tree_paths.h"

using namespace av3a_test;

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kPlugin = orvia_test::buildPath(AV3A_PLUGIN);
const std::string kModel = orvia_test::sourcePath(AV3A_DEFAULT_MODEL);

// One finished run of the tool. status stays -1 when the command could not be started or its shell
// did not exit normally, so -1 never stands for an exit code of the tool. out holds its standard
// output and err its standard error.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Reads in binary and appends by length, so zero bytes in samples survive. A file that cannot be
// opened gives an empty string, the same as an empty file; callers that care compare the size or
// the contents.
std::string Slurp(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The process id keeps test processes that run side by side apart. Within one process the same
// name gives the same path again, so two files in use at once need different names.
std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "/av3a_tool_" + std::to_string(getpid()) + "_" + name;
}

// Runs the tool through the shell and waits for it. Each argument is put in single quotes, so
// spaces are kept but an argument must hold no single quote itself. popen carries one stream only,
// hence standard output comes through the pipe and standard error through a file.
ToolRun RunTool(const std::vector<std::string>& args) {
    std::string cmd = std::string("'") + kTool + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    const std::string err = Temp("stderr.txt");
    cmd += " 2>'" + err + "'";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    // pclose gives a wait status, not an exit code: an exit with 5 has to be unpacked with
    // WEXITSTATUS before a test can compare it with 5.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Read after pclose, when the command has ended and its messages are complete.
    r.err = Slurp(err);
    std::remove(err.c_str());
    return r;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Damages frame 2 of five and puts five stray bytes before it, then holds the tool's messages, its
// WAV header and its samples against a direct run of the library over the same frames.
TEST(Av3aHostTool, DecodesAStreamWithALostFrameToWavAndPrintsMetadata) {
    const int count = 5;
    const TestStream s = BuildStream(StreamMode::BedAndObjects, kModel, count);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(count));
    std::vector<uint8_t> file;
    for (int i = 0; i < count; ++i) {
        // A copy, so that s.frames keeps the undamaged frames for the library run further down.
        std::vector<uint8_t> f = s.frames[static_cast<size_t>(i)];
        if (i == 2) {
            // One flipped bit is enough. The header stays whole, so the frame is still found and
            // its length known, and frame 3 is met at its right place.
            f[40] ^= 0x10;  // payload no longer matches its CRC
            const uint8_t junk[5] = {0x12, 0x34, 0xFF, 0x00, 0x56};
            file.insert(file.end(), junk, junk + 5);
        }
        file.insert(file.end(), f.begin(), f.end());
    }
    const std::string in = Temp("in.av3a"), wav = Temp("out.wav"), raw = Temp("out.raw");
    FILE* f = fopen(in.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);

    // No model named: the tool loads the default model.
    const ToolRun r = RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", "--wav", "--metadata", in, wav});
    // A lost frame does not fail the run: the exit code is 0 and the loss is told on standard
    // error.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "5 bytes without a frame header skipped")) << r.err;
    EXPECT_TRUE(Contains(r.err, "AVS3 frame 2 gives no audio: it is damaged (its payload does not match the CRC in "
                                "its header); 1024 samples of silence stand in for it"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "decoded 4 frames (1 lost, silence in their place), 4 channels at 48000 Hz")) << r.err;
    EXPECT_TRUE(Contains(r.out, "frame 0: static metadata no, dynamic metadata yes, VR extension no")) << r.out;
    EXPECT_TRUE(Contains(r.out, "dynamic mode 0, 2 objects")) << r.out;
    char gain[64];
    // The expected text is worked out from the encoder's gain code: code 127 would print as 6.000
    // and code 0 as 0.000.
    std::snprintf(gain, sizeof(gain), "gain %.3f, importance 4", s.objectGainCodes[1] * 6.0 / 127.0);
    // Only the start of the object's line and its gain are compared; the azimuth value itself is
    // left open.
    EXPECT_TRUE(Contains(r.out, std::string("object 1 (code 1): azimuth ")) && Contains(r.out, gain)) << r.out;
    EXPECT_FALSE(Contains(r.out, "frame 2:")) << r.out;

    const std::string w = Slurp(wav);
    // Five frames of 1024 samples, 4 channels, 2 bytes each: 40960 bytes. The lost frame counts
    // too, as its silence is written, and with the 44 byte header the file has 41004 bytes.
    const size_t data = 5u * 1024 * 4 * 2;
    ASSERT_EQ(w.size(), 44 + data);
    EXPECT_EQ(w.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(w.compare(8, 8, "WAVEfmt "), 0);
    EXPECT_EQ(static_cast<uint8_t>(w[22]), 4);                       // channels
    // The rate is stored low byte first: 48000 is 0xBB80, so byte 24 is 0x80 and byte 25 is 0xBB.
    // It fits in 16 bits, so the mask changes nothing here.
    EXPECT_EQ(static_cast<uint8_t>(w[24]) | static_cast<uint8_t>(w[25]) << 8, 48000 & 0xFFFF);
    EXPECT_EQ(w.compare(36, 4, "data"), 0);
    // Builds a little-endian 32-bit value from its highest byte down, whatever the byte order of
    // the machine. At 40 the bytes 00 A0 00 00 give 0xA000, which is 40960.
    auto le32 = [&w](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(w[at + static_cast<size_t>(i)]);
        return v;
    };
    // The RIFF size leaves out its own first 8 bytes: 36 header bytes and 40960 of samples make
    // 40996.
    EXPECT_EQ(le32(4), 36 + data);  // the sizes filled in after the last frame
    EXPECT_EQ(le32(40), data);

    // The library itself, losing the same frame, gives the same samples, with
    // a frame of silence in place of the lost one.
    std::vector<uint8_t> first = s.frames[0];
    // Cuts the copied frame down to the longest header, which is what creation reads the format
    // from.
    first.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, first.data(), kModel.c_str()), 0);
    std::string want;
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (int i = 0; i < count; ++i) {
        // The library is not called at all for this frame, so its state passes straight from frame
        // 1 to frame 3. The samples after the gap agree only if the tool's decoder was left in
        // that same state.
        if (i == 2) {
            want.append(4 * 1024 * 2, '\0');
            continue;
        }
        const auto& fr = s.frames[static_cast<size_t>(i)];
        // The parser gets the header alone, filled up with zeros to the longest size; the payload
        // is handed over separately and begins at headerBytes.
        std::vector<uint8_t> header(fr.begin(), fr.begin() + s.headerBytes);
        header.resize(AVS3_MAX_HEADER_BYTES, 0);
        int16_t shift, bytes;
        // Has to come before Process for each frame, since the payload is checked against the CRC
        // of the header parsed before it.
        ASSERT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
        std::vector<int16_t> pcm(4 * 1024);
        ASSERT_EQ(Avs3DecoderLibProcess(h, fr.data() + s.headerBytes, pcm.data(), md.data()), 0);
        // Writes each sample low byte first, as the file has it: 0x1234 becomes 34 12, and -2
        // becomes FE FF.
        for (int16_t v : pcm) want.push_back(static_cast<char>(v & 0xFF)), want.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    Avs3DecoderLibClose(&h);
    // Compared as a truth value, so a mismatch does not print 40 KB of binary samples.
    EXPECT_TRUE(w.compare(44, std::string::npos, want) == 0);

    // Raw samples without a header otherwise.
    const ToolRun rr = RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", "-O",
                            std::string("av3a_model=") + kModel, in, raw});
    ASSERT_EQ(rr.status, 0) << rr.err;
    // The same bytes as after the WAV header, this time with the model named by option: naming the
    // default model changes nothing.
    EXPECT_EQ(Slurp(raw), want);
    EXPECT_FALSE(Contains(rr.out, "frame 0:"));

    // Counted only: decoded through the plug-in, nothing written or hashed.
    const ToolRun counted = RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", "--discard", in});
    ASSERT_EQ(counted.status, 0) << counted.err;
    // The byte count takes in the silence of the lost frame, so it is the full 40960.
    EXPECT_TRUE(Contains(counted.err, "decoded 4 frames (1 lost, silence in their place), 4 channels at 48000 Hz, " +
                                          std::to_string(want.size()) + " bytes (discarded)"))
        << counted.err;
    EXPECT_EQ(counted.out, "");
    // Discarding leaves no file for a WAV header to go into, so the two options together are
    // refused.
    EXPECT_EQ(RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", "--discard", "--wav", in}).status, 1);  // usage

    // An output that cannot take the samples fails the run, with a word; the
    // device it was pointed at stays.
    if (access("/dev/full", W_OK) == 0) {
        for (bool asWav : {true, false}) {
            std::vector<std::string> args = {"decode", "-p", kPlugin, "-d", "libav3adec", in, "/dev/full"};
            // Position 5 is right behind "libav3adec", so the option lands before the input and
            // output names.
            if (asWav) args.insert(args.begin() + 5, "--wav");
            const ToolRun full = RunTool(args);
            // With --wav a header has to be written as well, without it samples alone; both ways
            // must end with the same exit code.
            EXPECT_EQ(full.status, 7) << full.err;  // the output cannot be written
            EXPECT_TRUE(Contains(full.err, "cannot write /dev/full")) << full.err;
            EXPECT_EQ(access("/dev/full", F_OK), 0);
        }
    }
    for (const auto& p : {in, wav, raw}) std::remove(p.c_str());
}

// Every layout, from one channel to sixteen, comes out of the tool as the
// library gives it: the plug-in's planes and the tool's interleaving undo
// each other for every channel count.
class Av3aHostToolLayouts : public ::testing::TestWithParam<StreamMode> {};

// Builds the expected bytes by driving the library directly, frame by frame, and compares them
// with the raw file of the tool. No frame is damaged here, so a difference points at the way
// between library and file.
TEST_P(Av3aHostToolLayouts, RawSamplesAreTheLibrarysOwn) {
    const int count = 3;
    const TestStream s = BuildStream(GetParam(), kModel, count);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(count));
    const std::string name = StreamModeName(GetParam());
    // The layout's name is part of the file names, so the cases do not share files even within one
    // process.
    const std::string in = Temp(name + ".av3a"), raw = Temp(name + ".raw");
    FILE* f = fopen(in.c_str(), "wb");
    for (const auto& frame : s.frames) fwrite(frame.data(), 1, frame.size(), f);
    fclose(f);
    const ToolRun r = RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", in, raw});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<uint8_t> first = s.frames[0];
    first.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle* h = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&h, first.data(), kModel.c_str()), 0);
    std::string want;
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (const auto& fr : s.frames) {
        std::vector<uint8_t> header(fr.begin(), fr.begin() + s.headerBytes);
        header.resize(AVS3_MAX_HEADER_BYTES, 0);
        int16_t shift, bytes;
        ASSERT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
        // One frame holds 1024 samples for each channel, interleaved: 1024 values for mono, 16384
        // for sixteen channels.
        std::vector<int16_t> pcm(static_cast<size_t>(s.channels) * 1024);
        ASSERT_EQ(Avs3DecoderLibProcess(h, fr.data() + s.headerBytes, pcm.data(), md.data()), 0);
        for (int16_t v : pcm) want.push_back(static_cast<char>(v & 0xFF)), want.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    Avs3DecoderLibClose(&h);
    const std::string got = Slurp(raw);
    // The size is compared first, because it prints as two short numbers and shows a wrong channel
    // or frame count at once.
    EXPECT_EQ(got.size(), want.size()) << s.channels << " channels";
    EXPECT_TRUE(got == want) << s.channels << " channels";
    std::remove(in.c_str());
    std::remove(raw.c_str());
}

// The last argument names each case after its mode. GoogleTest requires these names to be unique
// and made of letters, digits and underscores, so a new mode needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Modes, Av3aHostToolLayouts,
                         ::testing::Values(StreamMode::Mono, StreamMode::StereoMs, StreamMode::StereoMcr,
                                           StreamMode::Surround51, StreamMode::BedAndObjects, StreamMode::Objects3,
                                           StreamMode::Foa, StreamMode::Hoa2, StreamMode::Hoa3,
                                           StreamMode::Hoa3Directional),
                         [](const ::testing::TestParamInfo<StreamMode>& i) { return StreamModeName(i.param); });

// libav3adec decodes no frame, and says nothing, while its model option is
// left at the plug-in's default; a model file that cannot be read fails
// every frame. The tool says it once, naming the option, and decodes nothing.
TEST(Av3aHostTool, SaysOnceThatTheModelIsMissingAndHowToNameOne) {
    // Three frames, so that a message repeated for each frame would be counted three times below.
    const TestStream s = BuildStream(StreamMode::Mono, kModel, 3);
    const std::string in = Temp("model.av3a"), out = Temp("model.raw");
    FILE* f = fopen(in.c_str(), "wb");
    for (const auto& frame : s.frames) fwrite(frame.data(), 1, frame.size(), f);
    fclose(f);
    for (const std::string& model : {std::string("model.bin"), std::string(), Temp("no_such_model.bin")}) {
        const ToolRun r = RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", "-O", "av3a_model=" + model, in, out});
        EXPECT_EQ(r.status, 5) << "option refused; model '" << model << "': " << r.err;
        size_t said = 0;
        // Counts how often the phrase occurs; the search goes on one character behind the last
        // match until find gives npos.
        for (size_t at = r.err.find("model is missing"); at != std::string::npos;
             at = r.err.find("model is missing", at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << model << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, "-O av3a_model=<path>")) << model << ": " << r.err;
        // A missing model must not be told as damaged frames, which would send the user looking at
        // the stream instead of the option.
        EXPECT_FALSE(Contains(r.err, "lost")) << model << ": " << r.err;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Plain text holds no frame header, so the run ends with a code of its own. The cases in these
// tests tell apart 1 for usage, 4 for no frame found, 5 for the model and 7 for the output; a
// change of these numbers shows here.
TEST(Av3aHostTool, RefusesWhatIsNoAvs3Stream) {
    const std::string in = Temp("junk.av3a"), out = Temp("junk.raw");
    FILE* f = fopen(in.c_str(), "wb");
    fputs("this is not an audio stream at all", f);
    fclose(f);
    const ToolRun r = RunTool({"decode", "-p", kPlugin, "-d", "libav3adec", in, out});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(Contains(r.err, "holds no AVS3 frame")) << r.err;
    std::remove(in.c_str());
    std::remove(out.c_str());
}

}  // namespace
