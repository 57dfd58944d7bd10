// libSRQIV.so as a caller sees it: exactly seven exports, answering as specified.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <set>
#include <string>

#include "srqiv/srqiv.h"
#include "orvia_test/tree_paths.h"

namespace {

std::set<std::string> defined_dynamic_symbols(const std::string& library) {
    std::set<std::string> names;
    FILE* pipe = popen(("nm -D --defined-only " + library).c_str(), "r");
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], type, name[400];
        if (std::sscanf(line, "%63s %c %399s", address, &type, name) == 3) names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(LibSRQIV, ExportsExactlyItsSevenFunctions) {
    const std::set<std::string> expected = {
        "init_instance", "do_super_resolution_with_texture", "release_internal_texture", "release_instance",
        "will_destoy_eglcontext_by_handle", "will_destoy_eglcontext_by_jobject", "_qiv_register_model_"};
    EXPECT_EQ(defined_dynamic_symbols(orvia_test::buildPath(SRQIV_LIBRARY)), expected);
}

TEST(LibSRQIV, AnswersThroughItsExports) {
    // A processor with half precision on SDK level 30, whose chip no back end
    // serves; read when the library loads.
    setenv("ANDROID_PROP_RO_BUILD_VERSION_SDK", "30", 1);
    setenv("ORVIA_PROC_CPUINFO", orvia_test::sourcePath(FP16_CPUINFO).c_str(), 1);
    setenv("ORVIA_SOC0_CHIP_NAME", "/dev/null", 1);
    // By path: under ASan dlopen runs from the sanitizer runtime, which does
    // not carry the build's run path.
    void* library = dlopen(orvia_test::buildPath(SRQIV_LIBRARY).c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&init_instance)>(dlsym(library, "init_instance"));
    auto frame = reinterpret_cast<decltype(&do_super_resolution_with_texture)>(
        dlsym(library, "do_super_resolution_with_texture"));
    auto release_texture =
        reinterpret_cast<decltype(&release_internal_texture)>(dlsym(library, "release_internal_texture"));
    ASSERT_TRUE(init && frame && release_texture);
    uint64_t handle = 1;
    EXPECT_EQ(init(nullptr, nullptr, "", &handle, 5, 1), 9);
    EXPECT_EQ(handle, 0u);
    SRTextureParams params{};
    EXPECT_EQ(frame(0, &params), 7);
    EXPECT_EQ(release_texture(nullptr), 99);
    dlclose(library);
}

}  // namespace
