// orvia-host decode and probe through the real VVC plug-in on conformance
// streams the decoder does not decode: a refused feature is said in one line,
// the same for both commands, with the decoder's failure trace kept for -v;
// a stream that starts where the decoder's random-access rule discards every
// picture gives no frame, and probe's counts agree.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvia_test/files.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

const std::string kTool = orvia_test::buildPath(ORVIA_HOST_TOOL);
const std::string kPlugin = orvia_test::buildPath(VVC_PLUGIN);
const std::string kStreams = orvia_test::sourcePath(VVC_TESTDATA_DIR);

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ToolRun runTool(const std::vector<std::string>& args) {
    ToolRun r;
    const std::string out = orvia_test::makeTempFile("orvia_host_vvc_refusal_out_");
    const std::string err = orvia_test::makeTempFile("orvia_host_vvc_refusal_err_");
    if (out.empty() || err.empty()) {
        ADD_FAILURE() << "no scratch file in " << orvia_test::tempDir();
        return r;
    }
    std::string cmd = quote(kTool);
    for (const std::string& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(out) + " 2>" + quote(err);
    const int status = std::system(cmd.c_str());
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = orvia_test::readFileText(out);
    r.err = orvia_test::readFileText(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

ToolRun decode(const std::string& stream, bool verbose = false) {
    std::vector<std::string> args;
    if (verbose) args.push_back("-v");
    args.insert(args.end(), {"decode", "-p", kPlugin, "-d", "vvc", "--md5", stream});
    return runTool(args);
}

std::map<std::string, std::string> keys(const std::string& report) {
    std::map<std::string, std::string> k;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) k[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return k;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each stream with the feature that keeps it from decoding, as its
// parameter sets carry it (names from the conformance set's descriptions).
struct RefusedCase {
    const char* stream;
    const char* feature;
};

class VvcRefusal : public testing::TestWithParam<RefusedCase> {};

TEST_P(VvcRefusal, DecodeAndProbeSayTheSameOneLineReason) {
    const std::string stream = kStreams + "/" + GetParam().stream;
    const std::string reason =
        "orvia-host: " + stream + ": refused by the decoder: " + GetParam().feature + "\n";

    const ToolRun d = decode(stream);
    EXPECT_EQ(d.exitCode, 6) << d.err;
    EXPECT_TRUE(d.out.empty()) << "no MD5 for a refused stream: " << d.out;
    EXPECT_EQ(count(d.err, reason), 1u) << d.err;
    // The library's trace and the plug-in's status echo stay behind -v.
    EXPECT_EQ(d.err.find("[kemvvc]"), std::string::npos) << d.err;
    EXPECT_EQ(d.err.find("failed:"), std::string::npos) << d.err;
    EXPECT_EQ(d.err.find("Unknown error"), std::string::npos) << d.err;

    const ToolRun p = runTool({"probe", stream});
    EXPECT_EQ(p.exitCode, 6) << p.err;
    EXPECT_EQ(keys(p.out)["refused"], GetParam().feature);
    EXPECT_EQ(p.err, reason);
}

// Damaged copies of a conformance stream (one byte changed): a decode the
// library gives up on names the failure and the decoder's reason, where it
// used to end in "Unknown error occurred"; a picture that decodes but does
// not match the stream's decoded picture hash SEI is counted and named, where
// it used to pass in silence.
struct Damaged {
    size_t offset;   // the byte XORed with 0x5a
    int exitCode;
    const char* said;
};

class VvcDamaged : public testing::TestWithParam<Damaged> {};

TEST_P(VvcDamaged, SaysWhatWentWrong) {
    std::string bytes = orvia_test::readFileText(kStreams + "/ALF_B_Huawei_3.bit");
    ASSERT_GT(bytes.size(), GetParam().offset);
    bytes[GetParam().offset] = static_cast<char>(bytes[GetParam().offset] ^ 0x5a);
    const std::string stream = orvia_test::makeTempFile("orvia_host_vvc_damaged_");
    {
        std::FILE* f = std::fopen(stream.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const ToolRun d = runTool({"decode", "-p", kPlugin, "-d", "vvc", "--annexb", "--md5", stream});
    std::remove(stream.c_str());
    EXPECT_EQ(d.exitCode, GetParam().exitCode) << d.err;
    EXPECT_EQ(count(d.err, GetParam().said), 1u) << d.err;
    EXPECT_EQ(d.err.find("Unknown error"), std::string::npos) << d.err;
}

INSTANTIATE_TEST_SUITE_P(
    AlfB, VvcDamaged,
    testing::Values(
        Damaged{20, 6,
                "access unit 0: decoder vvc failed: Invalid data found when processing input (the decoder: "
                "parseSPS failed with status -1 (line "},
        Damaged{131, 6,
                "access unit 0: decoder vvc failed: Invalid data found when processing input (the decoder: "
                "parsePictureHeader failed with status -1 (line "},
        Damaged{538, 0,
                "3 decoded pictures did not match the decoded picture hash SEI; the first: [kemvvc] POC 0 does not "
                "match its decoded picture hash SEI (MD5)"}));

// With -v the decoder's own lines are all there, the one that names the
// feature and the failure trace, and the tool's line still ends the run.
TEST(VvcRefusalVerbose, ShowsTheDecodersTrace) {
    const std::string stream = kStreams + "/10b422_B_Sony_5.bit";
    const ToolRun v = decode(stream, true);
    EXPECT_EQ(v.exitCode, 6) << v.err;
    EXPECT_NE(v.err.find("[kemvvc] refused: chroma format other than 4:2:0 (not supported by this decoder)\n"
                         "[kemvvc] function is parseSPS, line is "),
              std::string::npos)
        << v.err;
    EXPECT_EQ(count(v.err, "refused by the decoder: chroma format other than 4:2:0\n"), 1u) << v.err;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VvcRefusal,
    testing::Values(RefusedCase{"10b422_B_Sony_5.bit", "chroma format other than 4:2:0"},
                    RefusedCase{"LMCS_B_Dolby_2.bit", "several subpictures"},
                    RefusedCase{"DMVR_A_Huawei_3.bit", "reference picture wraparound"},
                    RefusedCase{"RPR_B_Alibaba_3.bit", "reference picture resampling"},
                    RefusedCase{"GDR_A_ERICSSON_2.bit", "virtual boundaries"}),
    [](const testing::TestParamInfo<RefusedCase>& info) {
        std::string n = info.param.stream;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// One GDR picture and four STSA pictures: H.266 outputs all five, this
// decoder's random-access rule discards them all. decode gives no frame and
// says why; probe reports five coded pictures and none output.
TEST(VvcDiscard, DecodeAndProbeAgreeThatNothingIsOutput) {
    const std::string stream = kStreams + "/STILL_B_ERICSSON_1.bit";
    const ToolRun d = decode(stream);
    EXPECT_EQ(d.exitCode, 6) << d.err;
    EXPECT_TRUE(d.out.empty()) << "no MD5 without a frame: " << d.out;
    EXPECT_NE(d.err.find("no IDR or CRA picture follows, so the decoder discarded every picture"), std::string::npos)
        << d.err;
    EXPECT_NE(d.err.find("no frame decoded from " + stream + ": every picture was discarded"), std::string::npos)
        << d.err;

    const ToolRun p = runTool({"probe", stream});
    EXPECT_EQ(p.exitCode, 6) << p.err;
    std::map<std::string, std::string> k = keys(p.out);
    EXPECT_EQ(k["coded_pictures"], "5");
    EXPECT_EQ(k["output_pictures"], "0");
    EXPECT_NE(p.err.find("no IDR or CRA picture follows, so every picture was discarded"), std::string::npos) << p.err;
}

}  // namespace
