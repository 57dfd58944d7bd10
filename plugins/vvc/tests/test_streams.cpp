/*
 * Loads the stream test cases from two text files in the data folder and offers helpers to read,
 * assemble and scan bitstreams. The picture facts of info.txt are gathered first and then joined
 * by stream name to the verdicts of expected.txt, which alone decides which cases exist and in
 * what order. Nothing is cached, so each call reads the files again.
 */
#include "test_streams.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "log.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace vvc {
namespace test {

std::string testDataDir() {
  return orvia_test::dataDir("VVC_TESTDATA_DIR", orvia_test::sourcePath(VVC_TESTDATA_DEFAULT).c_str());
}

std::vector<StreamCase> loadStreamCases() {
  const std::string dir = testDataDir();
  std::map<std::string, StreamInfo> infos;
  std::ifstream info(dir + "/info.txt");
  std::string line;
  while (std::getline(info, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string name;
    StreamInfo si;
    ss >> name >> si.width >> si.height >> si.bitDepth >> si.pictures;
    infos[name] = si;
  }
  std::vector<StreamCase> cases;
  std::ifstream expected(dir + "/expected.txt");
  while (std::getline(expected, line)) {
    std::istringstream ss(line);
    StreamCase c;
    std::string verdict;
    // Skips blank lines and names without a verdict. An unknown verdict keeps its case, with none
    // of the three flags set.
    if (!(ss >> c.name >> verdict)) continue;
    c.decode = verdict == "decode";
    c.discard = verdict == "discard";
    c.unsupported = verdict == "unsupported";
    // A name absent from info.txt gets a value-initialised StreamInfo.
    c.info = infos[c.name];
    cases.push_back(c);
  }
  // An empty list would leave callers nothing to run, so a placeholder naming the path goes in,
  // marked for decoding so that decodeStreamNames() returns it too.
  if (cases.empty()) cases.push_back({"missing " + dir + "/expected.txt", true, false, {}});
  return cases;
}

std::vector<std::string> decodeStreamNames() {
  std::vector<std::string> names;
  for (const StreamCase& c : loadStreamCases())
    if (c.decode) names.push_back(c.name);
  return names;
}

std::vector<uint8_t> readStream(const std::string& name) {
  return orvia_test::readFileBytes(testDataDir() + "/" + name);
}

const char* knownRefusal(const std::string& name) {
  static const std::map<std::string, const char*> streams = {
      {"DMVR_A_Huawei_3.bit", "reference picture wraparound"},  // sps/pps wraparound flags 1
      {"GDR_A_ERICSSON_2.bit", "virtual boundaries"},            // GDR refresh boundaries
      {"GDR_B_NOKIA_2.bit", "virtual boundaries"},
      {"LMCS_B_Dolby_2.bit", "several subpictures"},             // two subpictures
  };
  const auto it = streams.find(name);
  return it == streams.end() ? nullptr : it->second;
}

std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

VvcScanResult scanStream(const std::vector<uint8_t>& bytes) {
  FILE* sink = std::fopen("/dev/null", "w");
  setDiagnosticStream(sink);
  VvcStreamScanner scanner;
  scanner.scan(bytes.data(), bytes.size());
  // The sink must be detached before it is closed, or later diagnostics could go to a closed file.
  setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
  return scanner.result();
}

}  // namespace test
}  // namespace vvc
