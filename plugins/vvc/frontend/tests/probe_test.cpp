// The probe command's function on the conformance streams: key=value lines,
// exit code 0 for accepted streams and non-zero for refused or unreadable ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "orvia_test/files.h"
#include "scratch_streams.h"
#include "stream_scanner.h"
#include "test_streams.h"

namespace vvc {
namespace {

using test::testDataDir;

// A key printed twice keeps its last value. An exitCode of -1 means the scratch streams could not
// be opened and the probe was not run.
struct ProbeRun {
  int exitCode = 0;
  std::map<std::string, std::string> keys;
  std::string errors;
};

// Runs the probe with two scratch streams in place of its output and error files, then parses what
// it wrote to them.
ProbeRun probe(const std::string& path) {
  ProbeRun run;
  FILE *out, *err;
  if (!test::openScratchStreams(&out, &err)) {
    run.exitCode = -1;
    return run;
  }
  run.exitCode = vvc_probe(path.c_str(), out, err);
  // Writing leaves the position at the end, so the stream is rewound first. It is also closed
  // here, so each one can be slurped just once.
  auto slurp = [](FILE* f) {
    std::rewind(f);
    std::string text = orvia_test::readStream(f);
    std::fclose(f);
    return text;
  };
  std::istringstream lines(slurp(out));
  run.errors = slurp(err);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << "not a key=value line: " << line;
    // The split is at the first '=', so a value may contain another one.
    if (eq != std::string::npos) run.keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return run;
}

TEST(Probe, DecodeStreamReportsItsProperties) {
  const ProbeRun r = probe(testDataDir() + "/CROP_A_Panasonic_4.bit");
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // The stream's numbers as info.txt and the conformance window give them.
  std::ifstream info(testDataDir() + "/info.txt");
  std::string name, line;
  std::string width, height, depth, pictures;
  while (std::getline(info, line)) {
    std::istringstream ss(line);
    ss >> name;
    if (name == "CROP_A_Panasonic_4.bit") ss >> width >> height >> depth >> pictures;
  }
  // Stops here when info.txt is missing or has no entry for the stream, instead of comparing
  // against empty strings.
  ASSERT_FALSE(width.empty());
  EXPECT_EQ(r.keys.at("width"), width);
  EXPECT_EQ(r.keys.at("height"), height);
  EXPECT_EQ(r.keys.at("bit_depth"), depth);
  EXPECT_EQ(r.keys.at("output_pictures"), pictures);
  EXPECT_EQ(r.keys.at("chroma_format"), "4:2:0");
  EXPECT_EQ(r.keys.at("profile"), "Main 10");
  EXPECT_EQ(r.keys.at("tier"), "Main");
  // For these keys only their presence is checked, not their value.
  for (const char* key : {"level", "coded_width", "coded_height", "coded_pictures"})
    EXPECT_EQ(r.keys.count(key), 1u) << key;
  EXPECT_EQ(r.keys.count("refused"), 0u);
}

TEST(Probe, RefusedStreamNamesFeatureAndMessage) {
  const ProbeRun r = probe(testDataDir() + "/10b422_B_Sony_5.bit");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys.at("refused"), "chroma format other than 4:2:0");
  // rfind with position 0 matches only at the start, so this is a prefix test; the line number
  // that follows in the message is left open.
  EXPECT_EQ(r.keys.at("message").rfind("[kemvvc] function is parseSPS, line is ", 0), 0u)
      << r.keys.at("message");
}

TEST(Probe, UnreadableFileFails) {
  const ProbeRun r = probe(testDataDir() + "/no_such_stream.bit");
  // 2 keeps a file that cannot be opened apart from a refused stream, which gives 1.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.errors.find("error=cannot open"), std::string::npos);
}

TEST(Probe, EveryConformanceStreamGivesAVerdict) {
  int streams = 0;
  for (const test::StreamCase& c : test::loadStreamCases()) {
    const std::string& name = c.name;
    ++streams;
    const ProbeRun r = probe(testDataDir() + "/" + name);
    if (r.exitCode == 0) {
      // An accepted stream must be one the case list marks as decodable or as discarded; a
      // discarded one is accepted but outputs no picture.
      EXPECT_TRUE(c.decode || c.discard) << name;
      EXPECT_EQ(r.keys.count("width"), 1u) << name;
      if (c.discard) {
        EXPECT_EQ(r.keys.at("output_pictures"), "0") << name;
      }
    } else {
      EXPECT_EQ(r.exitCode, 1) << name;
      EXPECT_EQ(r.keys.count("refused"), 1u) << name;
      EXPECT_EQ(r.keys.count("message"), 1u) << name;
    }
  }
  // Without this lower bound an empty case list would pass, as the loop would check nothing.
  EXPECT_GE(streams, 150);
}

}  // namespace
}  // namespace vvc
