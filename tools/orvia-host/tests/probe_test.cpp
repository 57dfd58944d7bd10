// orvia-host probe on conformance streams: an accepted stream, a refused one
// and an unreadable path.
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "orvia_test/files.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

struct ProbeRun {
    int exitCode;
    std::map<std::string, std::string> keys;
    std::string err;
};

ProbeRun probe(const std::string& stream, const std::vector<std::string>& flags = {}) {
    // Scratch files with names no other test or checkout can hold.
    const std::string out = orvia_test::makeTempFile("orvia_host_probe_out_");
    const std::string err = orvia_test::makeTempFile("orvia_host_probe_err_");
    std::string cmd = "'" + orvia_test::buildPath(ORVIA_HOST_TOOL) + "' probe ";
    for (const std::string& flag : flags) cmd += flag + " ";
    cmd += "'" + stream + "' >'" + out + "' 2>'" + err + "'";
    const int status = std::system(cmd.c_str());
    ProbeRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, orvia_test::readFileText(err)};
    std::istringstream lines(orvia_test::readFileText(out));
    std::remove(out.c_str());
    std::remove(err.c_str());
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << "not a key=value line: " << line;
        if (eq == std::string::npos) continue;
        r.keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

const std::string kStreams = orvia_test::sourcePath(VVC_TESTDATA_DIR);

}  // namespace

TEST(HostProbe, AcceptedStreamReportsItsSequence) {
    ProbeRun r = probe(kStreams + "/8b420_A_Bytedance_2.bit");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.keys["chroma_format"], "4:2:0");
    EXPECT_EQ(r.keys["bit_depth"], "8");
    EXPECT_EQ(r.keys["width"], "832");   // after the conformance window
    EXPECT_EQ(r.keys["height"], "480");
    EXPECT_EQ(r.keys["output_pictures"], "49");
    EXPECT_FALSE(r.keys["profile"].empty());
    EXPECT_FALSE(r.keys["level"].empty());
    EXPECT_EQ(r.keys.count("refused"), 0u);
    // The slice data of every picture was parsed, each slice to its end.
    EXPECT_EQ(r.keys["parsed_pictures"], r.keys["coded_pictures"]);
    EXPECT_EQ(r.keys["failed_pictures"], "0");
    EXPECT_EQ(r.keys["slices_ended"], "yes");
}

TEST(HostProbe, RefusedStreamNamesTheFeatureAndFails) {
    ProbeRun r = probe(kStreams + "/10b422_B_Sony_5.bit");
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_FALSE(r.keys["refused"].empty());
    // The decoder's failure trace is a developer's: only with -v.
    EXPECT_EQ(r.keys.count("message"), 0u);
    ProbeRun v = probe(kStreams + "/10b422_B_Sony_5.bit", {"-v"});
    EXPECT_EQ(v.exitCode, 6);
    EXPECT_NE(v.keys["message"].find("function is parseSPS"), std::string::npos);
}

// Refused streams: besides the report, one line on standard error names the
// feature (the same line decode gives).
struct RefusedCase {
    const char* stream;
    const char* feature;
};

class HostProbeRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(HostProbeRefused, SaysTheFeatureInOneLine) {
    ProbeRun r = probe(kStreams + "/" + GetParam().stream);
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.keys["refused"], GetParam().feature);
    EXPECT_EQ(r.err, "orvia-host: " + kStreams + "/" + GetParam().stream + ": refused by the decoder: " +
                         GetParam().feature + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostProbeRefused,
    testing::Values(RefusedCase{"10b422_B_Sony_5.bit", "chroma format other than 4:2:0"},
                    RefusedCase{"WRAP_D_InterDigital_4.bit", "reference picture wraparound"}),
    [](const testing::TestParamInfo<RefusedCase>& info) {
        std::string n = info.param.stream;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// Files that are not VVC Annex B streams: one line says so, nothing is
// reported, and it is an input error.
struct NotVvcCase {
    const char* name;
    std::string bytes;
    const char* why;
};

void PrintTo(const NotVvcCase& c, std::ostream* os) { *os << c.name; }

class HostProbeNotVvc : public testing::TestWithParam<NotVvcCase> {};

TEST_P(HostProbeNotVvc, IsSaidInOneLine) {
    const NotVvcCase& c = GetParam();
    const std::string path = orvia_test::writeTempFile("orvia_host_probe_not_vvc_", c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(path.empty());
    ProbeRun r = probe(path);
    std::remove(path.c_str());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(r.keys.empty());
    EXPECT_EQ(r.err, "orvia-host: " + path + " is not a VVC stream: " + c.why + "\n");
}

// The tool's side: one case of each reason (the byte-level table is in
// annexb_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    Files, HostProbeNotVvc,
    testing::Values(
        NotVvcCase{"empty", "", "it is empty"},
        NotVvcCase{"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                   "it does not start with an Annex B start code (00 00 01)"},
        // An HEVC VPS (0x40 0x01: the bit VVC keeps zero is set).
        NotVvcCase{"hevc", std::string("\0\0\0\x01\x40\x01\x0c\x01", 8),
                   "its first NAL unit header is not a VVC one"}),
    [](const testing::TestParamInfo<NotVvcCase>& info) { return info.param.name; });

TEST(HostProbe, UnreadableStreamIsAnInputError) {
    ProbeRun r = probe("/nonexistent/stream.bit");
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("cannot open"), std::string::npos);
}

namespace {

// The conformance stream without the slices of its random access points:
// all of them, or only those of the first IRAP picture. Parameter sets,
// headers and the other pictures stay, so the stream starts (and, without any
// IRAP, stays) at pictures the decoder cannot start from.
std::string withoutRandomAccess(const std::string& name, bool all) {
    const std::string in = orvia_test::readFileText(kStreams + "/" + name);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= in.size(); ++i)
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) starts.push_back(i);
    std::string out;
    int irapPictures = 0;
    bool inIrap = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t s = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : in.size();
        const int type = s + 4 < in.size() ? (static_cast<uint8_t>(in[s + 4]) >> 3) & 31 : 31;
        const bool vcl = type < 12, irap = type >= 7 && type <= 9;
        if (vcl && irap && !inIrap) ++irapPictures;
        if (vcl) inIrap = irap;
        if (vcl && irap && (all || irapPictures == 1)) continue;
        out.append(in, s, e - s);
    }
    const std::string path = testing::TempDir() + "orvia_host_probe_" + std::to_string(getpid()) + "_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() + ".bit";
    std::ofstream(path, std::ios::binary) << out;
    return path;
}

}  // namespace

#if ORVIA_HOST_PROBE_PARSES
TEST(HostProbe, DiscardedPicturesAreSaidOnTheTerminal) {
    const std::string stream = withoutRandomAccess("8b420_A_Bytedance_2.bit", false);
    ProbeRun r = probe(stream);
    std::remove(stream.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("discarded until the first CRA picture"), std::string::npos) << r.err;
    EXPECT_NE(r.keys["parsed_pictures"], "0");
}

// A stream of one GDR and four STSA pictures: the decoder discards all of
// them (no IDR or CRA picture comes), so the report's counts say that no
// picture is output, as decode outputs none.
TEST(HostProbe, StreamStartingAtAGdrPictureOutputsNothing) {
    ProbeRun r = probe(kStreams + "/STILL_B_ERICSSON_1.bit");
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_EQ(r.keys["coded_pictures"], "5");
    EXPECT_EQ(r.keys["output_pictures"], "0");
    EXPECT_EQ(r.keys["parsed_pictures"], "0");
    // No CRA picture comes: the message does not promise one.
    EXPECT_EQ(r.err.find("until the first CRA picture"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no IDR or CRA picture follows, so every picture was discarded"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("every picture was discarded before a random access point"), std::string::npos) << r.err;
}

TEST(HostProbe, StreamWithoutAnyPictureFailsWithAReason) {
    const std::string stream = withoutRandomAccess("8b420_A_Bytedance_2.bit", true);
    ProbeRun r = probe(stream);
    std::remove(stream.c_str());
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_EQ(r.keys["parsed_pictures"], "0");
    EXPECT_NE(r.err.find("no picture parsed from"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("discarded before a random access point"), std::string::npos) << r.err;
}
#endif
