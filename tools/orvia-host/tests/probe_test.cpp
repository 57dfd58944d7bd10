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
#include "orvia_test/files.h"

namespace {

struct ProbeRun {
    int exitCode;
    std::map<std::string, std::string> keys;
    std::string err;
};

ProbeRun probe(const std::string& stream) {
    // Each test runs in its own process, perhaps at the same time as the
    // others or as the same test in another checkout: its files carry its
    // name and the process id.
    const std::string base = testing::TempDir() + "orvia_host_probe_" + std::to_string(getpid()) + "_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string out = base + "_out.txt";
    const std::string err = base + "_err.txt";
    const std::string cmd = std::string("'") + ORVIA_HOST_TOOL + "' probe '" + stream + "' >'" + out +
                            "' 2>'" + err + "'";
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

const std::string kStreams = VVC_TESTDATA_DIR;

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
    EXPECT_NE(r.keys["message"].find("function is parseSPS"), std::string::npos);
}

TEST(HostProbe, UnreadableStreamIsAnInputError) {
    ProbeRun r = probe("/nonexistent/stream.bit");
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("cannot open"), std::string::npos);
}
