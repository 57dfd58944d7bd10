// The resolution and frame-rate guards, and the frames the filter does not
// give the engine.
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_log.h>

#include "filter_fixture.h"

namespace sr_filter_test {
namespace {

// Pushes frames through an inline filter over the scripted engine and reads the outcome from the
// frame that comes back, the engine's recorded calls and the collected events. A frame the engine
// handled has doubled sides and a texture name raised by kTextureStep; one that passed through
// keeps both. The cases cover picture size, the invalid flag, the frame's kind, the engine's
// answer and the product of fps and speed. State carries over within one filter, so the order of
// frames and options decides which events are due.
const std::string kResolutionEvent = "srVideoFilter:may not support this resolution";
const std::string kRecovery = std::string("srVideoFilter:") + filterPrototype::FILTER_VALID_RECOVERY;

struct SizeCase {
    int32_t width, height;
    bool upscaled;
};

class Resolution : public FilterTest, public ::testing::WithParamInterface<SizeCase> {};

// Two frames of one size: both go through the engine, or both pass through
// with one event.
TEST_P(Resolution, GuardDecidesOncePerSize) {
    const auto [w, h, upscaled] = GetParam();
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    // The second frame repeats the size, so it must follow the first one's verdict without a
    // second event.
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<IZTFrame> out = run_frame(*filter, w, h, 3);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->getInfo().video.width, upscaled ? 2 * w : w);
        EXPECT_EQ(out->getInfo().video.height, upscaled ? 2 * h : h);
        EXPECT_EQ(out->getInfo().texture.names[0], upscaled ? 3 + fake_srqiv::kTextureStep : 3u);
    }
    EXPECT_EQ(fake_srqiv::frame_calls().size(), upscaled ? 2u : 0u);
    EXPECT_EQ(count_events(kResolutionEvent), upscaled ? 0u : 1u);
    EXPECT_EQ(events().size(), upscaled ? 0u : 1u);
}

// The cases fit a rule on both sides: a size is refused when one side reaches 1280 and the other
// reaches 720, in either orientation. So 1279x1280 is refused through its height, while 1280x719
// and even 719x4000 are upscaled because the short side misses 720.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Resolution,
    ::testing::Values(SizeCase{1280, 720, false}, SizeCase{720, 1280, false},
                      SizeCase{1920, 1080, false}, SizeCase{1279, 1280, false},
                      SizeCase{4096, 2160, false}, SizeCase{1279, 720, true},
                      SizeCase{719, 1280, true}, SizeCase{1280, 719, true},
                      SizeCase{960, 540, true}, SizeCase{720, 1279, true},
                      SizeCase{540, 960, true}, SizeCase{719, 4000, true}),
    [](const auto& info) {
        return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

TEST_F(FilterTest, EverySizeChangeChecksAfresh) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    // The size changes five times: at the first frame, then at the third, fourth, fifth and
    // seventh. Three of those changes land on a refused size and give one event each, including
    // 1280x720 to 1920x1080, where the verdict stays the same. The two 960x540 frames are the
    // engine calls.
    const SizeCase road[] = {{1280, 720, false}, {1280, 720, false}, {960, 540, true},
                             {1280, 720, false}, {1920, 1080, false}, {1920, 1080, false},
                             {960, 540, true}};
    for (const SizeCase& c : road) {
        std::unique_ptr<IZTFrame> out = run_frame(*filter, c.width, c.height);
        EXPECT_EQ(out->getInfo().video.width, c.upscaled ? 2 * c.width : c.width);
    }
    EXPECT_EQ(count_events(kResolutionEvent), 3u);
    EXPECT_EQ(fake_srqiv::frame_calls().size(), 2u);
    EXPECT_EQ(log_lines(ZT_LOG_INFO).size(), 1u + 5u)
        << "init, then one \"sr filter video resolution changed\" per change";
}

