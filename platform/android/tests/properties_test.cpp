/*
 * Reads properties through __system_property_get and checks which source answers: a value set by
 * the test, the environment, or neither. The override table and the SDK variable are emptied
 * before and after each test, since both would otherwise carry over into the next one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/system_properties.h>

#include <cstring>
#include <string>

#include "orvia_platform/properties.h"

namespace {

std::string get(const char* name, int* len = nullptr) {
    char value[PROP_VALUE_MAX];
    // Filled with non-zero bytes, so that a missing terminator is not hidden by a zero that
    // happened to be there.
    std::memset(value, 'z', sizeof value);
    int n = __system_property_get(name, value);
    if (len) *len = n;
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(value));
    return value;
}

class SystemProperty : public ::testing::Test {
protected:
    void SetUp() override {
        orvia::platform::reset_properties();
        unsetenv("ANDROID_PROP_RO_BUILD_VERSION_SDK");
    }
    void TearDown() override { SetUp(); }
};

TEST_F(SystemProperty, UnsetReadsAsEmptyWithLengthZero) {
    // Starts at -1, so that a length of 0 must have come from the call.
    int len = -1;
    EXPECT_EQ(get("ro.build.version.sdk", &len), "");
    EXPECT_EQ(len, 0);
}

TEST_F(SystemProperty, SdkLevelFromTheEnvironment) {
    EXPECT_EQ(orvia::platform::property_env_name("ro.build.version.sdk"),
              "ANDROID_PROP_RO_BUILD_VERSION_SDK");
    setenv("ANDROID_PROP_RO_BUILD_VERSION_SDK", "30", 1);
    int len = 0;
    EXPECT_EQ(get("ro.build.version.sdk", &len), "30");
    EXPECT_EQ(len, 2);
}

TEST_F(SystemProperty, TestFixtureOverridesAndUnsetsTheEnvironment) {
    setenv("ANDROID_PROP_RO_BUILD_VERSION_SDK", "30", 1);
    orvia::platform::set_property("ro.build.version.sdk", "25");
    EXPECT_EQ(get("ro.build.version.sdk"), "25");
    // The variable still holds 30, so the empty answer shows that unsetting hides the environment.
    // Clearing then uncovers it, and the reads go 25, empty, 30.
    orvia::platform::unset_property("ro.build.version.sdk");
    EXPECT_EQ(get("ro.build.version.sdk"), "");
    orvia::platform::clear_property("ro.build.version.sdk");
    EXPECT_EQ(get("ro.build.version.sdk"), "30");
}

TEST_F(SystemProperty, ValueIsCutToTheDeviceMaximum) {
    // 200 characters do not fit, and one place of the buffer goes to the terminator, so
    // PROP_VALUE_MAX - 1 of them remain.
    orvia::platform::set_property("x.long", std::string(200, 'a'));
    int len = 0;
    EXPECT_EQ(get("x.long", &len), std::string(PROP_VALUE_MAX - 1, 'a'));
    EXPECT_EQ(len, PROP_VALUE_MAX - 1);
}

}  // namespace
