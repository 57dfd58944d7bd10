// hnq-model: writes, dumps and checks engine-format models.
//   hnq-model from-json <model.json> <model.bin>   build with flatc --binary
//   hnq-model to-json <model.bin> [<model.json>]   dump as strict JSON (stdout without a path)
//   hnq-model check <model.bin>                     verify, validate and summarise
//   hnq-model repack <model.bin> <out.bin>          object form and back; reports byte identity
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "hnq_model/model_format.h"
#include "hnq_model_toolkit/flatc_json.h"
#include "hnq_model_toolkit/model_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one command per process: main picks it by name and exact argument count, and its result
// becomes the exit status, 0 for success, 1 for a failure reported on stderr, 2 for wrong usage.
// Files are held whole in memory. Model bytes that come from a file or from flatc are verified
// before their fields are read or they are passed on, since FlatBuffers accessors follow offsets
// in the data without checking them.
bool readFile(const char* path, Bytes* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const char* path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Returns the exit status so that a command can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "hnq-model: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: hnq-model from-json <model.json> <model.bin>\n"
               "       hnq-model to-json <model.bin> [<model.json>]\n"
               "       hnq-model check <model.bin>\n"
               "       hnq-model repack <model.bin> <out.bin>\n");
  return 2;
}

int fromJson(const char* input, const char* output) {
  Bytes bytes;
  std::string error;
  if (!hnq::toolkit::modelFromJsonFile(input, &bytes, &error)) return fail(error);
  // Checked before the output is opened, so a buffer that does not verify leaves an existing
  // output file untouched.
  if (!hnq::verifyModelGraph(bytes.data(), bytes.size())) {
    return fail("flatc wrote a buffer that does not verify");
  }
  if (!writeFile(output, bytes.data(), bytes.size()))
    return fail(std::string("cannot write ") + output);
  return 0;
}

int toJson(const char* input, const char* output) {
  Bytes bytes;
  if (!readFile(input, &bytes)) return fail(std::string("cannot read ") + input);
  std::string json, error;
  if (!hnq::toolkit::modelToJson(bytes, &json, &error)) return fail(error);
  if (output == nullptr) {
    // Written by length with nothing appended, so the text on stdout is the same as what the file
    // form stores.
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
  }
  return writeFile(output, json.data(), json.size()) ? 0
                                                     : fail(std::string("cannot write ") + output);
}

int check(const char* input) {
  Bytes bytes;
  if (!readFile(input, &bytes)) return fail(std::string("cannot read ") + input);
  // The order matters: verification shows that offsets stay inside the buffer, and only then may
  // the graph be read, by validation or by the counts below.
  if (!hnq::verifyModelGraph(bytes.data(), bytes.size())) return fail("verification failed");
  const hnq::ModelGraph* graph = hnq::GetModelGraph(bytes.data());
  if (!hnq::validateModelGraph(*graph)) return fail("validation failed");
  const auto* ops = graph->oplist();
  // An ordered map lists the types by number: ops of types 5, 2 and 5 give a line for 2 with x1,
  // then one for 5 with x2.
  std::map<int, int> types;
  // A vector field absent from the buffer reads as null; it is counted as 0 here and in the
  // summary.
  if (ops != nullptr) {
    for (const hnq::ModelOp* op : *ops) ++types[op->type()];
  }
  std::printf("ops %u, tensors %u, outputs %u\n", ops ? ops->size() : 0,
              graph->tensorName() ? graph->tensorName()->size() : 0,
              graph->outputNames() ? graph->outputNames()->size() : 0);
  for (const auto& [type, count] : types) {
    std::printf("  %4d %-24s x%d\n", type, hnq::opTypeName(type), count);
  }
  return 0;
}

// Both outcomes of the comparison exit with 0, so a script must read the printed word. Different
// bytes need not mean different content, because FlatBuffers allows several layouts of the same
// data.
int repack(const char* input, const char* output) {
  Bytes bytes;
  if (!readFile(input, &bytes)) return fail(std::string("cannot read ") + input);
  if (!hnq::verifyModelGraph(bytes.data(), bytes.size())) return fail("verification failed");
  const auto graph = hnq::UnPackModelGraph(bytes.data());
  const Bytes packed = hnq::toolkit::packModelBuffer(*graph);
  if (!writeFile(output, packed.data(), packed.size()))
    return fail(std::string("cannot write ") + output);
  std::printf("%s\n", packed == bytes ? "identical" : "different");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argc includes the program name, so the shortest valid call, such as check with one path, has
  // 3.
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "from-json" && argc == 4) return fromJson(argv[2], argv[3]);
  // Without a second path the null pointer tells toJson to write to stdout.
  if (command == "to-json" && (argc == 3 || argc == 4))
    return toJson(argv[2], argc == 4 ? argv[3] : nullptr);
  if (command == "check" && argc == 3) return check(argv[2]);
  if (command == "repack" && argc == 4) return repack(argv[2], argv[3]);
  return usage();
}
