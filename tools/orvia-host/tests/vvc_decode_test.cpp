// orvia-host decode of a VVC Annex B stream through the codec plug-in, built
// here over the test double of the decoder library (its picture units and
// sample formula are in plugins/vvc/plugin/tests/fake_decode_library.cpp):
// raw planar output cropped in output order, 8-bit samples as bytes and deeper
// ones as 16-bit little endian, the MD5 printed, the thread option, and what
// the tool says when pictures are discarded or none comes out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Where this build and its source tree keep them.
const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kFakePlugin = orvia_test::buildPath(VVC_FAKE_PLUGIN);

struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string tempPath(const std::string& name) {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test)
        if (c == '/') c = '_';
    return testing::TempDir() + "orvia_host_vvc_" + std::to_string(getpid()) + "_" + test + "_" + name;
}

ToolRun runTool(const std::vector<std::string>& args) {
    std::string cmd = quote(kTool);
    for (const std::string& a : args) cmd += " " + quote(a);
    const std::string out = tempPath("stdout"), err = tempPath("stderr");
    cmd += " >" + quote(out) + " 2>" + quote(err);
    const int status = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, orvia_test::readFileText(out),
              orvia_test::readFileText(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// MD5 by Python's hashlib, which shares nothing with the tool.
std::string pythonMd5(const std::string& file) {
    const std::string out = tempPath("md5");
    const std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.md5(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
                            quote(file) + " >" + quote(out);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string md5 = orvia_test::readFileText(out);
    std::remove(out.c_str());
    while (!md5.empty() && (md5.back() == '\n' || md5.back() == '\r')) md5.pop_back();
    return md5;
}

// One access unit per picture: an access-unit delimiter, then the unit the
// double reads.
std::string stream(const std::vector<std::string>& units) {
    std::string s;
    for (const std::string& u : units) {
        s += std::string("\0\0\0\1\0\xa1", 6);
        s += std::string("\0\0\0\1", 4) + u;
    }
    return s;
}

// The double's picture n, cropped, as the raw output must hold it.
std::string picture(int n, int w, int h, int depth, int chroma, int l, int r, int t, int b) {
    static const int ux[4] = {1, 2, 2, 1}, uy[4] = {1, 2, 1, 1};
    const int cw = w - l - r, ch = h - t - b;
    std::string bytes;
    for (int p = 0; p < (chroma == 0 ? 1 : 3); ++p) {
        const int pw = p == 0 ? cw : cw / ux[chroma], ph = p == 0 ? ch : ch / uy[chroma];
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                const int v = (x * 3 + y * 5 + p * 7 + n * 11) & ((1 << depth) - 1);
                bytes += static_cast<char>(v & 0xff);
                if (depth > 8) bytes += static_cast<char>(v >> 8);
            }
    }
    return bytes;
}

struct Case {
    const char* name;
    std::vector<std::string> units;
    std::string expected;  // built by the test from the double's formula
};

class HostVvcDecode : public ::testing::TestWithParam<int> {};

std::vector<Case> cases() {
    return {
        {"ten_bit_cropped",
         {"pic 16 8 10 1 2 2 0 2", "pic 16 8 10 1 2 2 0 2"},
         picture(0, 16, 8, 10, 1, 2, 2, 0, 2) + picture(1, 16, 8, 10, 1, 2, 2, 0, 2)},
        {"eight_bit",
         {"pic 24 16 8 1 0 0 0 0"},
         picture(0, 24, 16, 8, 1, 0, 0, 0, 0)},
        // Held pictures come out at the end, latest first (the double's
        // output order), after the one delivered at once.
        {"output_order",
         {"hold 8 8 8 1 0 0 0 0", "hold 8 8 8 1 0 0 0 0", "pic 8 8 8 1 0 0 0 0"},
         picture(2, 8, 8, 8, 1, 0, 0, 0, 0) + picture(1, 8, 8, 8, 1, 0, 0, 0, 0) +
             picture(0, 8, 8, 8, 1, 0, 0, 0, 0)},
    };
}

TEST_P(HostVvcDecode, WritesRawPlanesAndTheirMd5) {
    const Case c = cases()[GetParam()];
    const std::string in = tempPath("in.bit"), out = tempPath("out.yuv");
    std::ofstream(in, std::ios::binary) << stream(c.units);
    const ToolRun r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "-t", "2", in, out});
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    const std::string written = orvia_test::readFileText(out);
    EXPECT_EQ(written, c.expected) << c.name;
    const std::string md5 = pythonMd5(out);
    EXPECT_EQ(r.out, md5 + "  " + out + "\n") << c.name;
    // --md5 alone: the same MD5, no file.
    const ToolRun m = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    EXPECT_EQ(m.out, md5 + "  " + in + "\n");
    std::remove(in.c_str());
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Streams, HostVvcDecode, ::testing::Values(0, 1, 2));

