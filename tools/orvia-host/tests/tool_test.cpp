// Runs the orvia-host executable on small files the tests write, with the
// test plug-in loaded the way the player loads plug-ins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "cli_args.h"
#include "commands.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kTestPlugin = orvia_test::buildPath(ORVIA_TEST_PLUGIN);
// This library loads but registers no plug-in, which the registers_nothing case of the list errors
// relies on.
const std::string kEmptyPlugin = orvia_test::buildPath(ORVIA_EMPTY_PLUGIN);

// What one run of the tool left behind, already copied out of its files, so a later run in the
// same test does not disturb it. exitCode is -1 when the status from std::system is not a normal
// exit, a value no test here expects.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// tool is started. Binary mode keeps them unchanged, and an existing file is replaced.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Makes one shell word of any argument by wrapping it in single quotes, inside which the shell
// expands nothing. A single quote has to close the word, add an escaped quote and open it again:
// a'b becomes 'a'\''b'.
std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The digest as 32 lowercase hex digits, the form the tool prints, computed from the expected
// bytes and not from the tool's output.
std::string md5(const std::string& bytes) {
    uint8_t digest[16];
    av_md5_sum(digest, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    char hex[33];
    // Each call writes two digits and a NUL at 2 * i, and the next call overwrites that NUL. The
    // last one lands at hex[32], hence 33 bytes for 32 digits.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Fixture for the tests that start the tool. path() names files and records them, run() catches a
// run's output in two of them, writeWav() makes input whose samples are known. A file written
// under a name that did not come from path() stays behind after the test.
class ToolTest : public testing::Test {
protected:
    // The test's files carry its name and the process id: the same test may
    // run at the same time in another process (another checkout on the same
    // machine). They are removed when the test ends.
    std::string path(const std::string& name) const {
        // current_test_info() is null outside a running test, so path() cannot be called from
        // static initialisers or from the parameter tables.
        std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised tests have a slash in their name, as in SayWhatIsWrong/missing_input, and
        // it would otherwise be read as a directory that does not exist.
        for (char& c : test)
            if (c == '/') c = '_';
        const std::string file =
            testing::TempDir() + "orvia_host_" + std::to_string(getpid()) + "_" + test + "_" + name;
        // Recorded whether or not anything is ever written there. The same name gives the same
        // path within a test, so asking twice is harmless.
        files_.insert(file);
        return file;
    }
    void TearDown() override {
        // Some names stand for files that were not created, such as missing.wav; remove() then
        // fails and its result is ignored.
        for (const std::string& file : files_) std::remove(file.c_str());
    }
    // Mutable because path() is const and still records names, which lets the const run() and
    // writeWav() use it. A set, since every run() asks for stdout and stderr again.
    mutable std::set<std::string> files_;

    // Runs the tool; arguments are passed verbatim (a glob stays unexpanded).
    ToolRun run(const std::vector<std::string>& args) const {
        // std::system hands the line to a shell, so the tool's path, each argument and both
        // redirect targets have to go through quote().
        std::string cmd = quote(kTool);
        for (const std::string& a : args) cmd += " " + quote(a);
        // A second run in the same test writes over these two files, which is why their text is
        // read into the ToolRun before returning.
        std::string out = path("stdout"), err = path("stderr");
        cmd += " >" + quote(out) + " 2>" + quote(err);
        int status = std::system(cmd.c_str());
        ToolRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, orvia_test::readFileText(out), orvia_test::readFileText(err)};
        return r;
    }

    // A 16-bit PCM WAV file; returns the bytes of its data chunk.
    std::string writeWav(const std::string& file, int channels, int rate, int samples) const {
        std::string data;
        for (int i = 0; i < samples * channels; ++i) {
            // The pattern stays within -10000..9999: i = 0 gives -10000, i = 1 gives -9963, and at
            // i = 541 it wraps (20017 % 20000 = 17) to -9983. Keeping clear of -32768 means every
            // sample can be negated without overflow, as the scale=-1 decode needs.
            auto v = static_cast<int16_t>((i * 37) % 20000 - 10000);
            // Low byte first, as WAV stores samples: -10000 is 0xD8F0 and is written as F0 D8.
            data += static_cast<char>(v & 0xff);
            data += static_cast<char>((v >> 8) & 0xff);
        }
        // Little-endian field of the given width: le(16, 4) gives the bytes 10 00 00 00.
        auto le = [](uint32_t v, int bytes) {
            std::string s;
            for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
            return s;
        };
        // The RIFF size counts what follows it: 36 bytes of header fields plus the samples. For 2
        // channels, 48000 Hz and 4800 samples per channel the data is 19200 bytes, the RIFF size
        // 19236, the byte rate 192000 and the block size 4. Any change to the fields has to keep
        // these sums right.
        std::string wav = "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " +
                          le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) +
                          le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2) + "data" +
                          le(static_cast<uint32_t>(data.size()), 4) + data;
        writeFile(file, wav);
        return data;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ToolTest, ListPrintsWhatThePluginRegistered) {
    ToolRun r = run({"list", kTestPlugin});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "video filter   testVideoFilter")) << r.out;
    EXPECT_TRUE(contains(r.out, "audio filter   testAudioFilter")) << r.out;
    EXPECT_TRUE(contains(r.out, "codec plug-in  test_pcm (codec id 65536, decoder orvia_test_pcm)")) << r.out;
    EXPECT_TRUE(contains(r.out, "decoder        orvia_test_pcm (audio, codec id 65536, options: scale max_samples label)")) << r.out;
    // The text stops after the kind, so the codec id and options of the video decoder are not
    // checked here.
    EXPECT_TRUE(contains(r.out, "decoder        orvia_test_video (video")) << r.out;
}

