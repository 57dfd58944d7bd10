#include "srqiv/library_latch.h"

#include <dlfcn.h>

#include "probe_fixture.h"

namespace srqiv {
namespace {

using testing::cpuinfo_with;
using testing::DeviceProbeTest;

TEST(LibraryLatch, KeepsASuccessfulOpenAndRetriesAFailedOne) {
    LibraryLatch missing("liborvia_no_such_library.so");
    EXPECT_FALSE(missing.open());
    EXPECT_FALSE(missing.open());
    // liblog.so lies beside the test in the run path.
    LibraryLatch present("liblog.so");
    EXPECT_TRUE(present.open());
    EXPECT_TRUE(present.open());
}

TEST_F(DeviceProbeTest, HiaiIsOnlyTriedOnKirin) {
    device(cpuinfo_with("Qualcomm Technologies, Inc SM8250"), "");
    EXPECT_FALSE(hiai_runtime_available());
    EXPECT_EQ(count_logged("libhiai.so not loaded.\n"), 0);
}

TEST_F(DeviceProbeTest, KirinWithoutTheDdkLogsAndRefusesEveryTime) {
    device(cpuinfo_with("Kirin 990 5G"), "");
    if (dlopen("libhiai.so", RTLD_NOW) != nullptr) {
        // A DDK substitute is present: then the back end is eligible.
        EXPECT_TRUE(hiai_runtime_available());
        return;
    }
    EXPECT_FALSE(hiai_runtime_available());
    EXPECT_FALSE(hiai_runtime_available());
    EXPECT_EQ(count_logged("libhiai.so not loaded.\n"), 2);
}

}  // namespace
}  // namespace srqiv
