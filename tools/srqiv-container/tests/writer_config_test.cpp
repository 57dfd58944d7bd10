/*
 * Checks the container writer from both ends. Some tests run the built command-line tool on a JSON
 * configuration and read its output back with srqiv::load_model_container, while the mistakes test
 * calls load_writer_config directly and compares the exact error text. The fixture supplies a
 * temporary folder with small network files for the configurations to name. It also sets
 * SRQIV_MODEL_KEY, which the child process inherits and on which loading in the test process
 * depends too, so the value in force at each call decides the result.
 */
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "srqiv/model_container.h"
#include "writer_config.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace srqiv_tool {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and the
// same key, whatever an earlier test did to the environment.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = orvia_test::makeTempDir("srqiv_writer_");
        ASSERT_FALSE(dir.empty()) << "cannot make a folder in " << orvia_test::tempDir();
        dir_ = dir;
        write("main.hnq", std::string("\x01\x02\x03\x04\x05", 5));
        write("second.hnq", std::string("\x10\x20", 2));
        // The explicit length keeps the zero byte in the middle; built from the bare literal, the
        // string would end after its first byte.
        write("kernel.hnq", std::string("\xF0\x00\x0F", 3));
        setenv("SRQIV_MODEL_KEY", "Wr1ter+Test/Key9", 1);
        orvia::platform::log_set_echo(false);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The temporary stream is destroyed at the end of its statement, so the text is flushed and
    // the file closed before the path is returned and another process opens it. Writing an
    // existing name again replaces its contents.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    // Returns the tool's exit status, or -1 when the command did not exit normally. The shell
    // splits the command at spaces and nothing is quoted, so paths must contain none, and `extra`
    // has to begin with its own space.
    int run_tool(const std::string& config, const std::string& output, const std::string& extra = "") {
        std::string command = orvia_test::buildPath(SRQIV_CONTAINER_TOOL) + " --config " + config + " --output " +
                              output + extra + " 2>/dev/null";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

// Has one entry of kind 3 with the optional members set and one of kind 5 without them, so the
// same file shows both given values and defaults. Leaving out kind 4 is deliberate: the loading
// test relies on it.
const char* kConfig = R"({
  "converter_version": "1.3",
  "watermark": true,
  "backends": [
    { "kind": 3, "four_channel": true, "kernel_input_scale": 0.75, "model_pad": 2,
      "quant_params": { "inmap": [1, 2, 3, 4] },
      "dcnn": { "tensor_name": "dcnn", "byte_offset": 1, "element_count": 2, "element_kind": 1 },
      "main_network": "main.hnq", "kernel_network": "kernel.hnq" },
    { "kind": 5, "main_network": "main.hnq", "second_network": "second.hnq",
      "kernel_network": "kernel.hnq" }
  ]
})";

TEST_F(WriterTest, ToolWritesAContainerTheEngineLoads) {
    std::string config = write("model.json", kConfig);
    std::string output = (dir_ / "model.kbm").string();
    ASSERT_EQ(run_tool(config, output), 0);

    // The last two arguments pick the entry: 1 with false gives the kind 3 one here, and 0 with
    // true the kind 5 one further down.
    auto common = srqiv::load_model_container(output.c_str(), 1, false);
    ASSERT_TRUE(common);
    EXPECT_EQ(common->channel_count, 4);
    // 0.75 has an exact binary form, so comparing floats for equality holds.
    EXPECT_EQ(common->kernel_input_scale, 0.75f);
    EXPECT_EQ(common->model_pad, 2);
    // The object comes back as compact JSON text, without the spaces it has in the configuration.
    EXPECT_EQ(common->quant_params, R"({"inmap":[1,2,3,4]})");
    EXPECT_TRUE(common->watermark);
    EXPECT_EQ(common->dcnn_tensor_name, "dcnn");
    EXPECT_EQ(common->dcnn_byte_offset, 1);
    EXPECT_EQ(common->dcnn_element_count, 2);
    EXPECT_EQ(common->dcnn_element_kind, 1);
    // The loader hands out every network byte complemented: 0x01 in the file becomes 0xFE, and
    // 0x05 becomes 0xFA.
    EXPECT_EQ(common->main_network, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC, 0xFB, 0xFA}));
    EXPECT_EQ(common->kernel_network, (std::vector<uint8_t>{0x0F, 0xFF, 0xF0}));
    EXPECT_FALSE(common->has_second_network);

    auto hiai = srqiv::load_model_container(output.c_str(), 0, true);
    ASSERT_TRUE(hiai);
    EXPECT_EQ(hiai->second_network, (std::vector<uint8_t>{0xEF, 0xDF}));
    // This entry has no "four_channel", so the count falls back to 1.
    EXPECT_EQ(hiai->channel_count, 1);
    EXPECT_FALSE(srqiv::load_model_container(output.c_str(), 0, false));  // no kind 4 entry
}