// One failing command line for ToolListErrors. message need only occur somewhere in standard
// error, so other lines may surround it.
struct BadList {
    const char* name;
    std::vector<std::string> args;
    // In these cases 1 means a command line the tool refuses and 2 a library it cannot use.
    int exitCode;
    const char* message;
};

// GoogleTest finds this overload through the type's namespace and prints the case by name; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const BadList& c, std::ostream* os) { *os << c.name; }

class ToolListErrors : public ToolTest, public testing::WithParamInterface<BadList> {};

TEST_P(ToolListErrors, SayWhatIsWrong) {
    const BadList& c = GetParam();
    ToolRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
}

// The glob reaches the tool unexpanded because run() quotes it. The cases with /etc/hostname and
// /tmp need these to exist on the machine. Case names become test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolListErrors,
    testing::Values(
        BadList{"no_arguments", {"list"}, 1, "usage: orvia-host list"},
        BadList{"unexpanded_glob", {"list", "build/release/lib/liborvia_plugin_*.so"}, 2,
                "no plug-in library matches build/release/lib/liborvia_plugin_*.so (nothing built yet?)"},
        BadList{"missing_file", {"list", "/nonexistent/libx.so"}, 2, "no such plug-in library: /nonexistent/libx.so"},
        BadList{"registers_nothing", {"list", kEmptyPlugin}, 2, "registers nothing"},
        BadList{"not_a_library", {"list", "/etc/hostname"}, 2, "cannot load /etc/hostname"},
        BadList{"a_directory", {"list", "/tmp"}, 2, "/tmp is not a file"},
        BadList{"unknown_command", {"frobnicate"}, 1, "unknown command 'frobnicate'"}),
    [](const testing::TestParamInfo<BadList>& info) { return info.param.name; });

TEST_F(ToolTest, ListGoesOnAfterABadLibrary) {
    // The bad library comes first: finding the filter of the second one in the output shows that
    // the loop went on. The exit code still reports the failure.
    ToolRun r = run({"list", "/nonexistent/libx.so", kTestPlugin});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.out, "testAudioFilter")) << r.out;
    EXPECT_TRUE(contains(r.err, "1 of 2 libraries registered plug-ins")) << r.err;
}

