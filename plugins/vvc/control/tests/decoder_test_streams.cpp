#include "decoder_test_streams.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "log.h"

namespace vvc {
namespace test {

std::string testDataDir() {
  const char* dir = std::getenv("VVC_TESTDATA_DIR");
  return dir && *dir ? dir : VVC_TESTDATA_DEFAULT;
}

std::vector<StreamCase> loadStreamCases() {
  std::vector<StreamCase> cases;
  std::ifstream expected(testDataDir() + "/expected.txt");
  std::string line;
  while (std::getline(expected, line)) {
    std::istringstream ss(line);
    StreamCase c;
    std::string verdict;
    if (!(ss >> c.name >> verdict)) continue;
    c.decode = verdict == "decode";
    cases.push_back(c);
  }
  return cases;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

const char* knownRefusal(const std::string& name) {
  static const std::map<std::string, const char*> streams = {
      {"DMVR_A_Huawei_3.bit", "reference picture wraparound"},
      {"GDR_A_ERICSSON_2.bit", "virtual boundaries"},
      {"GDR_B_NOKIA_2.bit", "virtual boundaries"},
      {"LMCS_B_Dolby_2.bit", "several subpictures"},
  };
  const auto it = streams.find(name);
  return it == streams.end() ? nullptr : it->second;
}

DecodeRun decodeStream(const std::vector<uint8_t>& bytes, int threads, int schedulingMode) {
  DecodeRun run;
  FILE* sink = std::fopen("/dev/null", "w");
  setDiagnosticStream(sink);
  {
    VvcDecoder decoder;
    decoder.onPictureFinished = [&run](const VvcPictureReport& r) { run.pictures.push_back(r); };
    FailureCapture capture;
    run.status = decoder.create(threads > 0 ? 2 : 0, 0, threads, threads > 0 ? 2 : 1,
                                schedulingMode);
    if (run.status == 0) run.status = decoder.decodeBytes(bytes.data(), bytes.size());
    decoder.flush();
    run.failureLine = capture.firstLine();
    decoder.destroy();
  }
  setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
  return run;
}

std::vector<std::vector<uint8_t>> splitNalUnits(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> units;
  ByteStreamReader reader;
  reader.setInput(bytes.data(), bytes.size());
  for (;;) {
    std::vector<uint8_t> unit;
    ByteStreamStats stats;
    const bool end = reader.readNalUnit(unit, stats);
    if (!unit.empty()) units.push_back(std::move(unit));
    if (end) break;
  }
  return units;
}

std::vector<uint8_t> joinNalUnits(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace test
}  // namespace vvc