TEST_F(WriterTest, KeyComesFromAFileOrTheEnvironmentOnly) {
    std::string config = write("model.json", kConfig);
    std::string output = (dir_ / "model.kbm").string();
    std::string key_file = write("key", "Other+Key/File77\n");
    // The environment still holds the fixture's key here, so the failed load below shows that the
    // key file takes precedence. The load after the setenv also shows that the file's final
    // newline is not part of the key.
    ASSERT_EQ(run_tool(config, output, " --key-file " + key_file), 0);
    EXPECT_FALSE(srqiv::load_model_container(output.c_str(), 1, false));
    setenv("SRQIV_MODEL_KEY", "Other+Key/File77", 1);
    EXPECT_TRUE(srqiv::load_model_container(output.c_str(), 1, false));

    unsetenv("SRQIV_MODEL_KEY");
    // With no key at all, or one that is too short, the tool must exit with 1 and leave no output
    // file behind.
    EXPECT_EQ(run_tool(config, (dir_ / "none.kbm").string()), 1);
    EXPECT_EQ(run_tool(config, (dir_ / "none.kbm").string(), " --key-file " + write("short", "short")), 1);
    EXPECT_FALSE(fs::exists(dir_ / "none.kbm"));
}

TEST_F(WriterTest, ConfigurationMistakesAreReported) {
    struct Case {
        const char* json;
        // Null stands for the JSON syntax error, whose message contains the configuration's path
        // and so is known only at run time.
        const char* error;
    };
    // The network files named here exist, so an unreadable file cannot hide the mistake being
    // tested. The second case also lacks "backends", which fixes that the unknown member is the
    // one reported.
    const Case cases[] = {
        {R"({"backends": []})", "\"backends\" must be a non-empty array"},
        {R"({"backend": [{}]})", "configuration: unknown member \"backend\""},
        {R"({"backends": [{"main_network": "main.hnq", "kernel_network": "kernel.hnq"}]})",
         "backends[0]: \"kind\" is required"},
        {R"({"backends": [{"kind": 6, "main_network": "main.hnq", "kernel_network": "kernel.hnq"}]})",
         "backends[0]: \"kind\" must be an integer in [3, 5]"},
        {R"({"backends": [{"kind": 3, "kernel_network": "kernel.hnq"}]})",
         "backends[0]: \"main_network\" is required"},
        {R"({"backends": [{"kind": 5, "main_network": "main.hnq", "kernel_network": "kernel.hnq"}]})",
         "backends[0]: \"second_network\" is required"},
        {R"({"backends": [{"kind": 4, "main_network": "main.hnq", "second_network": "second.hnq",
             "kernel_network": "kernel.hnq"}]})",
         "backends[0]: \"second_network\" belongs to kind 5 only"},
        {R"({"backends": [{"kind": 3, "main_network": "main.hnq", "kernel_network": "kernel.hnq",
             "dcnn": {"element_kind": 2}}]})",
         "backends[0].dcnn: \"element_kind\" must be an integer in [0, 1]"},
        {R"({"backends": [{"kind": 3, "main_network": "main.hnq", "kernel_network": "kernel.hnq",
             "model_pad": 1.5}]})",
         "backends[0]: \"model_pad\" must be an integer in [-2147483648, 2147483647]"},
        {R"({"backends": [{"kind": 3, "main_network": "main.hnq", "kernel_network": "kernel.hnq",
             "quant_params": 3}]})",
         "backends[0]: \"quant_params\" must be an object or a string"},
        {R"({"backends": [)", nullptr},
    };
    for (const Case& c : cases) {
        std::string config = write("bad.json", c.json);
        srqiv::PackageContents contents;
        std::string error;
        EXPECT_FALSE(load_writer_config(config, &contents, &error)) << c.json;
        EXPECT_EQ(error, c.error ? c.error : config + " is not valid JSON");
    }
    srqiv::PackageContents contents;
    std::string error;
    std::string missing = write("missing.json",
                                R"({"backends": [{"kind": 3, "main_network": "absent.hnq",
                                    "kernel_network": "kernel.hnq"}]})");
    EXPECT_FALSE(load_writer_config(missing, &contents, &error));
    // The message gives the path resolved against the configuration's folder, not the bare name
    // from the JSON.
    EXPECT_EQ(error, "backends[0]: cannot read " + (dir_ / "absent.hnq").string());
}

}  // namespace
}  // namespace srqiv_tool