TEST_F(ToolTest, DecodeRunsTheExternalDecoderOnAWavFile) {
    std::string wav = path("in.wav"), raw = path("out.pcm");
    std::string pcm = writeWav(wav, 2, 48000, 4800);
    ToolRun r = run({"decode", "-p", kTestPlugin, "-d", "orvia_test_pcm", wav, raw});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With no options the decoder passes samples through, so the raw output equals the data chunk
    // without its 44-byte header.
    EXPECT_EQ(orvia_test::readFileText(raw), pcm);
    // Standard output is exactly one line: digest, two spaces, output path.
    EXPECT_EQ(r.out, md5(pcm) + "  " + raw + "\n");

    // Options reach the decoder's private data; found by codec plug-in name too.
    r = run({"decode", "-p", kTestPlugin, "-d", "test_pcm", "-O", "scale=-1", wav, raw});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string decoded = orvia_test::readFileText(raw);
    // Has to hold before the loop below, which indexes decoded by the length of pcm.
    ASSERT_EQ(decoded.size(), pcm.size());
    // Rebuilds sample i from its two bytes. The casts to uint8_t stop a negative char from
    // spreading its sign over the other byte: F0 D8 becomes 0xD8F0, then -10000.
    auto sample = [](const std::string& s, size_t i) {
        return static_cast<int16_t>(static_cast<uint8_t>(s[2 * i]) | (static_cast<uint8_t>(s[2 * i + 1]) << 8));
    };
    // An odd step over interleaved stereo visits both channels in turn: sample 0 is left, 97
    // right, 194 left.
    for (size_t i = 0; i < pcm.size() / 2; i += 97) ASSERT_EQ(sample(decoded, i), -sample(pcm, i)) << i;
}

TEST_F(ToolTest, DecodeSplitsAnnexBStreamsAndDrainsDelayedDecoders) {
    // Two pictures: parameter sets, picture header and a slice each time.
    std::string stream;
    // Appends one NAL unit: a four-byte start code, then a two-byte header whose second byte holds
    // the type in its upper five bits, so type 19 gives 0x99. The start code needs its explicit
    // length, because a literal that begins with NUL would otherwise make an empty string.
    auto nal = [&](int type, const std::string& payload) {
        stream += std::string("\0\0\0\1", 4) + static_cast<char>(0) + static_cast<char>(type << 3 | 1) + payload;
    };
    nal(15, "sps");
    nal(19, "ph");
    nal(8, std::string("\0slice", 6));
    // A new picture header starts the second access unit, with no delimiter between the two.
    nal(19, "ph2");
    nal(0, std::string("\0more", 5));
    std::string in = path("in.266"), raw = path("out.yuv");
    writeFile(in, stream);
    // The size comes from the options and not from the stream: 4x2 with two 2x1 chroma planes
    // makes 12 bytes a picture, 24 for the whole file.
    ToolRun r = run({"decode", "-p", kTestPlugin, "-d", "orvia_test_video", "-O", "width=4", "-O",
                 "height=2", in, raw});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The second picture has no successor to mark its end, so it is counted only if the end of the
    // file closes it too.
    EXPECT_TRUE(contains(r.err, "2 access units")) << r.err;
    // Each picture: 4x2 luma of the unit's byte sum, then 2x1 U (size) and V (first byte).
    const std::string pictureHeader("\0\0\0\1\0\x99", 6);
    // The inner find stops at the first picture header and the outer one starts a byte later,
    // giving the second header. Here that is offset 29: 9 bytes for sps, 8 for ph and 12 for the
    // slice.
    size_t split = stream.find(pictureHeader, stream.find(pictureHeader) + 1);
    ASSERT_NE(split, std::string::npos);
    std::string expected;
    // The first unit is 29 bytes long and its bytes add up to 1428, so its picture is eight bytes
    // of 148 (1428 & 0xff), two of 29 and two of 0. V is 0 because each unit begins with a start
    // code.
    for (const std::string& unit : {stream.substr(0, split), stream.substr(split)}) {
        unsigned sum = 0;
        for (char c : unit) sum += static_cast<uint8_t>(c);
        expected += std::string(8, static_cast<char>(sum & 0xff)) +
                    std::string(2, static_cast<char>(unit.size() & 0xff)) + std::string(2, '\0');
    }
    EXPECT_EQ(orvia_test::readFileText(raw), expected);
    EXPECT_EQ(r.out, md5(expected) + "  " + raw + "\n");
}

