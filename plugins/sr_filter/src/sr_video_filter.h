// The host video filter: texture frames pass through the SR engine and leave
// the filter at twice their size, behind two frame queues and a frame-rate
// guard. One class, built twice:
//  - over libSRQIV (liborvia_plugin_sr_filter, filter name "sr"), with two
//    more guards that switch super-resolution off: an unsupported size and
//    processing times that do not fit the frame interval;
//  - over libsrlite (liborvia_plugin_normal_sr_filter, filter name
//    "normal_sr", ORVIA_SR_FILTER_OVER_SRLITE defined), which takes the path of
//    its model configuration from a JSON option.
// The host-facing side (sr_video_filter.cpp) is the same in both; each build
// adds its engine side (engine_srqiv.cpp or engine_srlite.cpp).
#pragma once

#include <orvia_host/IVideoFilter.h>
#include <orvia_host/IZTFrame.h>
#include <orvia_host/filterPrototype.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <orvia_common/frame_ring.h>

#ifdef ORVIA_SR_FILTER_OVER_SRLITE
class SuperResolutionInterface;
#else
#include <deque>
#endif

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
    // The worker sends events while the host may swap the callback: it is
    // swapped under a lock, and each event goes to a copy taken under it.
    void setDCA(const DCACallback& callback) override;
#ifdef ORVIA_SR_FILTER_OVER_SRLITE
    bool isInvalid() override;
#endif

    // Slot 16: whether fps x speed is above the limit, reporting a crossing
    // of the limit to the host.
    virtual bool isOverFps();
#ifndef ORVIA_SR_FILTER_OVER_SRLITE
    // Slot 17: enters one engine call's time into the penalty window and
    // turns the filter invalid when the calls do not fit the frame interval.
    virtual void checkTimeConsume(uint64_t elapsed_ms);
#endif

private:
    // push refuses a frame while the input holds more than this many frames
    // or the output at least kFullOutput; FilterLoop stops filling the
    // output there too.
    static constexpr size_t kMaxWaitingInput = 1;
    static constexpr size_t kFullOutput = 3;

    // ---- host-facing side, the same in both builds ----
    void sendEvent(const std::string& event);
    static void deleteFrames(FrameRing& ring);

    // ---- engine side, one per build ----
    // The name `is_supported` accepts, and the lines logged when the
    // prototype is made and a working instance goes.
    static const char* filterName();
    static void logConstruct();
    static void logDestruct();
    // Options of the engine side; 0 refuses the option, 1 goes on with the
    // frame-rate and speed options.
    int setEngineOption(const std::string& key, const std::string& value);
    // The engine instance for init (1 success, 0 failure), and its release
    // in the destructor once the worker has stopped.
    int initEngine();
    void releaseEngine();
    // Keeps the worker from running while flush empties the rings.
    void holdWorker();
    // The worker's body, also run inline by push.
    int FilterLoop();
#ifndef ORVIA_SR_FILTER_OVER_SRLITE
    IZTFrame* doSuperResolution(IZTFrame* frame);
#endif

    // Threads: the host's calls (options, setInvalid, setDCA, init, flush)
    // and the worker (FilterLoop, or push for an inactive instance) share
    // only the rings, the atomics and the callback under its lock. The
    // remembered size, `sr_enabled` and the time window belong to the thread
    // that runs FilterLoop alone: the host asks for their reset through
    // `size_reset`, which FilterLoop honours before the next frame. flush
    // holds the worker while it empties both rings, so it comes from a host
    // thread and never while pull runs (a ring has one consumer).
    std::list<std::string> names{filterName()};
    ztThread* worker = nullptr;
    FrameRing output_queue;
    FrameRing input_queue;
#ifdef ORVIA_SR_FILTER_OVER_SRLITE
    // Published once Init has run, so the worker never sees a processor that
    // is still being set up.
    std::atomic<SuperResolutionInterface*> sr_plugin{nullptr};
    std::atomic<bool> over_fps{false};
    std::string config_path;
#else
    std::atomic<uint64_t> sr_handle{0};
    std::atomic<bool> over_fps{false};
    std::deque<uint64_t> time_window;
    uint64_t window_sum = 0;
    int32_t last_width = 0;
    int32_t last_height = 0;
    bool sr_enabled = true;
    std::atomic<bool> size_reset{false};
#endif
    bool is_prototype = false;
    std::mutex callback_mutex;
    DCACallback dca_copy;
};

}  // namespace Orvia
