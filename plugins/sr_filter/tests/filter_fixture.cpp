/*
 * Sets up each test with a fresh engine script, a manual clock and a captured log, and supplies
 * filters, frames and collected events. make_filter clones the registered "sr" prototype and
 * run_frame takes one frame through the clone. Events gather in a locked list, as a worker thread
 * may send them.
 */
#include "filter_fixture.h"

#include <orvia_host/filterPrototype.h>

namespace sr_filter_test {

std::atomic<int> CountedFrame::created{0};
std::atomic<int> CountedFrame::deleted{0};

std::unique_ptr<IZTFrame> texture_frame(int32_t width, int32_t height, uint32_t texture,
                                        int32_t type) {
    return std::make_unique<CountedFrame>(width, height, texture, type);
}

void FilterTest::SetUp() {
    fake_srqiv::reset();
    // Time now stands still unless the scripted engine advances it, so measured call times are
    // exact.
    orvia::host::clock_set_manual(1000000);
    orvia::host::set_log_capture(true);
    orvia::host::log_clear();
    CountedFrame::created = 0;
    CountedFrame::deleted = 0;
}

void FilterTest::TearDown() {
    orvia::host::clock_set_real();
    orvia::host::set_log_capture(false);
}

std::unique_ptr<Orvia::IVideoFilter> FilterTest::make_filter(bool active, bool valid) {
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("sr");
    EXPECT_NE(prototype, nullptr);
    if (prototype == nullptr) return nullptr;
    IZTFrame::videoInfo in{960, 540, IZTFrame::TEXTURE_FORMAT};
    IZTFrame::videoInfo out{1920, 1080, IZTFrame::TEXTURE_FORMAT};
    std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone(in, out, active));
    // The callback goes in before init, which already sends an event when the engine fails to
    // start.
    filter->setDCA(collect_events());
    EXPECT_EQ(filter->init(0), 1);
    if (valid) filter->setInvalid(false);
    return filter;
}

// Suits an inactive filter, whose push runs FilterLoop inline, so the frame is ready for pull at
// once; with a worker, pull could come too early and fail the expectation.
std::unique_ptr<IZTFrame> FilterTest::run_frame(Orvia::IVideoFilter& filter, int32_t width,
                                               int32_t height, uint32_t texture) {
    std::unique_ptr<IZTFrame> frame = texture_frame(width, height, texture);
    EXPECT_EQ(filter.push(frame, 0), 0);
    std::unique_ptr<IZTFrame> out;
    EXPECT_EQ(filter.pull(out, 0), 0);
    return out;
}

Orvia::DCACallback FilterTest::collect_events() {
    // The callback holds a pointer to the fixture, so the filter must not send events after the
    // fixture is gone.
    return [this](int code, const std::string& text) {
        EXPECT_EQ(code, 0);
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_.push_back(text);
    };
}

std::vector<std::string> FilterTest::events() const {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
}

size_t FilterTest::count_events(const std::string& text) const {
    size_t n = 0;
    // The whole text must match, including the "srVideoFilter:" prefix that sendEvent puts in
    // front.
    for (const std::string& e : events()) n += e == text ? 1 : 0;
    return n;
}

std::vector<std::string> FilterTest::log_lines(int level) const {
    std::vector<std::string> lines;
    for (const auto& line : orvia::host::log_captured())
        if (line.tag == "srVideoFilter_QIV" && line.level == level) lines.push_back(line.text);
    return lines;
}

}  // namespace sr_filter_test
