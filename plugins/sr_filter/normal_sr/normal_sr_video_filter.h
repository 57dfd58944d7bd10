// The host video filter "normal_sr" over libsrlite: texture frames pass
// through libsrlite's processor and leave the filter at twice their size,
// behind the same two frame queues and fps guard as the filter over libSRQIV.
// The model configuration path comes from a JSON option.
#pragma once

#include <orvia_host/IVideoFilter.h>
#include <orvia_host/IZTFrame.h>
#include <orvia_host/filterPrototype.h>

#include <list>
#include <memory>
#include <string>

#include "frame_ring.h"

class ztThread;
class SuperResolutionInterface;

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
    bool isInvalid() override;

    // Slot 16: whether fps x speed is above the limit, reporting a crossing
    // of the limit to the host.
    virtual bool isOverFps();

private:
    int FilterLoop();
    void sendEvent(const std::string& event);
    static void deleteFrames(FrameRing& ring);

    std::list<std::string> names{"normal_sr"};
    ztThread* worker = nullptr;
    FrameRing output_queue;
    FrameRing input_queue;
    SuperResolutionInterface* sr_plugin = nullptr;
    bool over_fps = false;
    std::string config_path;
    bool is_prototype = false;
};

}  // namespace Orvia
