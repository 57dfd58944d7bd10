// A Java VM without EGLContextImpl: the lookup fails once and for the
// process. A process of its own, since the engine keeps the first lookup.
#include <orvia_platform/fake_jni.h>

#include "road_fixture.h"

namespace srqiv_test {
namespace {

TEST_F(RoadTest, MissingContextClassGivesNinetyNine) {
    orvia::platform::FakeJvm vm;
    const uint64_t handle = create(std::make_shared<ScriptedBackend>());
    jobject object = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(will_destoy_eglcontext_by_jobject(handle, vm.env(), object), 99);
        EXPECT_FALSE(vm.exception_pending());  // the lookup's exception was cleared
    }
    EXPECT_EQ(count_logged("class EGLContextImpl not found.\n"), 2);
    EXPECT_EQ(vm.global_refs(), 0);
    EXPECT_EQ(release_instance(handle), 0);
}

}  // namespace
}  // namespace srqiv_test
