// The host video filter "sr" over libSRQIV: texture frames pass through the
// SR engine and leave the filter at twice their size, behind two frame queues
// and three guards that switch super-resolution off (an unsupported size, a
// frame rate times speed above 61, processing times that do not fit the frame
// interval).
#pragma once

#include <orvia_host/IVideoFilter.h>
#include <orvia_host/IZTFrame.h>
#include <orvia_host/filterPrototype.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "frame_ring.h"

class ztThread;

namespace Orvia {

class srVideoFilter : public IVideoFilter, public filterPrototype {
public:
    // The prototype: registers itself with the host.
    explicit srVideoFilter(int);
    // A working instance, as clone makes it.
    srVideoFilter(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive);
    ~srVideoFilter() override;

    srVideoFilter(const srVideoFilter&) = delete;
    srVideoFilter& operator=(const srVideoFilter&) = delete;

    int setOption(const std::string& key, const std::string& value,
                  const std::string& extra) override;
    int init(int arg) override;
    int push(std::unique_ptr<IZTFrame>& frame, uint64_t arg) override;
    int pull(std::unique_ptr<IZTFrame>& frame, uint64_t arg) override;
    void flush() override;
    std::string getName() override;
    bool is_supported(const std::string& name, int, int, int) override;
    IVideoFilter* clone(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive) override;
    bool isFeatureSupported(Feature feature) override;
    void setInvalid(bool value) override;

    // Slot 16: whether fps x speed is above the limit, reporting a crossing
    // of the limit to the host.
    virtual bool isOverFps();
    // Slot 17: enters one engine call's time into the penalty window and
    // turns the filter invalid when the calls do not fit the frame interval.
    virtual void checkTimeConsume(uint64_t elapsed_ms);

private:
    int FilterLoop();
    IZTFrame* doSuperResolution(IZTFrame* frame);
    void sendEvent(const std::string& event);
    static void deleteFrames(FrameRing& ring);

    std::list<std::string> names{"sr"};
    ztThread* worker = nullptr;
    FrameRing output_queue;
    FrameRing input_queue;
    uint64_t sr_handle = 0;
    bool over_fps = false;
    std::deque<uint64_t> time_window;
    uint64_t window_sum = 0;
    int32_t last_width = 0;
    int32_t last_height = 0;
    bool sr_enabled = true;
    bool is_prototype = false;
};

}  // namespace Orvia