// Becoming valid again forgets the size: the same unsupported size is
// reported again.
TEST_F(FilterTest, BecomingValidChecksTheSizeAgain) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    run_frame(*filter, 1920, 1080);
    // While the flag is set the 1920x1080 frame adds no event, so the two counted below come from
    // the frames before and after. Setting the flag a second time must not change that.
    filter->setInvalid(true);
    run_frame(*filter, 1920, 1080);
    filter->setInvalid(true);
    filter->setInvalid(false);
    run_frame(*filter, 1920, 1080);
    EXPECT_EQ(count_events(kResolutionEvent), 2u);
}

TEST_F(FilterTest, InvalidFilterPassesFramesUntouched) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(false, false);
    // With a valid filter the first size would raise the resolution event and the second would be
    // upscaled, so the flag has to win over both the guard and the engine.
    std::unique_ptr<IZTFrame> out = run_frame(*filter, 1920, 1080, 4);
    EXPECT_EQ(out->getInfo().video.width, 1920);
    out = run_frame(*filter, 960, 540, 4);
    EXPECT_EQ(out->getInfo().video.width, 960);
    EXPECT_EQ(out->getInfo().texture.names[0], 4u);
    EXPECT_TRUE(fake_srqiv::frame_calls().empty());
    EXPECT_TRUE(events().empty());
}

struct FrameKind {
    const char* name;
    int32_t format;
    int32_t texture_type;
};

class NotATexture : public FilterTest, public ::testing::WithParamInterface<FrameKind> {};

TEST_P(NotATexture, PassesWithoutAnEngineCall) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    // 320x180 passes the size guard, so only the kind of frame can hold it back. Two cases change
    // the format and keep texture type 1; no_texture keeps the texture format with type 0, so each
    // condition is tested alone.
    std::unique_ptr<IZTFrame> frame = texture_frame(320, 180, 6, GetParam().texture_type);
    frame->getInfo().video.format = GetParam().format;
    ASSERT_EQ(filter->push(frame, 0), 0);
    std::unique_ptr<IZTFrame> out;
    ASSERT_EQ(filter->pull(out, 0), 0);
    EXPECT_EQ(out->getInfo().video.width, 320);
    EXPECT_EQ(out->getInfo().video.format, GetParam().format);
    EXPECT_EQ(out->getInfo().texture.names[0], 6u);
    EXPECT_TRUE(fake_srqiv::frame_calls().empty());
    EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotATexture,
                         ::testing::Values(FrameKind{"yuv420p", 0, 1},
                                           FrameKind{"format1002", 1002, 1},
                                           FrameKind{"no_texture", IZTFrame::TEXTURE_FORMAT, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class EngineCodes : public FilterTest, public ::testing::WithParamInterface<int> {};

// Any code but 0 leaves the frame as it came.
TEST_P(EngineCodes, LeaveTheFrameUntouched) {
    fake_srqiv::Script script;
    script.frame_code = GetParam();
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    std::unique_ptr<IZTFrame> out = run_frame(*filter, 320, 180, 6);
    EXPECT_EQ(out->getInfo().video.width, 320);
    EXPECT_EQ(out->getInfo().video.height, 180);
    EXPECT_EQ(out->getInfo().texture.names[0], 6u);
    // One recorded call proves that the engine was asked and that its answer, not a guard, left
    // the frame alone.
    EXPECT_EQ(fake_srqiv::frame_calls().size(), 1u);
    EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, EngineCodes, ::testing::Values(2, 4, 7, 8, 9, 11, 12, 13, 14, 99, -1));

// fps x speed above 61 switches the filter off with one event, and back on
// with another.
struct FpsStep {
    const char* key;  // "fps" or "speed"
    const char* value;
    const char* event;  // null: none
    bool upscaled;      // a frame after this option
};

TEST_F(FilterTest, OverFpsSwitchAndRecovery) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    // Each row builds on the ones before, since the option not named keeps its value: fps 24 meets
    // speed 2.5 and gives 60. The repeated 2.5 finds the filter already off, hence no event. The
    // row 61.000001 needs fps in double precision, as a float would round it to 61 and miss the
    // limit.
    const FpsStep steps[] = {
        {"fps", "30", nullptr, true},                                            // 30
        {"speed", "2.0", nullptr, true},                                         // 60
        {"speed", "2.5", filterPrototype::FILTER_INVALID_OVER_FPS, false},      // 75
        {"speed", "2.5", nullptr, false},                                        // 75
        {"fps", "24", filterPrototype::FILTER_VALID_RECOVERY, true},            // 60
        {"speed", "1.0", nullptr, true},                                         // 24
        {"fps", "62", filterPrototype::FILTER_INVALID_OVER_FPS, false},         // 62
        {"fps", "61", filterPrototype::FILTER_VALID_RECOVERY, true},            // 61
        {"fps", "61.000001", filterPrototype::FILTER_INVALID_OVER_FPS, false},  // just above
        {"speed", "0.5", filterPrototype::FILTER_VALID_RECOVERY, true},         // 30.5
    };
    for (const FpsStep& step : steps) {
        SCOPED_TRACE(std::string(step.key) + "=" + step.value);
        const size_t before = events().size();
        const std::string key = std::string(step.key) == "fps" ? filterPrototype::VIDEO_FPS_OPTION
                                                                : filterPrototype::PLAYER_SPEED_OPTION;
        EXPECT_EQ(filter->setOption(key, step.value, ""), 1);
        const std::vector<std::string> now = events();
        if (step.event) {
            ASSERT_EQ(now.size(), before + 1);
            EXPECT_EQ(now.back(), std::string("srVideoFilter:") + step.event);
        } else {
            EXPECT_EQ(now.size(), before);
        }
        std::unique_ptr<IZTFrame> out = run_frame(*filter, 320, 180);
        EXPECT_EQ(out->getInfo().video.width, step.upscaled ? 640 : 320);
    }
}

// The decision is (fps x speed) > 61 exactly; while invalid nothing is sent,
// but the state still follows the options.
TEST_F(FilterTest, InvalidFilterTracksFpsSilently) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(false, false);
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "3", "");
    EXPECT_TRUE(events().empty());
    // Clearing the flag does not report the limit crossed earlier: the recovery is the sole event
    // found below, sent when speed 1 brings the product from 75 back to 25.
    filter->setInvalid(false);
    std::unique_ptr<IZTFrame> out = run_frame(*filter, 320, 180);
    EXPECT_EQ(out->getInfo().video.width, 320) << "75 fps: passed through";
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1", "");
    EXPECT_EQ(events(), std::vector<std::string>{kRecovery});
    out = run_frame(*filter, 320, 180);
    EXPECT_EQ(out->getInfo().video.width, 640);
}