// One failing decode for ToolDecodeErrors, which supplies the command, the plug-in and the file
// arguments around extra.
struct BadDecode {
    const char* name;
    std::vector<std::string> extra;  // flags before input and output
    // Passes a path that was not written in place of the WAV file.
    bool missingInput;
    // In these cases 1 is wrong usage, 3 an unknown decoder, 4 an input that cannot be used and 5
    // an option the decoder refuses.
    int exitCode;
    const char* message;
};

void PrintTo(const BadDecode& c, std::ostream* os) { *os << c.name; }

class ToolDecodeErrors : public ToolTest, public testing::WithParamInterface<BadDecode> {};

TEST_P(ToolDecodeErrors, SayWhatIsWrong) {
    const BadDecode& c = GetParam();
    std::string wav = path("in.wav");
    writeWav(wav, 1, 8000, 100);
    std::vector<std::string> args = {"decode", "-p", kTestPlugin};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(c.missingInput ? path("missing.wav") : wav);
    // An output path is given in every case, which is what makes --discard a usage error in
    // discard_with_output.
    args.push_back(path("out.raw"));
    ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(r.out.empty()) << "no MD5 for a failed run";
}

// no_such_stream asks a video decoder to read a WAV file, which holds audio alone. The list of
// registered names in unknown_decoder has to be updated when the test plug-in gains a decoder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolDecodeErrors,
    testing::Values(
        BadDecode{"unknown_decoder", {"-d", "vvc"}, false, 3, "unknown decoder 'vvc' (registered: orvia_test_pcm, orvia_test_video)"},
        BadDecode{"missing_input", {"-d", "orvia_test_pcm"}, true, 4, "cannot open"},
        BadDecode{"unknown_option", {"-d", "orvia_test_pcm", "-O", "speed=2"}, false, 5, "has no option 'speed'"},
        BadDecode{"out_of_range", {"-d", "orvia_test_pcm", "-O", "scale=9"}, false, 5, "value out of range"},
        BadDecode{"not_key_value", {"-d", "orvia_test_pcm", "-O", "scale"}, false, 1, "is not key=value"},
        BadDecode{"no_decoder_flag", {}, false, 1, "usage: orvia-host decode"},
        BadDecode{"discard_with_output", {"-d", "orvia_test_pcm", "--discard"}, false, 1, "usage: orvia-host decode"},
        BadDecode{"no_such_stream", {"-d", "orvia_test_video"}, false, 4, "has no video stream"}),
    [](const testing::TestParamInfo<BadDecode>& info) { return info.param.name; });

TEST_F(ToolTest, DecodeOfAFileLibavformatCannotReadFails) {
    std::string junk = path("junk.bin");
    // The file exists and can be opened, so exit code 4 here comes from its content, the same code
    // as for a missing input.
    writeFile(junk, std::string(64, '\x07'));
    ToolRun r = run({"decode", "-p", kTestPlugin, "-d", "orvia_test_pcm", junk, path("out.raw")});
    EXPECT_EQ(r.exitCode, 4) << r.err;
}

TEST_F(ToolTest, DecodeDiscardCountsFramesWithoutWritingOrHashing) {
    std::string wav = path("in.wav");
    std::string pcm = writeWav(wav, 2, 48000, 4800);
    ToolRun r = run({"decode", "-p", kTestPlugin, "-d", "orvia_test_pcm", "--discard", wav});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The comma and space before the number make the match exact at its front: 19200 would
    // otherwise also be found inside 119200.
    EXPECT_TRUE(contains(r.err, ", " + std::to_string(pcm.size()) + " bytes (discarded) in ")) << r.err;
    EXPECT_TRUE(r.out.empty()) << "no MD5 of frames that were not hashed: " << r.out;
    // Asking for a digest of frames that are to be dropped contradicts itself and is refused as
    // usage.
    r = run({"decode", "-p", kTestPlugin, "-d", "orvia_test_pcm", "--md5", "--discard", wav});
    EXPECT_EQ(r.exitCode, 1) << r.err;
}

