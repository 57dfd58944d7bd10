// The OpenCL road over Debian's ICD loader and PoCL's CPU device, seen as a
// GPU of a given family through the substitute driver of platform/opencl.
// The runtime is fixed once per process, so every other device family and
// every failure of the loader runs in a child process of this program
// (OpenClChild.Case, selected by ORVIA_CL_CHILD).
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvia_common/half_float.h"
#include "orvia_platform/log_capture.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"
#include "srqiv/cl_runtime.h"
#include "srqiv/lite_network.h"
#include "srqiv/sr_backend.h"

extern char** environ;

namespace {

using namespace srqiv::cl;
using orvia::platform::log_captured;
using orvia::platform::log_contains;

const char* const kTag = "QIVJNI";

// PoCL keeps compiled kernels in a cache; every process starts with an empty
// one of its own so that the measured time is a cold machine's.
void useFreshKernelCache() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("POCL_CACHE_DIR", orvia_test::makeTempDir("pocl_cache").c_str(), 1);
}

int countLogged(const std::string& text) {
    int n = 0;
    for (const auto& e : log_captured())
        if (e.tag == kTag && e.text == text) ++n;
    return n;
}

int errorsLogged() {
    int n = 0;
    for (const auto& e : log_captured())
        if (e.tag == kTag && e.priority >= 6) ++n;
    return n;
}