TEST_F(FilterTest, OtherOptionsAreIgnored) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    // Each value would mean 100 fps, past the limit of 61, so an option wrongly taken for the
    // frame rate would show as an event and a frame left at 320. An ignored key is still answered
    // with 1.
    EXPECT_EQ(filter->setOption(filterPrototype::FILTER_OPTION, "{\"fps\": 100}", ""), 1);
    EXPECT_EQ(filter->setOption("video_fps ", "100", ""), 1);
    EXPECT_EQ(filter->setOption("VIDEO_FPS", "100", ""), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(run_frame(*filter, 320, 180)->getInfo().video.width, 640);
}

// Values that are not finite numbers leave the option as it was.
TEST_F(FilterTest, OptionsThatAreNotNumbersAreIgnored) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (const char* value : {"", "abc", "25fps", "nan", "inf", "-inf", "1e999", "0x", "--2"}) {
        EXPECT_EQ(filter->setOption(filterPrototype::VIDEO_FPS_OPTION, value, ""), 1) << value;
        EXPECT_EQ(filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, value, ""), 1) << value;
    }
    // A float speed that overflows is not finite either.
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1e300", "");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(run_frame(*filter, 320, 180)->getInfo().video.width, 640);
    // Nine texts for two options make 18 warnings, and 1e300 as speed is the 19th. The count
    // catches what the checks above cannot: nan compares false against 61, and 25fps read as 25
    // would change nothing.
    EXPECT_EQ(log_lines(ZT_LOG_WARNING).size(), 19u);
}

}  // namespace
}  // namespace sr_filter_test
