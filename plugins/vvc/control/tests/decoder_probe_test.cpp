// The probe with parsed slice data: per-picture CTU counts and the check that
// every slice ended where it should.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder_probe.h"
#include "decoder_test_streams.h"
#include "orvia_test/files.h"
#include "scratch_streams.h"
#include "stream_scanner.h"

namespace vvc {
namespace test {
namespace {

struct ProbeRun {
  int exitCode = 0;
  std::map<std::string, std::string> keys;
  std::vector<std::string> pictures;
};

// Runs the probe with its output and error text going to scratch streams, then splits each output
// line at its first '='. Repeated "picture" lines are kept in order; a repeat of another key
// overwrites the earlier value. An exit code of -1 means the scratch streams could not be opened
// and the probe was not run.
ProbeRun probeParse(const std::string& path, int threads) {
  ProbeRun run;
  FILE *out, *err;
  if (!openScratchStreams(&out, &err)) {
    run.exitCode = -1;
    return run;
  }
  run.exitCode = vvc_probe_parse(path.c_str(), out, err, threads);
  // The probe leaves the position at the end of what it wrote, so without the rewind nothing would
  // be read back.
  std::rewind(out);
  const std::string text = orvia_test::readStream(out);
  std::fclose(out);
  std::fclose(err);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    // EXPECT_NE does not leave the function. Without this skip, npos + 1 would wrap to 0 and the
    // whole line would be stored as both key and value.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "picture")
      run.pictures.push_back(line.substr(eq + 1));
    else
      run.keys[key] = line.substr(eq + 1);
  }
  return run;
}

TEST(ProbeParse, ReportsParsedCtusOfEveryPicture) {
  for (int threads : {0, 2}) {
    const ProbeRun r = probeParse(testDataDir() + "/BUMP_A_LGE_2.bit", threads);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.keys.at("slices_ended"), "yes");
    EXPECT_EQ(r.keys.at("failed_pictures"), "0");
    EXPECT_EQ(r.keys.at("parsed_pictures"), std::to_string(r.pictures.size()));
    EXPECT_EQ(r.keys.at("coded_pictures"), std::to_string(r.pictures.size()));
    ASSERT_FALSE(r.pictures.empty());
    // "<n> poc <poc> ctus <parsed>/<total> slices <ok>/<count> ok"
    for (const std::string& p : r.pictures) {
      std::istringstream ss(p);
      std::string index, pocKey, ctusKey, ctus, slicesKey, slices, verdict;
      int poc = 0;
      ss >> index >> pocKey >> poc >> ctusKey >> ctus >> slicesKey >> slices >> verdict;
      EXPECT_EQ(verdict, "ok") << p;
      // The two halves are compared as text, so "40/40" passes and "39/40" fails. The check
      // against "0" also rejects "0/0", which would otherwise count as complete.
      const size_t slash = ctus.find('/');
      ASSERT_NE(slash, std::string::npos) << p;
      EXPECT_EQ(ctus.substr(0, slash), ctus.substr(slash + 1)) << p;
      EXPECT_NE(ctus.substr(0, slash), "0") << p;
    }
  }
}

TEST(ProbeParse, RefusedStreamStopsBeforeParsing) {
  const ProbeRun r = probeParse(testDataDir() + "/10b422_B_Sony_5.bit", 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys.count("refused"), 1u);
  EXPECT_TRUE(r.pictures.empty());
  EXPECT_EQ(r.keys.count("parsed_pictures"), 0u);
}

TEST(ProbeParse, UnreadableFile) {
  const ProbeRun r = probeParse(testDataDir() + "/no-such-stream.bit", 0);
  EXPECT_EQ(r.exitCode, 2);
  // A directory opens, but every read of it fails: a failure, never an
  // empty stream parsed with success.
  const ProbeRun d = probeParse(testDataDir(), 0);
  EXPECT_EQ(d.exitCode, 2);
  EXPECT_EQ(d.keys.count("parsed_pictures"), 0u);
  FILE *out, *err;
  ASSERT_TRUE(openScratchStreams(&out, &err));
  // The buffer starts with three bytes so that the empty check below proves a failed read clears
  // old content.
  std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(readProbeFile(testDataDir().c_str(), &bytes, err));
  EXPECT_TRUE(bytes.empty());
  std::rewind(err);
  EXPECT_EQ(orvia_test::readStream(err), "error=cannot read " + testDataDir() + "\n");
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace test
}  // namespace vvc