// The substitute driver's own counters (it is loaded by the ICD loader).
int driverCounter(const char* name) {
    void* lib = dlopen("liborvia_cl_gpu.so", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return -1;
    auto f = reinterpret_cast<int (*)()>(dlsym(lib, name));
    const int value = f != nullptr ? f() : -1;
    dlclose(lib);
    return value;
}

struct Reference {
    int width = 0, height = 0;
    std::vector<float> runs[2];
};

Reference readReference() {
    Reference r;
    std::ifstream in(orvia_test::sourcePath("sr_engine/opencl/tests/fixtures/lite_reference.bin"),
                     std::ios::binary);
    in.read(reinterpret_cast<char*>(&r.width), 4);
    in.read(reinterpret_cast<char*>(&r.height), 4);
    for (auto& run : r.runs) {
        run.resize(size_t(r.width) * r.height * 4);
        in.read(reinterpret_cast<char*>(run.data()), std::streamsize(run.size() * 4));
    }
    EXPECT_TRUE(in.good());
    return r;
}

// The generator's picture: ((x * 7 + y * 13) % 32) / 31.
double picture(int x, int y) { return ((x * 7 + y * 13) % 32) / 31.0; }

bool inHole(const LiteRoi& roi, int c, int r) {
    return c >= roi.x && c < roi.x + roi.width && r > roi.y && r < roi.y + roi.height;
}

// A back end that only owns a lite network.
struct BareBackend : SRBackend {
    void get_alignment(size_t*, size_t*) override {}
    int process(int, int, const srqiv::Stage1Step&, const srqiv::OutputStep&, bool) override { return 0; }
    void post_process(void*, void*, void*, int, int, int, srqiv::SRFrameInfo&) override {}
    void pre_process(void*, void*, int, int, int, int) override {}
    void set_need_rebuild() override {}
    float render_param() override { return 0; }
    int buffer_format() override { return 0; }
};

TEST(LiteClNetworkTest, RunsOnTheSubstituteGpuAndMatchesTheReference) {
    useFreshKernelCache();
    ASSERT_TRUE(loadClEntryTable());
    ClEntryTable* table = getClEntryTable();
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table->library, nullptr);
    EXPECT_FALSE(table->coreSymbolMissing);
    EXPECT_FALSE(table->svmSymbolMissing);  // the ICD loader has OpenCL 2.0's entry points

    ClDeviceRuntime* runtime = getClDeviceRuntime();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->gpuType(), ClGpuType::Mali);
    EXPECT_EQ(runtime->deviceName(), "Mali-G76");
    EXPECT_FLOAT_EQ(runtime->openClVersion(), 2.1f);
    EXPECT_TRUE(runtime->fp16Supported());
    EXPECT_NE(runtime->context(), nullptr);
    EXPECT_GT(runtime->computeUnits(), 0u);
    EXPECT_EQ(countLogged("Use GPU: Mali-G76, ARM, OpenCL 2.1 v1.r26p0-01rel0\n"), 1);
    EXPECT_EQ(getClDeviceRuntime(), runtime);

    std::unique_ptr<LiteClNetwork> net(createLiteClNetwork());
    ASSERT_NE(net, nullptr);
    ASSERT_TRUE(net->ok());
    // One program per kernel, each built with the half-precision options,
    // which the substitute turned into float ones for PoCL.
    EXPECT_EQ(runtime->cachedPrograms(), 6u);
    EXPECT_EQ(driverCounter("orvia_cl_gpu_half_builds"), 6);
    EXPECT_EQ(errorsLogged(), 0);

    const Reference ref = readReference();
    const int W = ref.width, H = ref.height;
    ASSERT_EQ(W, 19);
    // 8-bit pixels with rows 24 bytes apart (not the image's pitch): PoCL 3.1
    // reads and writes single-channel half-float images wrongly, so the
    // half-float input cannot run here; the 8-bit road keeps every
    // intermediate in half precision all the same.
    const int stride = 24;
    std::vector<uint8_t> bytes(size_t(stride) * H, 0xEE);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) bytes[size_t(y) * stride + x] = uint8_t(std::lround(picture(x, y) * 255));
    const int byteType = 1, layout = 2;
    const float scale = 0.002f, zp = 128.0f;
    // The reference rounds every intermediate to half as the device stores
    // it; float summation against float64 can still flip a half rounding and
    // the output's own rounding: within 1 step of 255.
    auto check = [&](const LiteClOutput& out, size_t pitch, const std::vector<float>& want,
                     const LiteRoi* skip, const char* what) {
        int worst = 0;
        std::string first;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                if (skip != nullptr && inHole(*skip, x, y)) continue;
                for (int ch = 0; ch < 4; ++ch) {
                    const int got = static_cast<const uint8_t*>(out.data())[y * pitch + x * 4 + ch];
                    const long expected = std::lround(want[(size_t(y) * W + x) * 4 + ch] * 255.0);
                    const int diff = int(std::labs(got - expected));
                    if (diff > 1 && first.empty())
                        first = "first at x " + std::to_string(x) + " y " + std::to_string(y) + " c " +
                                std::to_string(ch) + ": " + std::to_string(got) + " vs " + std::to_string(expected);
                    worst = std::max(worst, diff);
                }
            }
        EXPECT_LE(worst, 1) << what << ", " << first;
    };

    // Run A: no hole; the whole picture is computed.
    size_t pitch = 0;
    const LiteRoi none{0, 0, 0, 0};
    LiteClOutput a = net->run(&byteType, &layout, bytes.data(), 1, W, H, stride, scale, zp, none, &pitch);
    ASSERT_TRUE(a);
    ASSERT_GE(pitch, size_t(W) * 4);
    check(a, pitch, ref.runs[0], nullptr, "run A");
    EXPECT_TRUE(log_contains(kTag, "Input stride:24 is not equal to cl stride:"));
    EXPECT_EQ(countLogged("Invalidate intermediates of Lite.\n"), 0);
    a.release();

    // Run B: the hole moves in at the same size: the intermediates are cleared
    // inside it, every layer skips it, and the output keeps run A's values
    // there (the row y is computed, the column x is not).
    const LiteRoi hole{5, 3, 6, 5};
    LiteClOutput b = net->run(&byteType, &layout, bytes.data(), 1, W, H, stride, scale, zp, hole, &pitch);
    ASSERT_TRUE(b);
    check(b, pitch, ref.runs[1], nullptr, "run B");
    EXPECT_EQ(countLogged("Invalidate intermediates of Lite.\n"), 1);
    std::vector<uint8_t> first(static_cast<const uint8_t*>(b.data()),
                               static_cast<const uint8_t*>(b.data()) + pitch * H);
    b.release();

    // Run C: same size, data type and hole: nothing is cleared, every image is
    // reused, and the result is run B's.
    LiteClOutput c = net->run(&byteType, &layout, bytes.data(), 1, W, H, stride, scale, zp, hole, &pitch);
    ASSERT_TRUE(c);
    EXPECT_EQ(countLogged("Invalidate intermediates of Lite.\n"), 1);
    EXPECT_EQ(std::memcmp(c.data(), first.data(), first.size()), 0);
    c.release();

    // The network is the only user of the program cache's entries: asking for
    // a built kernel again takes the cached program; an unknown program fails.
    cl_kernel again = runtime->buildKernel("lite_program", "conv3x3_4_4", {});
    EXPECT_NE(again, nullptr);
    if (again != nullptr) clReleaseKernel(again);
    EXPECT_EQ(runtime->cachedPrograms(), 6u);
    EXPECT_EQ(runtime->buildKernel("no_program", "k", {}), nullptr);
    EXPECT_EQ(countLogged("Can't find program source !\n\n"), 1);
    EXPECT_EQ(runtime->cachedPrograms(), 7u);

    // A back end makes its network once, on the first request, on the same
    // runtime (its kernels come from the program cache: no new program).
    BareBackend backend;
    EXPECT_FALSE(backend.lite_requested);
    LiteClNetwork* made = backend.liteNetwork().get();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(backend.lite_requested);
    EXPECT_EQ(backend.liteNetwork().get(), made);
    EXPECT_TRUE(backend.hasLiteNetwork());
    EXPECT_EQ(runtime->cachedPrograms(), 7u);

    // Three channels in a layout other than 1 disable the network for good.
    LiteClOutput refused = net->run(&byteType, &layout, bytes.data(), 3, W, H, stride, scale, zp, hole, &pitch);
    EXPECT_FALSE(refused);
    EXPECT_EQ(countLogged("Unsupported for input data NHWC whose C > 1.\n"), 1);
    const int layoutOne = 1;
    EXPECT_FALSE(net->run(&byteType, &layoutOne, bytes.data(), 1, W, H, stride, scale, zp, hole, &pitch));
    EXPECT_EQ(countLogged("ROI is shut down for some reason.\n"), 1);
    const int zero = 0;
    EXPECT_FALSE(net->run(&zero, &layoutOne, bytes.data(), 1, W, H, stride, scale, zp, hole, &pitch));
    EXPECT_EQ(countLogged("Invalid datatype or layout for lite model.\n"), 1);
}

