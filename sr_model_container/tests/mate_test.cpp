// libSRQIVMate: its three image symbols, its registration at load, and that the
// registered image is a container the engine's loader accepts.
//
// This test links the container library itself, which defines
// _qiv_register_model_, and exports it: the loader then binds libSRQIVMate's
// call to this copy, so the test sees exactly what the library registers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "srqiv/model_container.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    out = orvia_test::readStream(pipe);
    pclose(pipe);
    return out;
}

std::vector<uint8_t> complemented_file(const std::string& path) {
    std::vector<uint8_t> bytes = orvia_test::readFileBytes(path);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
    return bytes;
}

TEST(SRQIVMate, ExportsTheThreeImageSymbols) {
    // name -> nm symbol type
    std::map<std::string, char> found;
    std::string table = run(std::string("nm -D --defined-only ") + orvia_test::buildPath(SRQIV_MATE_LIBRARY));
    ASSERT_FALSE(table.empty()) << "nm produced nothing (is binutils installed?)";
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        std::string line = table.substr(start, end - start);
        start = end == std::string::npos ? table.size() : end + 1;
        char address[64], type, name[256];
        if (std::sscanf(line.c_str(), "%63s %c %255s", address, &type, name) == 3) found[name] = type;
    }
    ASSERT_TRUE(found.count("_binary_model_kbm_start")) << table;
    ASSERT_TRUE(found.count("_binary_model_kbm_end")) << table;
    ASSERT_TRUE(found.count("_binary_model_kbm_size")) << table;
    EXPECT_EQ(found["_binary_model_kbm_size"], 'A');  // an absolute symbol
    EXPECT_NE(std::string("RrDd").find(found["_binary_model_kbm_start"]), std::string::npos);
    // The registration call is resolved from libSRQIV, not defined here.
    EXPECT_FALSE(found.count("_qiv_register_model_"));
}

TEST(SRQIVMate, RegistersItsImageOnceWhenLoaded) {
    ASSERT_EQ(srqiv::registered_model_image().data, nullptr);
    void* mate = dlopen(orvia_test::buildPath(SRQIV_MATE_LIBRARY).c_str(), RTLD_NOW);
    ASSERT_NE(mate, nullptr) << dlerror();
    auto* start = static_cast<const uint8_t*>(dlsym(mate, "_binary_model_kbm_start"));
    auto* end = static_cast<const uint8_t*>(dlsym(mate, "_binary_model_kbm_end"));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    // An absolute symbol's value is its address as dlsym reports it.
    const size_t size = reinterpret_cast<size_t>(dlsym(mate, "_binary_model_kbm_size"));

    srqiv::ModelImage image = srqiv::registered_model_image();
    EXPECT_EQ(image.data, start);
    EXPECT_EQ(image.length, static_cast<size_t>(end - start));
    EXPECT_EQ(image.length, size);

    // A second load of the loaded library runs no constructor.
    _qiv_register_model_(nullptr, 0);
    void* again = dlopen(orvia_test::buildPath(SRQIV_MATE_LIBRARY).c_str(), RTLD_NOW);
    EXPECT_EQ(again, mate);
    EXPECT_EQ(srqiv::registered_model_image().data, nullptr);
    dlclose(again);

    // The image is a container the loader takes, with the build's own key.
    _qiv_register_model_(start, size);
    unsetenv("SRQIV_MODEL_KEY");
    orvia::platform::log_set_echo(false);
    // Every entry carries trained one-channel networks, the HiAI entry its
    // own (trained for that road); its second part is empty (one-channel
    // models run no second network).
    struct Entry {
        int selector;
        bool hiai;
        int channels;
        const char* main;
        const char* kernel;
    };
    for (const Entry e : {Entry{1, false, 1, "/main_c1.hnq", "/kernel_c1.hnq"},
                          Entry{0, false, 1, "/main_c1.hnq", "/kernel_c1.hnq"},
                          Entry{0, true, 1, "/main_hiai_c1.hnq", "/kernel_hiai_c1.hnq"}}) {
        auto container = srqiv::load_model_container("", e.selector, e.hiai);
        ASSERT_TRUE(container) << e.selector << " " << e.hiai;
        EXPECT_EQ(container->channel_count, e.channels);
        EXPECT_EQ(container->main_network, complemented_file(orvia_test::sourcePath(SRQIV_MODEL_DIR) + e.main));
        EXPECT_EQ(container->kernel_network, complemented_file(orvia_test::sourcePath(SRQIV_MODEL_DIR) + e.kernel));
        EXPECT_EQ(container->has_second_network, e.hiai);
        EXPECT_TRUE(container->second_network.empty());
        EXPECT_EQ(container->dcnn_tensor_name, "dcnn.weight");
        EXPECT_EQ(container->dcnn_element_count, 9216);
        EXPECT_EQ(container->dcnn_element_kind, 0);
    }
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI", "Load registered model.\n"));
    _qiv_register_model_(nullptr, 0);
    dlclose(mate);
}

}  // namespace
