// A working "sr" filter cloned from the registered prototype, over the
// scripted engine, with the host's manual clock, its log capture and the
// filter's events at hand.
#pragma once

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_platform/host_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_srqiv.h"

namespace sr_filter_test {

// A texture frame that counts its deletions.
class CountedFrame : public ZTTextureFrame {
public:
    CountedFrame(int32_t width, int32_t height, uint32_t texture, int32_t type = 1)
        : ZTTextureFrame(width, height, texture, type) {
        ++created;
    }
    ~CountedFrame() override { ++deleted; }
    static std::atomic<int> created;
    static std::atomic<int> deleted;
};

std::unique_ptr<IZTFrame> texture_frame(int32_t width, int32_t height, uint32_t texture = 7,
                                        int32_t type = 1);

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A working instance; `valid` clears the invalid flag as the host does
    // once the stream is set up. init runs the scripted engine's init.
    std::unique_ptr<Orvia::IVideoFilter> make_filter(bool active = false, bool valid = true);

    // Pushes a frame of this size through an inline filter and pulls it back.
    std::unique_ptr<IZTFrame> run_frame(Orvia::IVideoFilter& filter, int32_t width,
                                        int32_t height, uint32_t texture = 7);

    // The host's event callback, collecting into events().
    Orvia::DCACallback collect_events();
    std::vector<std::string> events() const;
    size_t count_events(const std::string& text) const;
    // Texts of the filter's log lines at one level.
    std::vector<std::string> log_lines(int level) const;

    mutable std::mutex events_mutex_;
    std::vector<std::string> events_;
};

}  // namespace sr_filter_test