// Child cases: one process each, started by the parent test below.
struct ChildCase {
    const char* name;
    const char* fixture;   // device fixture file, or null
    const char* libraryDirVar;  // environment variable naming a folder put first on the library path
    const char* vendorsVar;     // environment variable naming another .icd folder
};

const ChildCase kChildren[] = {
    {"adreno", "adreno_640.txt", nullptr, nullptr},
    {"adreno_model_number", "adreno_model_number.txt", nullptr, nullptr},
    {"amd", "amd_gfx1030.txt", nullptr, nullptr},
    {"no_half", "mali_t860_no_half.txt", nullptr, nullptr},
    {"cpu_only", "cpu_only.txt", nullptr, nullptr},
    {"library_does_not_open", "mali_g76.txt", "ORVIA_CL_FAKE_BROKEN", nullptr},
    {"entry_point_missing", "mali_g76.txt", "ORVIA_CL_FAKE_MISSING", nullptr},
    {"nvidia_platform_second", "nvidia.txt", nullptr, "ORVIA_CL_VENDORS_TWO"},
    {"gpu_platform_second", "mali_g76.txt", nullptr, "ORVIA_CL_VENDORS_TWO"},
};

// The platforms' names in the ICD loader's order (through the bound table).
std::vector<std::string> platformNames() {
    std::vector<std::string> names;
    if (!loadClEntryTable()) return names;
    cl_uint count = 0;
    clGetPlatformIDs(0, nullptr, &count);
    std::vector<cl_platform_id> ids(count);
    if (count > 0) clGetPlatformIDs(count, ids.data(), nullptr);
    for (cl_platform_id id : ids) {
        char name[256] = {};
        clGetPlatformInfo(id, CL_PLATFORM_NAME, sizeof(name) - 1, name, nullptr);
        names.push_back(name);
    }
    return names;
}