TEST_F(ToolTest, DecodeIntoAFullDeviceFailsWithoutAnMd5) {
    // Frames are written on a thread of their own: a write that fails there
    // must still stop the decode with the output's exit code, whether it
    // fails in the middle of the stream or at the end.
    for (int samples : {48000, 100}) {
        std::string wav = path("in.wav");
        writeWav(wav, 2, 48000, samples);
        // /dev/full can be opened but fails each write with no space left, so no real disk has to
        // fill up. The two lengths give 192000 and 400 bytes of samples.
        ToolRun r = run({"decode", "-p", kTestPlugin, "-d", "orvia_test_pcm", wav, "/dev/full"});
        EXPECT_EQ(r.exitCode, 7) << samples << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "cannot write /dev/full")) << r.err;
        EXPECT_TRUE(r.out.empty()) << "no MD5 for a failed run";
    }
}

// The parameter is whether --inline is passed; both modes must give the same result.
class ToolFilter : public ToolTest, public testing::WithParamInterface<bool> {};

TEST_P(ToolFilter, PushesAudioThroughTheFilterAndWritesTheResult) {
    const bool inlineMode = GetParam();
    std::string wav = path("in.wav"), raw = path("out.pcm");
    std::string pcm = writeWav(wav, 2, 44100, 10000);
    std::vector<std::string> args = {"filter", "-p", kTestPlugin, "-f", "test_audio",
                                     "--json", "{\"gain\": 0.5}", "--fps", "30"};
    if (inlineMode) args.push_back("--inline");
    args.insert(args.end(), {wav, raw});
    ToolRun r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string out = orvia_test::readFileText(raw);
    // Checks that no samples are lost at the end of the input, and protects the loop below, which
    // reads out by the length of pcm.
    ASSERT_EQ(out.size(), pcm.size()) << "every frame came back";
    for (size_t i = 0; i < pcm.size(); i += 2) {
        auto in = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8));
        auto got = static_cast<int16_t>(static_cast<uint8_t>(out[i]) | (static_cast<uint8_t>(out[i + 1]) << 8));
        // in / 2 rounds towards zero while the filter may round otherwise: for -9963 the test
        // computes -4981 and accepts -4982 as well.
        ASSERT_LE(std::abs(got - in / 2), 1) << "sample " << i / 2;
    }
    EXPECT_EQ(r.out, md5(out) + "  " + raw + "\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolFilter, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "inline" : "worker_thread";
                         });

// One failing filter command for ToolFilterErrors; extra goes between the plug-in and the file
// arguments.
struct BadFilter {
    const char* name;
    std::vector<std::string> extra;
    int exitCode;
    const char* message;
};

void PrintTo(const BadFilter& c, std::ostream* os) { *os << c.name; }

class ToolFilterErrors : public ToolTest, public testing::WithParamInterface<BadFilter> {};

TEST_P(ToolFilterErrors, SayWhatIsWrong) {
    const BadFilter& c = GetParam();
    std::string wav = path("in.wav");
    writeWav(wav, 2, 8000, 100);
    std::vector<std::string> args = {"filter", "-p", kTestPlugin};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {wav, path("out.raw")});
    ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
}

