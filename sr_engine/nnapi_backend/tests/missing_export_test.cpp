// A libSRQIVExt.so without one of its fourteen entry points: the binding
// names the missing function once and the back end is unavailable for the
// life of the process.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>

#include "srqiv/srqivext_backend.h"
#include "srqiv/srqivext_library.h"

namespace {

int count_logged(const std::string& text) {
    int n = 0;
    for (const auto& e : orvia::platform::log_captured())
        if (e.tag == "QIVJNI" && e.text == text) ++n;
    return n;
}

TEST(SRQIVExtBinding, MissingExportLeavesTheBackEndUnavailable) {
    orvia::platform::log_set_echo(false);
    orvia::platform::set_property("ro.build.version.sdk", "30");
    EXPECT_FALSE(srqiv::load_srqivext_library());
    EXPECT_EQ(srqiv::srqivext_api(), nullptr);
    EXPECT_EQ(count_logged("Fail to link func:QIVModel_get_dcnn_shape\n"), 1);
    // A MediaTek chip qualifies, but there is nothing to run on.
    EXPECT_EQ(srqiv::create_srqivext_backend("", 5, 1), nullptr);
    EXPECT_EQ(count_logged("SRQIVExt is not loaded.\n"), 1);
    // The outcome is kept: no second attempt, no second message.
    EXPECT_FALSE(srqiv::load_srqivext_library());
    EXPECT_EQ(count_logged("Fail to link func:QIVModel_get_dcnn_shape\n"), 1);
}

}  // namespace