TEST(OpenClChild, Case) {
    const char* which = std::getenv("ORVIA_CL_CHILD");
    if (which == nullptr) GTEST_SKIP() << "runs only as a child of OpenClFamilies";
    useFreshKernelCache();
    const std::string c = which;
    if (c == "adreno") {
        ClDeviceRuntime* rt = getClDeviceRuntime();
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->gpuType(), ClGpuType::Adreno);
        EXPECT_FLOAT_EQ(rt->openClVersion(), 2.0f);
        // The context was made with Qualcomm's hints, which the driver took.
        EXPECT_EQ(driverCounter("orvia_cl_gpu_hint_contexts"), 1);
        EXPECT_NE(rt->context(), nullptr);
        // The unrolled 8 -> 4 form builds (Adreno's define).
        cl_kernel k = rt->buildKernel("lite_program", "conv3x3_8_4", {});
        EXPECT_NE(k, nullptr);
        if (k != nullptr) clReleaseKernel(k);
        EXPECT_EQ(errorsLogged(), 0);
    } else if (c == "adreno_model_number") {
        // Not exactly Adreno's name, no "Mali", vendor not AMD: Other. A
        // non-Adreno device sends no hints, so PoCL's context is made.
        ClDeviceRuntime* rt = getClDeviceRuntime();
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->gpuType(), ClGpuType::Other);
        EXPECT_FLOAT_EQ(rt->openClVersion(), 3.0f);
        EXPECT_NE(rt->context(), nullptr);
    } else if (c == "amd") {
        ClDeviceRuntime* rt = getClDeviceRuntime();
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->gpuType(), ClGpuType::Amd);
        EXPECT_FLOAT_EQ(rt->openClVersion(), 1.0f);  // no number in the version string
    } else if (c == "no_half") {
        EXPECT_EQ(getClDeviceRuntime(), nullptr);
        EXPECT_EQ(countLogged("Use GPU: Mali-T860, ARM, OpenCL 1.2 v1.r14p0\n"), 1);
        EXPECT_EQ(errorsLogged(), 0);
        EXPECT_EQ(createLiteClNetwork(), nullptr);
        BareBackend backend;
        EXPECT_EQ(backend.liteNetwork(), nullptr);
        EXPECT_TRUE(backend.lite_requested);
        EXPECT_FALSE(backend.hasLiteNetwork());
    } else if (c == "cpu_only") {
        EXPECT_EQ(getClDeviceRuntime(), nullptr);
        EXPECT_EQ(countLogged("Fail to find gpu.\n"), 1);
    } else if (c == "library_does_not_open") {
        EXPECT_EQ(getClDeviceRuntime(), nullptr);
        EXPECT_EQ(getClEntryTable(), nullptr);
        EXPECT_EQ(countLogged("OpenCL init error.\n\n"), 1);
    } else if (c == "entry_point_missing") {
        EXPECT_EQ(getClDeviceRuntime(), nullptr);
        EXPECT_EQ(getClDeviceRuntime(), nullptr);
        ClEntryTable* table = getClEntryTable();
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(table->coreSymbolMissing);
        EXPECT_TRUE(table->svmSymbolMissing);
        EXPECT_EQ(table->clCreateImage2D, nullptr);
        EXPECT_NE(table->clGetPlatformIDs, nullptr);
        EXPECT_EQ(countLogged("Parsing OpenCL symbols error !!! \n\n"), 1);
    } else if (c == "nvidia_platform_second" || c == "gpu_platform_second") {
        // PoCL's platform (no GPU) comes first; only a platform named NVIDIA
        // is moved to the front, so only then is the GPU found.
        const std::vector<std::string> names = platformNames();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0].find("NVIDIA"), std::string::npos) << names[0];
        ClDeviceRuntime* rt = getClDeviceRuntime();
        if (c == "nvidia_platform_second") {
            EXPECT_EQ(names[1], "NVIDIA CUDA");
            ASSERT_NE(rt, nullptr);
            EXPECT_EQ(rt->deviceName(), "NVIDIA GeForce GTX 1080");
            EXPECT_EQ(rt->gpuType(), ClGpuType::Other);
            EXPECT_FLOAT_EQ(rt->openClVersion(), 3.0f);
        } else {
            EXPECT_EQ(rt, nullptr);
            EXPECT_EQ(countLogged("Fail to find gpu.\n"), 1);
        }
    } else {
        FAIL() << "unknown child case " << c;
    }
}

class OpenClFamilies : public ::testing::TestWithParam<ChildCase> {};

TEST_P(OpenClFamilies, ChildProcessPasses) {
    const ChildCase& cc = GetParam();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ORVIA_CL_DEVICE=", 0) == 0 || entry.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
            (cc.vendorsVar != nullptr && entry.rfind("OCL_ICD_VENDORS=", 0) == 0) ||
            entry.rfind("POCL_CACHE_DIR=", 0) == 0 || entry.rfind("GTEST_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back(std::string("ORVIA_CL_CHILD=") + cc.name);
    env.push_back(std::string("ORVIA_CL_DEVICE=") + std::getenv("ORVIA_CL_FIXTURES") + "/" + cc.fixture);
    if (cc.libraryDirVar != nullptr) {
        const char* dir = std::getenv(cc.libraryDirVar);
        ASSERT_NE(dir, nullptr);
        env.push_back(std::string("LD_LIBRARY_PATH=") + dir);
    }
    if (cc.vendorsVar != nullptr) {
        const char* dir = std::getenv(cc.vendorsVar);
        ASSERT_NE(dir, nullptr);
        env.push_back(std::string("OCL_ICD_VENDORS=") + dir);
        // The loader's own order puts GPU platforms first; keep the files'.
        env.push_back("OCL_ICD_PLATFORM_SORT=none");
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=OpenClChild.Case";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child case " << cc.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenClFamilies, ::testing::ValuesIn(kChildren),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