// bad_plugin adds a second -p after the test plug-in, so the run must fail even though test_audio
// is registered by the first library. video_filter names a filter that exists but is of the wrong
// kind, and shares exit code 3 with an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolFilterErrors,
    testing::Values(
        BadFilter{"unknown_filter", {"-f", "zel"}, 3, "unknown audio filter 'zel' (registered: testAudioFilter)"},
        BadFilter{"video_filter", {"-f", "test_video"}, 3, "is a video filter"},
        BadFilter{"sofa_elsewhere", {"-f", "test_audio", "--sofa", "/any.sofa"}, 1,
                  "--sofa is used only by the zel filter, on 4-channel (first-order ambisonic) input"},
        BadFilter{"refused_option", {"-f", "test_audio", "--json", "not json"}, 5, "refused option"},
        BadFilter{"bad_plugin", {"-p", "/nonexistent/lib.so", "-f", "test_audio"}, 2, "no such plug-in library"}),
    [](const testing::TestParamInfo<BadFilter>& info) { return info.param.name; });

// A plug-in's warning reaches the user whether or not the tool is verbose,
// and -v is taken before the command as well as among its arguments.
struct VerbosityCase {
    const char* name;
    std::vector<std::string> before;  // before the command
    std::vector<std::string> after;   // right after the command
};

void PrintTo(const VerbosityCase& c, std::ostream* os) { *os << c.name; }

class ToolVerbosity : public ToolTest, public testing::WithParamInterface<VerbosityCase> {};

