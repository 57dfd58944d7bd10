// A processor without half-precision arithmetic: no instance is ever made.
// A process of its own, since the flag is read once when the library loads.
#include "road_fixture.h"
#include "srqiv/device_detection.h"

namespace srqiv_test {
namespace {

TEST_F(RoadTest, NoHalfPrecisionGivesNine) {
    ASSERT_FALSE(srqiv::cpu_has_fp16());
    bool tried = false;
    srqiv::set_backend_creators(nullptr, [&tried](const srqiv::BackendRequest&) {
        tried = true;
        return std::make_shared<ScriptedBackend>();
    });
    uint64_t handle = 42;
    EXPECT_EQ(init_instance(nullptr, nullptr, "", &handle, 5, 1), 9);
    EXPECT_FALSE(tried);
    EXPECT_EQ(handle, 42u);
}

}  // namespace
}  // namespace srqiv_test