TEST(HostVvcDecodeErrors, ThreadCountReachesTheDecoderOption) {
    const std::string in = tempPath("in.bit");
    std::ofstream(in, std::ios::binary) << stream({"pic 8 8 8 1 0 0 0 0"});
    // frame_threads takes -1..16: 17 is refused as an option, a word as usage.
    EXPECT_EQ(runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--threads", "17", "--md5", in}).exitCode, 5);
    EXPECT_EQ(runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--threads", "many", "--md5", in}).exitCode, 1);
    EXPECT_EQ(runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--threads", "0", "--md5", in}).exitCode, 0);
    std::remove(in.c_str());
}

// -t used to overwrite a -O frame_threads the decoder would have refused:
// two different counts are refused, whichever is out of range.
struct ThreadFlags {
    std::vector<std::string> flags;
    int exitCode;
    const char* said;
};

TEST(HostVvcDecodeErrors, ThreadCountGivenTwiceIsRefusedUnlessItAgrees) {
    const std::string in = tempPath("threads.bit");
    std::ofstream(in, std::ios::binary) << stream({"pic 8 8 8 1 0 0 0 0"});
    const std::vector<ThreadFlags> cases = {
        {{"-O", "frame_threads=99", "-t", "2"}, 5,
         "-t 2 and -O frame_threads=99 both set the decoder's thread count; give one"},
        {{"-t", "2", "-O", "frame_threads=-7"}, 5,
         "-t 2 and -O frame_threads=-7 both set the decoder's thread count; give one"},
        {{"-O", "frame_threads=4", "-t", "2"}, 5,
         "-t 2 and -O frame_threads=4 both set the decoder's thread count; give one"},
        {{"-O", "frame_threads=99"}, 5, "frame_threads"},
        {{"-O", "frame_threads=2", "-t", "2"}, 0, ""},
    };
    for (const ThreadFlags& c : cases) {
        std::vector<std::string> args = {"decode", "-p", kFakePlugin, "-d", "vvc"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"--md5", in});
        const ToolRun r = runTool(args);
        SCOPED_TRACE(c.flags[1]);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    std::remove(in.c_str());
}

TEST(HostVvcDecodeErrors, DiscardedPicturesAreSaid) {
    const std::string in = tempPath("in.bit");
    std::ofstream(in, std::ios::binary) << stream({"discard", "pic 8 8 8 1 0 0 0 0"});
    const ToolRun r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("discarded its pictures until the first CRA picture"), std::string::npos) << r.err;
    std::remove(in.c_str());
}

TEST(HostVvcDecodeErrors, NoPictureIsAFailureWithAReason) {
    const std::string in = tempPath("in.bit");
    std::ofstream(in, std::ios::binary) << stream({"discard", "discard"});
    ToolRun r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_NE(r.err.find("no frame decoded from"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("discarded before a random access point"), std::string::npos) << r.err;
    // Without any discard the reason is the decoder's silence.
    std::ofstream(in, std::ios::binary) << stream({"nothing"});
    r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_NE(r.err.find("the decoder delivered no frame"), std::string::npos) << r.err;
    std::remove(in.c_str());
}

// A failed decode call used to reach the user as "Unknown error occurred"
// (the plug-in returned AVERROR_UNKNOWN): the code now names the failure and
// the decoder's first failure line says where.
struct LibraryFailure {
    const char* unit;
    const char* said;
};

class HostVvcLibraryFailure : public ::testing::TestWithParam<LibraryFailure> {};

TEST_P(HostVvcLibraryFailure, IsNamedWithTheDecodersReason) {
    const std::string in = tempPath("failure.bit");
    std::ofstream(in, std::ios::binary) << stream({"pic 8 8 8 1 0 0 0 0", GetParam().unit});
    const ToolRun r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unknown error occurred"), std::string::npos) << r.err;
    std::remove(in.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HostVvcLibraryFailure,
    ::testing::Values(
        LibraryFailure{"fail -1 parseSliceHeader",
                       "decoder vvc failed: Invalid data found when processing input (the decoder: parseSliceHeader "
                       "failed with status -1 (line 7), call status -1)"},
        LibraryFailure{"fail -26 parseSPS",
                       "decoder vvc failed: Invalid data found when processing input (the decoder: parseSPS failed "
                       "with status -26 (line 7), call status -26)"},
        LibraryFailure{"fail -5 readBits", "decoder vvc failed: Invalid data found when processing input"},
        LibraryFailure{"fail -19 decodeCtu", "decoder vvc failed: Not yet implemented in FFmpeg, patches welcome"},
        LibraryFailure{"fail", "decoder vvc failed: Invalid data found when processing input (the decoder: the "
                               "decoder library returned status -1)"}));

// Pictures that do not match the decoded picture hash SEI are counted and
// the first named, where they used to pass without a word.
TEST(HostVvcDecodeErrors, HashMismatchesAreSaid) {
    const std::string in = tempPath("mismatch.bit");
    std::ofstream(in, std::ios::binary) << stream({"pic 8 8 8 1 0 0 0 0", "mismatch 4", "pic 8 8 8 1 0 0 0 0",
                                                   "mismatch 9", "pic 8 8 8 1 0 0 0 0"});
    const ToolRun r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("2 decoded pictures did not match the decoded picture hash SEI; the first: [kemvvc] POC 4 "
                         "does not match its decoded picture hash SEI (MD5)"),
              std::string::npos)
        << r.err;
    std::remove(in.c_str());
}

TEST(HostVvcDecodeErrors, LibraryFailureStopsTheDecode) {
    const std::string in = tempPath("in.bit");
    std::ofstream(in, std::ios::binary) << stream({"pic 8 8 8 1 0 0 0 0", "fail"});
    const ToolRun r = runTool({"decode", "-p", kFakePlugin, "-d", "vvc", "--md5", in});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_NE(r.err.find("access unit 1"), std::string::npos) << r.err;
    std::remove(in.c_str());
}

}  // namespace
