// The processing-time window: the engine call's time, measured on the host's
// clock (which the scripted engine moves on), turns the filter invalid when
// the mean penalty exceeds (budget / 8)^2.
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_log.h>

#include "filter_fixture.h"
#include "sr_video_filter.h"

namespace sr_filter_test {
namespace {

const std::string kPerformance =
    std::string("srVideoFilter:") + filterPrototype::FILTER_INVALID_PERFORMANCE;

struct WindowCase {
    const char* name;
    const char* fps;
    const char* speed;
    int64_t call_ms;
    int invalid_at;  // the call that turns the filter invalid; 0: none in 40 calls
};

class Window : public FilterTest, public ::testing::WithParamInterface<WindowCase> {
protected:
    // Runs frames until the filter turns invalid; returns the call count then
    // (0 when it stays valid through `calls`).
    int calls_until_invalid(Orvia::IVideoFilter& filter, int calls) {
        for (int i = 1; i <= calls; ++i) {
            run_frame(filter, 320, 180);
            if (filter.isInvalid()) return i;
        }
        return 0;
    }
};

TEST_P(Window, TurnsInvalidAtTheExpectedCall) {
    const WindowCase& c = GetParam();
    fake_srqiv::Script script;
    script.frame_ms = c.call_ms;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    filter->setOption(filterPrototype::VIDEO_FPS_OPTION, c.fps, "");
    filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, c.speed, "");
    EXPECT_EQ(calls_until_invalid(*filter, 40), c.invalid_at);
    EXPECT_EQ(count_events(kPerformance), c.invalid_at ? 1u : 0u);
    if (c.invalid_at == 0) return;

    // From then on frames pass through without the engine.
    const size_t engine_calls = fake_srqiv::frame_calls().size();
    EXPECT_EQ(run_frame(*filter, 320, 180)->getInfo().video.width, 320);
    EXPECT_EQ(fake_srqiv::frame_calls().size(), engine_calls);

    // Valid again, the window starts empty: the same count of calls again.
    filter->setInvalid(false);
    EXPECT_EQ(calls_until_invalid(*filter, 40), c.invalid_at);
    EXPECT_EQ(count_events(kPerformance), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, Window,
    ::testing::Values(
        // 25 fps: budget 40 ms, half 20, limit 25 (5 squared).
        WindowCase{"calls_of_20ms_cost_nothing", "25", "1", 20, 0},
        WindowCase{"calls_of_25ms_climb_to_the_limit_and_stay", "25", "1", 25, 0},
        // 26 ms costs 36: the mean reaches 25 at the tenth call (252 / 10) and
        // crosses once a grace zero leaves the window (288 / 10).
        WindowCase{"calls_of_26ms_cross_at_the_eleventh", "25", "1", 26, 11},
        WindowCase{"calls_of_27ms_cross_at_the_seventh", "25", "1", 27, 7},
        WindowCase{"one_slow_call_after_the_grace", "25", "1", 120, 4},
        // 30 fps: budget 33, half 16, limit 16; 21 ms costs 25: 175 / 10 > 16.
        WindowCase{"at_30fps_21ms_crosses_at_the_tenth", "30", "1", 21, 10},
        // 25 fps at speed 2: budget 20, half 10, limit 4; 13 ms costs 9: 36 / 7.
        WindowCase{"at_double_speed_13ms_crosses_at_the_seventh", "25", "2", 13, 7},
        // No interval to measure against: nothing is recorded.
        WindowCase{"fps_0_records_nothing", "0", "1", 1000, 0},
        WindowCase{"speed_0_records_nothing", "25", "0", 1000, 0},
        WindowCase{"negative_speed_records_nothing", "25", "-1", 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The warning lists the window oldest first, three grace zeros included.
TEST_F(FilterTest, PerformanceWarningListsTheWindow) {
    fake_srqiv::Script script;
    script.frame_ms = 27;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    orvia::host::log_clear();
    for (int i = 0; i < 7; ++i) run_frame(*filter, 320, 180);
    ASSERT_TRUE(filter->isInvalid());
    EXPECT_EQ(log_lines(ZT_LOG_WARNING),
              (std::vector<std::string>{
                  "set invalid because low performance, video speed : 1.000000, fps : 25.000000\n",
                  "interval queue is ----------", "---------------------------\n"}));
    EXPECT_EQ(log_lines(ZT_LOG_INFO),
              (std::vector<std::string>{"sr filter video resolution changed", "0", "0", "0", "49",
                                        "49", "49", "49"}));
    const std::vector<std::string> trace = log_lines(ZT_LOG_TRACE);
    ASSERT_EQ(trace.size(), 7u);
    EXPECT_EQ(trace[0],
              "sr filter process interval : 27, resultCode is 0, out width is 640, height is 360\n");
}

// Engine failures still take their time: they count like successes.
TEST_F(FilterTest, FailedCallsCountTheirTime) {
    fake_srqiv::Script script;
    script.frame_ms = 27;
    script.frame_code = 2;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (int i = 0; i < 7; ++i) run_frame(*filter, 320, 180);
    EXPECT_TRUE(filter->isInvalid());
}

// The window only counts engine calls: frames that skip the engine leave it
// as it is.
TEST_F(FilterTest, PassThroughFramesAreNotTimed) {
    fake_srqiv::Script script;
    script.frame_ms = 27;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    for (int i = 0; i < 6; ++i) run_frame(*filter, 320, 180);
    for (int i = 0; i < 5; ++i) run_frame(*filter, 1920, 1080);
    EXPECT_FALSE(filter->isInvalid());
    run_frame(*filter, 320, 180);
    EXPECT_TRUE(filter->isInvalid());
}

// Direct calls of the slot, as the host's table offers it.
TEST_F(FilterTest, CheckTimeConsumeIsIgnoredWhileInvalid) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(false, false);
    auto* sr = dynamic_cast<Orvia::srVideoFilter*>(filter.get());
    ASSERT_NE(sr, nullptr);
    for (int i = 0; i < 20; ++i) sr->checkTimeConsume(1000);
    EXPECT_TRUE(events().empty());
    filter->setInvalid(false);
    for (int i = 0; i < 3; ++i) sr->checkTimeConsume(1000000000000ull);
    EXPECT_FALSE(filter->isInvalid());
    sr->checkTimeConsume(~0ull);  // the largest penalty still adds up
    EXPECT_TRUE(filter->isInvalid());
}

}  // namespace
}  // namespace sr_filter_test
