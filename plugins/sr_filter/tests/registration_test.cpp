// The prototype, cloning, the fixed answers of the interface, init against the
// engine's codes, and what the destructor gives back.
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_log.h>

#include "filter_fixture.h"

namespace sr_filter_test {
namespace {

// Follows one filter from its registered prototype to its destruction, with a scripted engine
// standing behind it. A test that needs particular engine answers sets a Script first, then clones
// the prototype, calls init and pushes frames. It then compares return values, events and output
// frames with what the fake engine recorded. The order matters: the script and the event callback
// have to be in place before init, because init both asks the engine and reports its failure.
TEST_F(FilterTest, PrototypeIsRegisteredOnceUnderItsNames) {
    std::vector<Orvia::IVideoFilter*> prototypes = filterPrototype::videoPrototypes();
    ASSERT_EQ(prototypes.size(), 1u);
    Orvia::IVideoFilter* prototype = prototypes[0];
    EXPECT_EQ(prototype->getName(), "srVideoFilter");
    EXPECT_EQ(filterPrototype::findVideoFilter("sr"), prototype);
    EXPECT_EQ(filterPrototype::findVideoFilter("srVideoFilter"), prototype);
    // The near misses rule out looser matching: by case, with trailing space, by suffix
    // ("normal_sr"), by prefix ("s") and on empty input.
    for (const char* other : {"SR", "sr ", "normal_sr", "s", ""})
        EXPECT_FALSE(prototype->is_supported(other, 0, 0, 0)) << '"' << other << '"';
    EXPECT_TRUE(prototype->is_supported("sr", 1, 2, 3));
}

TEST_F(FilterTest, WorkingInstanceAnswersLikeThePrototype) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter(false, false);
    EXPECT_NE(filter.get(), filterPrototype::findVideoFilter("sr"));
    EXPECT_EQ(filter->getName(), "srVideoFilter");
    EXPECT_EQ(filter->getType(), 1);
    EXPECT_TRUE(filter->isInvalid()) << "a working instance starts invalid";
    // The features each build answers are tested through both plug-ins
    // (plugin_load_test).
    std::unique_ptr<Orvia::IVideoFilter> copy(filter->clone({}, {}, false));
    // A working instance can be cloned too, and the caller owns the result, hence the unique_ptr.
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), filter.get());
}

TEST_F(FilterTest, InitAsksTheEngineForOneInstance) {
    std::unique_ptr<Orvia::IVideoFilter> filter = make_filter();
    const auto inits = fake_srqiv::init_calls();
    // ASSERT rather than EXPECT, since the lines below index the first element.
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].unused1, nullptr);
    EXPECT_EQ(inits[0].unused2, nullptr);
    EXPECT_EQ(inits[0].model_path, "");
    EXPECT_EQ(inits[0].update_interval_s, 5);
    EXPECT_EQ(inits[0].selector, 1);
    EXPECT_EQ(log_lines(ZT_LOG_INFO), std::vector<std::string>{"sr filter init result : 0\n"});
    EXPECT_TRUE(events().empty());

    // The frames go to the instance init got.
    run_frame(*filter, 64, 32);
    ASSERT_EQ(fake_srqiv::frame_calls().size(), 1u);
    EXPECT_EQ(fake_srqiv::frame_calls()[0].handle, fake_srqiv::Script().handle);

    // Destroying the filter here lets the release be observed; comparing the whole list catches a
    // second release as well as a missing one.
    filter.reset();
    EXPECT_EQ(fake_srqiv::released_handles(), std::vector<uint64_t>{fake_srqiv::Script().handle});
}

struct InitCase {
    int code;
    // Also decides the expected result of init: null means 1, a text means 0.
    const char* event;  // null: none
};

class InitCodes : public FilterTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitCodes, FailuresAreReportedOnce) {
    fake_srqiv::Script script;
    script.init_code = GetParam().code;
    fake_srqiv::set_script(script);
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("sr");
    std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone({}, {}, false));
    filter->setDCA(collect_events());
    // The engine's 0 becomes 1 here, while 9 gives 0 and the single event "srVideoFilter:is not
    // support this device".
    EXPECT_EQ(filter->init(0), GetParam().event ? 0 : 1);
    if (GetParam().event)
        EXPECT_EQ(events(), std::vector<std::string>{std::string("srVideoFilter:") + GetParam().event});
    else
        EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, InitCodes,
                         ::testing::Values(InitCase{0, nullptr},
                                           InitCase{9, "is not support this device"},
                                           InitCase{10, "init failed"},
                                           InitCase{11, "init failed"},
                                           InitCase{-1, "init failed"}));

// Without a callback the filter sends nothing and does not fail.
TEST_F(FilterTest, EventsNeedACallback) {
    fake_srqiv::Script script;
    script.init_code = 9;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter(
        filterPrototype::findVideoFilter("sr")->clone({}, {}, false));
    EXPECT_EQ(filter->init(0), 0);
    // A new instance starts invalid, so it has to be switched on before frames can take the active
    // path.
    filter->setInvalid(false);
    std::unique_ptr<IZTFrame> frame = texture_frame(1920, 1080);
    EXPECT_EQ(filter->push(frame, 0), 0);
}

// Before init (or after a failed one) the handle is 0 and the engine answers
// 7: frames pass through at their size.
TEST_F(FilterTest, FailedInitPassesFramesThrough) {
    fake_srqiv::Script script;
    script.init_code = 9;
    fake_srqiv::set_script(script);
    std::unique_ptr<Orvia::IVideoFilter> filter(
        filterPrototype::findVideoFilter("sr")->clone({}, {}, false));
    filter->init(0);
    // Changed only after init has consumed code 9; from here on the script answers frame calls
    // with 7.
    script.frame_code = 7;
    fake_srqiv::set_script(script);
    filter->setInvalid(false);
    std::unique_ptr<IZTFrame> out = run_frame(*filter, 64, 32, 5);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getInfo().video.width, 64);
    EXPECT_EQ(out->getInfo().texture.names[0], 5u);
    // A failed init does not keep frames from the engine: the call is still made, with handle 0,
    // and its refusal leaves texture 5 at width 64.
    ASSERT_EQ(fake_srqiv::frame_calls().size(), 1u);
    EXPECT_EQ(fake_srqiv::frame_calls()[0].handle, 0u);
}

}  // namespace
}  // namespace sr_filter_test
