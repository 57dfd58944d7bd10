// The hnq-model command line, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hnq_model_toolkit/model_builder.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so the child gets
// the same environment as the test.
extern char** environ;

namespace hnq::toolkit {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs hnq-model with the arguments, its output going to `output`; returns its
// exit code, or -1 when it could not run.
int run(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<std::string> argv = {orvia_test::buildPath(HNQ_MODEL_TOOL)};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants an array of char pointers ended by a null. The pointers lead into the
  // strings of argv, which must not change until the child has started.
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: stdout is opened on the file first, then stderr is made a copy of it. The
  // other way round, stderr would keep the test's own stdout. Truncating means the file holds the
  // text of the latest run only.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, with 0 for success.
  if (spawned != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit code, so it gives -1 and cannot be mistaken for an
  // expected 0, 1 or 2.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class HnqModelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of tests running at the same time apart.
    dir_ = fs::path(::testing::TempDir()) /
           ("hnq-model-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns what the latest run printed, on stdout and stderr together, provided that run wrote to
  // out.txt.
  std::string output() const {
    const Bytes text = orvia_test::readFileBytes(dir_ / "out.txt");
    return std::string(text.begin(), text.end());
  }

  fs::path dir_;
};

TEST_F(HnqModelCli, JsonToBinaryToJsonAndRepack) {
  const fs::path bin = dir_ / "model.bin";
  ASSERT_EQ(run({"from-json", orvia_test::buildPath(HNQ_TEST_COVERAGE_JSON), bin.string()}, dir_ / "out.txt"), 0)
      << output();
  EXPECT_EQ(orvia_test::readFileBytes(bin), orvia_test::readFileBytes(orvia_test::buildPath(HNQ_TEST_COVERAGE_MODEL)));

  const fs::path json = dir_ / "dump.json";
  ASSERT_EQ(run({"to-json", bin.string(), json.string()}, dir_ / "out.txt"), 0) << output();
  const fs::path again = dir_ / "again.bin";
  ASSERT_EQ(run({"from-json", json.string(), again.string()}, dir_ / "out.txt"), 0) << output();
  // Going through JSON and back must lose nothing, so the files are compared byte for byte.
  EXPECT_EQ(orvia_test::readFileBytes(again), orvia_test::readFileBytes(bin));

  const fs::path repacked = dir_ / "repacked.bin";
  ASSERT_EQ(run({"repack", bin.string(), repacked.string()}, dir_ / "out.txt"), 0) << output();
  EXPECT_EQ(output(), "identical\n");
  EXPECT_EQ(orvia_test::readFileBytes(repacked), orvia_test::readFileBytes(bin));
}

TEST_F(HnqModelCli, CheckSummarisesAValidModelAndRefusesAnInvalidOne) {
  ModelBuilder model;
  // The input counts as an op, so with the ReLU there are 2 ops, and x and y make 2 tensors, as
  // the summary is expected to say.
  model.input("x", {1, 1, 2, 2});
  model.op(OpType_ReLU, "relu", {"x"}, {"y"});
  model.output("y");
  const Bytes bytes = model.finish();
  const fs::path bin = dir_ / "small.bin";
  // The unnamed stream is destroyed at the end of this statement, which closes the file before the
  // tool reads it.
  std::ofstream(bin, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(run({"check", bin.string()}, dir_ / "out.txt"), 0) << output();
  EXPECT_NE(output().find("ops 2, tensors 2, outputs 1"), std::string::npos) << output();
  EXPECT_NE(output().find("ReLU"), std::string::npos) << output();

  // The coverage model's index values are arbitrary: it verifies but does not validate.
  EXPECT_EQ(run({"check", orvia_test::buildPath(HNQ_TEST_COVERAGE_MODEL)}, dir_ / "out.txt"), 1);
  EXPECT_NE(output().find("validation failed"), std::string::npos) << output();
  EXPECT_EQ(run({"check", (dir_ / "missing.bin").string()}, dir_ / "out.txt"), 1);
  // An unknown command exits with 2, unlike the 1 for a model that cannot be read or is refused.
  EXPECT_EQ(run({"bogus"}, dir_ / "out.txt"), 2);
}

}  // namespace
}  // namespace hnq::toolkit
