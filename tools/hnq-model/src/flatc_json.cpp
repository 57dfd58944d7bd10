// Runs the schema compiler as a child process: a fixed program path and an
// argument vector (no shell), inside a private temporary directory.
#include "hnq_model_toolkit/flatc_json.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hnq_model/verify.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

// Converts models by running flatc as a child process and exchanging files with it in a temporary
// directory that lasts as long as the call. The input is written there under a fixed name, so the
// output, named after the input's stem, can be found and read back. JSON in memory is first
// written to a file and then takes the file route, which makes a second directory. Failures return
// false with a message in error.
extern char** environ;

namespace hnq::toolkit {
namespace {

namespace fs = std::filesystem;

// A directory of our own under the temporary directory the environment names
// (TMPDIR; a test's TEST_TMPDIR), removed with everything in it when it goes
// out of scope.
class TempDir {
 public:
  TempDir() : path_(orvia_test::makeTempDir("hnq-model-")) {}
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Check this before using operator/: with an empty path it yields a bare relative name, which
  // lands in the working directory.
  bool ok() const { return !path_.empty(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

bool readAll(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeAll(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Runs flatc with the given arguments; its output goes to `log`.
bool runFlatc(const std::vector<std::string>& args, const fs::path& log, std::string* error) {
  std::vector<std::string> argv = {HNQ_FLATC_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // Taken only once argv is complete, because a growing vector moves its strings and would leave
  // these pointers dangling.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: stderr then joins stdout in the log. The other way round it would
  // go to the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the message below uses that value and not
  // errno.
  const int spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = std::string("cannot run ") + HNQ_FLATC_PATH + ": " + std::strerror(spawned);
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait with EINTR while the child still runs, so only other errors
  // end it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = "lost the flatc process";
      return false;
    }
  }
  // A child killed by a signal has no exit status and counts as a failure too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string output;
  readAll(log, &output);
  *error = "flatc failed: " + output;
  return false;
}

}  // namespace

bool modelFromJsonFile(const std::string& jsonPath, std::vector<uint8_t>* bytes,
                       std::string* error) {
  TempDir dir;
  if (!dir.ok()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  // flatc names its output after the input's stem; copy the input under a
  // fixed name so that the output's name is known.
  std::error_code ec;
  fs::copy_file(jsonPath, dir / "model.json", ec);
  if (ec) {
    *error = "cannot read " + jsonPath;
    return false;
  }
  // Joining with an empty name ends the path in a separator, so flatc takes it as a directory and
  // not as the start of a file name.
  if (!runFlatc({"--binary", "--no-warnings", "-o", (dir / "").string(), orvia_test::sourcePath(HNQ_MODEL_SCHEMA),
                 (dir / "model.json").string()},
                dir / "flatc.log", error)) {
    return false;
  }
  std::string binary;
  if (!readAll(dir / "model.bin", &binary)) {
    *error = "flatc wrote no model";
    return false;
  }
  bytes->assign(binary.begin(), binary.end());
  return true;
}

bool modelFromJson(const std::string& json, std::vector<uint8_t>* bytes, std::string* error) {
  TempDir dir;
  if (!dir.ok() || !writeAll(dir / "input.json", json.data(), json.size())) {
    *error = "cannot write a temporary file";
    return false;
  }
  // dir stays alive until this call returns, which is long enough for the callee to copy
  // input.json into its own directory.
  return modelFromJsonFile((dir / "input.json").string(), bytes, error);
}

bool modelToJson(const std::vector<uint8_t>& bytes, std::string* json, std::string* error) {
  if (!verifyModelGraph(bytes.data(), bytes.size())) {
    *error = "not a valid engine model";
    return false;
  }
  TempDir dir;
  if (!dir.ok() || !writeAll(dir / "model.bin", bytes.data(), bytes.size())) {
    *error = "cannot write a temporary file";
    return false;
  }
  // With --raw-binary flatc accepts a buffer that has no file identifier, so the verification
  // above must come first. What follows -- is the binary to dump; the schema stands before it.
  if (!runFlatc({"--json", "--strict-json", "--raw-binary", "--no-warnings", "-o",
                 (dir / "").string(), orvia_test::sourcePath(HNQ_MODEL_SCHEMA), "--", (dir / "model.bin").string()},
                dir / "flatc.log", error)) {
    return false;
  }
  if (!readAll(dir / "model.json", json)) {
    *error = "flatc wrote no JSON";
    return false;
  }
  return true;
}

}  // namespace hnq::toolkit