TEST_P(ToolVerbosity, PluginWarningsAreAlwaysShown) {
    const VerbosityCase& c = GetParam();
    std::string wav = path("in.wav");
    writeWav(wav, 2, 8000, 100);
    std::vector<std::string> args = c.before;
    args.push_back("filter");
    args.insert(args.end(), c.after.begin(), c.after.end());
    // Text that is not JSON makes the test filter both warn and refuse, so one run shows the
    // plug-in's own message and the tool's error.
    args.insert(args.end(), {"-p", kTestPlugin, "-f", "test_audio", "--json", "not json", wav,
                             path("out.raw")});
    ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_TRUE(contains(r.err, "W/testAudioFilter: options not json item\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "refused option")) << r.err;
}

// Both spellings are covered, -v ahead of the command and --verbose after it.
INSTANTIATE_TEST_SUITE_P(Cases, ToolVerbosity,
                         testing::Values(VerbosityCase{"quiet", {}, {}},
                                         VerbosityCase{"verbose_before_the_command", {"-v"}, {}},
                                         VerbosityCase{"verbose_among_the_arguments", {}, {"--verbose"}}),
                         [](const testing::TestParamInfo<VerbosityCase>& info) { return info.param.name; });

TEST_F(ToolTest, ListTakesVerboseAnywhere) {
    ToolRun r = run({"list", kTestPlugin, "-v"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "audio filter   testAudioFilter")) << r.out;
    // Every library is good here and the count still appears; ListGoesOnAfterABadLibrary sees the
    // same line without -v because one library failed.
    EXPECT_TRUE(contains(r.err, "1 of 1 libraries registered plug-ins")) << r.err;
}

// Every command answers --help with its own usage on standard output and runs
// nothing; -h does the same wherever it stands among the command's arguments.
TEST_F(ToolTest, EveryCommandShowsItsOwnUsage) {
    int commands = 0;
    // The table has no length: an entry with a null name ends it. A command added there is covered
    // by this test without a change.
    for (const orvia_host::Command* c = orvia_host::kCommands; c->name != nullptr; ++c) {
        ++commands;
        ToolRun r = run({c->name, "--help"});
        EXPECT_EQ(r.exitCode, 0) << c->name << ": " << r.err;
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the whole text.
        EXPECT_EQ(r.out.rfind(std::string("usage: orvia-host [-v] ") + c->name + " ", 0), 0u) << r.out;
        EXPECT_TRUE(contains(r.out, c->usage)) << r.out;
        EXPECT_TRUE(r.err.empty()) << c->name << ": " << r.err;
    }
    // Without this the test would pass on an empty table, having checked nothing.
    EXPECT_GE(commands, 3);
    // The library and the decoder would each be an error if the tool got as far as using them, so
    // exit code 0 shows that -h is answered first.
    ToolRun r = run({"decode", "-p", "/nonexistent/lib.so", "-d", "vvc", "-h", "in.266"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: orvia-host [-v] decode ", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// Flags that take a number refuse anything else, naming the flag, before any
// plug-in is loaded; a number passes on (here to the unknown filter).
struct NumberCase {
    const char* name;
    std::vector<std::string> flags;
    int exitCode;
    const char* message;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class ToolNumericOptions : public ToolTest, public testing::WithParamInterface<NumberCase> {};

TEST_P(ToolNumericOptions, AreValidated) {
    const NumberCase& c = GetParam();
    std::string wav = path("in.wav");
    writeWav(wav, 2, 8000, 100);
    // No filter has this name, so the exit code tells how far the run came: 1 is a refused number,
    // 3 means the numbers were accepted and the filter lookup failed.
    std::vector<std::string> args = {"filter", "-p", kTestPlugin, "-f", "nosuch"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {wav, path("out.raw")});
    ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
}

// The tool's side, on both roads of "filter" (the value table is below).
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolNumericOptions,
    testing::Values(
        NumberCase{"yaw_word", {"--yaw", "abc"}, 1, "orvia-host: --yaw takes a number, not 'abc'\n"},
        NumberCase{"fps_zero", {"--fps", "0"}, 1, "orvia-host: --fps takes a positive number, not '0'\n"},
        NumberCase{"numbers_pass", {"--yaw", "-30.5", "--speed", "1.5"}, 3, "unknown audio filter 'nosuch'"}),
    [](const testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

// Which values a numeric flag takes, in the tool's own parser.
struct NumberValue {
    const char* text;
    bool positive;  // the flag takes only numbers above zero
    bool accepted;
};

class NumericValues : public testing::TestWithParam<NumberValue> {};

TEST_P(NumericValues, AreNumbersOrRefused) {
    const NumberValue& c = GetParam();
    // argv needs writable char pointers, so the flag and the text are held in strings that outlive
    // the call.
    std::string flag = "--yaw", text = c.text, value;
    char* argv[] = {flag.data(), text.data()};
    int i = 0;
    EXPECT_EQ(orvia_host::takeNumber(2, argv, &i, &value, c.positive), c.accepted) << c.text;
    // The value is stored and the index moved onto it even when the number is refused: for 12deg
    // the call returns false with value 12deg and i at 1.
    EXPECT_EQ(value, c.text);
    EXPECT_EQ(i, 1);
}

// Several refused texts are ones strtod would take in whole or in part: 12deg, a leading space,
// nan, inf and 0x10. 1e999 is well formed but too large for a double. Zero passes or fails by the
// positive flag alone. Tests are named by index because the texts hold characters a test name may
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumericValues,
    testing::Values(NumberValue{"0", false, true}, NumberValue{"-30.5", false, true},
                    NumberValue{"+2e1", false, true}, NumberValue{"29.97", true, true},
                    NumberValue{".5", true, true}, NumberValue{"abc", false, false},
                    NumberValue{"", false, false}, NumberValue{"12deg", false, false},
                    NumberValue{" 12", false, false}, NumberValue{"1e999", false, false},
                    NumberValue{"nan", false, false}, NumberValue{"inf", false, false},
                    NumberValue{"0x10", false, false}, NumberValue{"-", false, false},
                    NumberValue{"0", true, false}, NumberValue{"-1", true, false}),
    [](const testing::TestParamInfo<NumberValue>& info) { return "case" + std::to_string(info.index); });

TEST(NumericValues, MissingValueIsRefused) {
    std::string flag = "--fps", value;
    // One element with no null after it, so takeNumber has to compare the index with the count,
    // here 1, before it looks for a value.
    char* argv[] = {flag.data()};
    int i = 0;
    EXPECT_FALSE(orvia_host::takeNumber(1, argv, &i, &value, true));
}

TEST_F(ToolTest, FilterOfAMissingInputFails) {
    ToolRun r = run({"filter", "-p", kTestPlugin, "-f", "test_audio", path("missing.wav"), path("o")});
    // The same exit code and wording as decode gives for an input that cannot be opened.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(contains(r.err, "cannot open")) << r.err;
}

}  // namespace
