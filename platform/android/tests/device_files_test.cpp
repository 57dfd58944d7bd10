// The device's files through the C library's own opens, the way a library
// reads them: every entry point the substitute wraps gives the same answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvia_platform/device_files.h"
#include "orvia_test/temp_files.h"

namespace op = orvia::platform;

namespace {

// One way of opening and reading a whole file; false when it cannot be opened.
using Reader = bool (*)(const char* path, std::string* text);

bool read_stdio(FILE* f, std::string* text) {
    if (!f) return false;
    char buf[7];  // small, so that texts take several reads
    size_t n;
    text->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    fclose(f);
    return true;
}

bool read_fd(int fd, std::string* text) {
    if (fd < 0) return false;
    char buf[7];
    ssize_t n;
    text->clear();
    while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, size_t(n));
    close(fd);
    return true;
}

bool with_fopen(const char* p, std::string* t) { return read_stdio(fopen(p, "r"), t); }
bool with_fopen64(const char* p, std::string* t) { return read_stdio(fopen64(p, "r"), t); }
bool with_open(const char* p, std::string* t) { return read_fd(open(p, O_RDONLY), t); }
bool with_open64(const char* p, std::string* t) { return read_fd(open64(p, O_RDONLY | O_CLOEXEC), t); }
bool with_ifstream(const char* p, std::string* t) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *t = s.str();
    return true;
}

struct Way {
    const char* name;
    Reader read;
};

class DeviceFiles : public ::testing::TestWithParam<Way> {
protected:
    void TearDown() override {
        op::reset_device_files();
        unsetenv("ORVIA_PROC_CPUINFO");
        unsetenv("ORVIA_SOC0_CHIP_NAME");
        for (const std::string& path : fixtures_) std::remove(path.c_str());
    }
    std::string write_fixture(const std::string& name, const std::string& text) {
        // A fresh name each: the other ways of opening run as other processes at
        // the same time, and rewriting a shared fixture would empty it under them.
        std::string path = orvia_test::makeTempFile(name + "_");
        std::ofstream(path, std::ios::binary) << text;
        fixtures_.push_back(path);
        return path;
    }
    bool read(const char* path, std::string* text) { return GetParam().read(path, text); }

    std::vector<std::string> fixtures_;
};

TEST_P(DeviceFiles, FixturesNamedByTheEnvironmentReplaceTheDeviceFilesUnchanged) {
    const std::string cpuinfo =
        "processor\t: 0\nBogoMIPS\t: 38.40\nHardware\t: Qualcomm Technologies, Inc SM8250\n";
    setenv("ORVIA_PROC_CPUINFO", write_fixture("cpuinfo", cpuinfo).c_str(), 1);
    setenv("ORVIA_SOC0_CHIP_NAME", write_fixture("chip_name", "SM_LAHAINA\n").c_str(), 1);
    std::string text;
    ASSERT_TRUE(read("/proc/cpuinfo", &text));
    EXPECT_EQ(text, cpuinfo);
    ASSERT_TRUE(read("/sys/devices/soc0/chip_name", &text));
    EXPECT_EQ(text, "SM_LAHAINA\n");  // the line break is part of the file
}

TEST_P(DeviceFiles, AMissingFixtureOrAnEmptyOverrideCannotBeOpened) {
    setenv("ORVIA_SOC0_CHIP_NAME", "/nonexistent/chip_name", 1);
    std::string text;
    EXPECT_FALSE(read("/sys/devices/soc0/chip_name", &text));
    op::override_proc_cpuinfo(op::FileProbe{});
    errno = 0;
    EXPECT_FALSE(read("/proc/cpuinfo", &text));
    EXPECT_EQ(errno, ENOENT);
}

TEST_P(DeviceFiles, AnOverrideWinsOverTheEnvironmentAndCanBeDropped) {
    setenv("ORVIA_PROC_CPUINFO", "/nonexistent", 1);
    op::override_proc_cpuinfo(op::FileProbe{"Hardware\t: MT6877\n"});
    std::string text;
    ASSERT_TRUE(read("/proc/cpuinfo", &text));
    EXPECT_EQ(text, "Hardware\t: MT6877\n");
    op::override_proc_cpuinfo(std::nullopt);
    EXPECT_FALSE(read("/proc/cpuinfo", &text));  // back to the environment's fixture
}

TEST_P(DeviceFiles, AnyDevicePathCanBeOverridden) {
    op::override_device_file("/sys/devices/soc0/family", op::FileProbe{"Snapdragon\n"});
    std::string text;
    ASSERT_TRUE(read("/sys/devices/soc0/family", &text));
    EXPECT_EQ(text, "Snapdragon\n");
}

TEST_P(DeviceFiles, OtherFilesAndThisMachinesOwnAreUntouched) {
    const std::string other = write_fixture("other", "just a file\n");
    setenv("ORVIA_PROC_CPUINFO", other.c_str(), 1);
    std::string text;
    ASSERT_TRUE(read(other.c_str(), &text));
    EXPECT_EQ(text, "just a file\n");
    unsetenv("ORVIA_PROC_CPUINFO");
    ASSERT_TRUE(read("/proc/cpuinfo", &text));  // Linux always has it
    EXPECT_NE(text.find("processor"), std::string::npos);
    EXPECT_FALSE(read("/nonexistent/file", &text));
}

INSTANTIATE_TEST_SUITE_P(Opens, DeviceFiles,
                         ::testing::Values(Way{"fopen", with_fopen}, Way{"fopen64", with_fopen64},
                                           Way{"open", with_open}, Way{"open64", with_open64},
                                           Way{"ifstream", with_ifstream}),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

TEST(DeviceFilesWrite, CreatingAFileStillPassesItsMode) {
    // A folder of its own, so the file does not exist before open creates it.
    const std::string dir = orvia_test::makeTempDir("created_by_open_");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/created_by_open";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
