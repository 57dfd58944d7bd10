// The filter's build over libsrlite ("normal_sr"), over the real libsrlite on
// Mesa: the JSON configuration option, pass-through cases and the frame road
// from the first frame to doubled pictures. What both builds share is tested
// over the libSRQIV build (sr_filter_test) and through both plug-ins
// (plugin_load_test).
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/host_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sr_video_filter.h"
#include "srlite_test_support/picture_reference.h"

namespace srlite::testing {
void reject_framebuffer_at(int n);
}

namespace {

using Orvia::srVideoFilter;

class NormalSrFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvia::host::set_log_capture(true);
        orvia::host::log_clear();
    }
    void TearDown() override { srlite::testing::reject_framebuffer_at(0); }

    static std::unique_ptr<srVideoFilter> make_filter() {
        return std::make_unique<srVideoFilter>(IZTFrame::videoInfo{64, 32, IZTFrame::TEXTURE_FORMAT},
                                               IZTFrame::videoInfo{128, 64, IZTFrame::TEXTURE_FORMAT},
                                               false);
    }
    static bool logged(const std::string& needle) {
        for (const auto& l : orvia::host::log_captured())
            if (l.tag == "srVideoFilter" && l.text.find(needle) != std::string::npos) return true;
        return false;
    }
    // The codes libsrlite answered, from the filter's debug lines.
    static std::vector<int> refused_codes() {
        std::vector<int> codes;
        const std::string prefix = "SR Process failed! Rendering the original frame! ret = ";
        for (const auto& l : orvia::host::log_captured())
            if (l.text.rfind(prefix, 0) == 0) codes.push_back(std::stoi(l.text.substr(prefix.size())));
        return codes;
    }
    // Pushes one frame through the inline filter and pulls it back.
    static std::unique_ptr<IZTFrame> run(srVideoFilter& f, int w, int h, GLuint tex) {
        std::unique_ptr<IZTFrame> in = std::make_unique<ZTTextureFrame>(w, h, tex);
        EXPECT_EQ(f.push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        EXPECT_EQ(f.pull(out, 0), 0);
        return out;
    }
};

TEST_F(NormalSrFilterTest, ConfigurationOptionMustBeJson) {
    auto f = make_filter();
    const std::string key = filterPrototype::FILTER_CONFIG_KEY_OPTIONS;
    EXPECT_EQ(f->setOption(key, R"({"path": "/sdcard/sr/model.cfg"})", ""), 1);
    EXPECT_EQ(f->setOption(key, R"({"other": 1})", ""), 1);
    EXPECT_EQ(f->setOption(key, "path=/sdcard", ""), 0);
    EXPECT_TRUE(logged("options not json item"));
    EXPECT_EQ(f->setOption("unknown", "x", ""), 1);
}

TEST_F(NormalSrFilterTest, WithoutProcessorFramesPassOneByOne) {
    auto f = make_filter();
    f->setInvalid(false);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<IZTFrame> out = run(*f, 64, 32, 40 + i);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getInfo().texture.names[0], 40u + i);
        EXPECT_EQ(out->getInfo().video.width, 64);
    }
}

class NormalSrRoadTest : public NormalSrFilterTest {
protected:
    void SetUp() override {
        NormalSrFilterTest::SetUp();
        egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
        ASSERT_TRUE(egl_->ok()) << egl_->error();
    }
    void TearDown() override {
        NormalSrFilterTest::TearDown();
        egl_.reset();
    }
    std::unique_ptr<orvia::platform::HeadlessEgl> egl_;
};

TEST_F(NormalSrRoadTest, FramesGive1Then2ThenDoubledPictures) {
    auto f = make_filter();
    EXPECT_EQ(f->init(0), 1);
    EXPECT_TRUE(logged("normal_sr interpreter init success"));
    f->setInvalid(false);
    const srlite_test::Picture a = srlite_test::make_picture(64, 32, 21);
    const srlite_test::Picture b = srlite_test::make_picture(64, 32, 22);
    const GLuint ta = srlite_test::upload(a), tb = srlite_test::upload(b);

    // The network is shaped in the background meanwhile (22): frames pass
    // until it is ready, however long that takes on this machine (a shaping
    // that never ends is caught by the test's time limit, not here). The
    // pause between frames only leaves the processor to the shaping thread.
    std::unique_ptr<IZTFrame> out;
    for (;;) {
        out = run(*f, 64, 32, ta);
        ASSERT_EQ(out->getInfo().texture.names[0], ta);
        if (refused_codes().back() != 22) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused_codes().back(), 1);
    out = run(*f, 64, 32, tb);
    EXPECT_EQ(out->getInfo().texture.names[0], tb);
    EXPECT_EQ(refused_codes().back(), 2);

    out = run(*f, 64, 32, tb);
    EXPECT_EQ(out->getInfo().video.width, 128);
    EXPECT_EQ(out->getInfo().video.height, 64);
    EXPECT_NE(out->getInfo().texture.names[0], tb);
    EXPECT_TRUE(logged("normal_sr time interval"));
    EXPECT_LE(srlite_test::max_rgb_difference(
                  srlite_test::read_rgba(out->getInfo().texture.names[0], 128, 64),
                  srlite_test::expected_doubled(srlite_test::Net::kMain, a)),
              2);
    out = run(*f, 64, 32, tb);
    EXPECT_LE(srlite_test::max_rgb_difference(
                  srlite_test::read_rgba(out->getInfo().texture.names[0], 128, 64),
                  srlite_test::expected_doubled(srlite_test::Net::kMain, b)),
              2);

    // Invalid: frames pass and the pipeline restarts.
    f->setInvalid(true);
    out = run(*f, 64, 32, ta);
    EXPECT_EQ(out->getInfo().texture.names[0], ta);
    f->setInvalid(false);
    orvia::host::log_clear();
    run(*f, 64, 32, ta);
    run(*f, 64, 32, ta);
    EXPECT_EQ(refused_codes(), (std::vector<int>{1, 2}));

    // An odd height is refused (11) and the next good frames go on.
    orvia::host::log_clear();
    out = run(*f, 64, 31, ta);
    EXPECT_EQ(out->getInfo().texture.names[0], ta);
    run(*f, 64, 32, ta);
    run(*f, 64, 32, ta);
    out = run(*f, 64, 32, ta);
    EXPECT_EQ(refused_codes(), (std::vector<int>{11, 1, 2}));
    EXPECT_EQ(out->getInfo().video.width, 128);

    out.reset();
    orvia::host::log_clear();
    f.reset();
    EXPECT_TRUE(logged("normal_sr filter destruct"));
    glDeleteTextures(1, &ta);
    glDeleteTextures(1, &tb);
}

TEST_F(NormalSrRoadTest, FailedInitIsReportedOnceAndKept) {
    auto f = make_filter();
    srlite::testing::reject_framebuffer_at(1);
    EXPECT_EQ(f->init(0), 0);
    EXPECT_TRUE(logged("normal_sr interpreter init failed! flag = -500"));
    orvia::host::log_clear();
    EXPECT_EQ(f->init(0), 1) << "the processor is kept; Init is not run again";
    EXPECT_FALSE(logged("normal_sr interpreter init failed"));
    // Frames go to the uninitialised processor (-2), which restarts, and pass.
    f->setInvalid(false);
    std::unique_ptr<IZTFrame> out = run(*f, 64, 32, 5);
    EXPECT_EQ(out->getInfo().texture.names[0], 5u);
    EXPECT_EQ(refused_codes(), (std::vector<int>{-2}));
}

}  // namespace
