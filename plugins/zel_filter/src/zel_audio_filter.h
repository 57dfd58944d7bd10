// The host audio filter "zel": decoded PCM frames rendered to headphone
// stereo with the listener's head rotation, behind two frame queues and the
// frame-rate and processing-time guards every audio filter of the player has.
#pragma once

#include <orvia_host/IAudioFilter.h>
#include <orvia_host/IZTFrame.h>
#include <orvia_host/filterPrototype.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <orvia_common/frame_ring.h>

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;
struct TbVrAudio;
class ztThread;

namespace Orvia {

// The effect library's log sink in this plug-in: the host log at level 48.
int my_printf(const char* text, int length);

class zelAudioFilter : public IAudioFilter, public filterPrototype {
public:
    // The prototype: registers itself with the host.
    explicit zelAudioFilter(int);
    // A working instance, as clone makes it.
    zelAudioFilter(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive);
    ~zelAudioFilter() override;
    zelAudioFilter(const zelAudioFilter&) = delete;
    zelAudioFilter& operator=(const zelAudioFilter&) = delete;

    int setOption(const std::string& key, const std::string& value, const std::string& extra) override;
    int init(unsigned long arg) override;
    int push(std::unique_ptr<IZTFrame>& frame, unsigned long arg) override;
    int pull(std::unique_ptr<IZTFrame>& frame, unsigned long arg) override;
    void flush() override;
    std::string getName() override;
    bool is_supported(const std::string& name, int, int, int) override;
    IAudioFilter* clone(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive) override;
    void setInvalid(bool value) override;
    // The event callback is read by the worker; it is swapped under a lock.
    void setDCA(const DCACallback& callback) override;
    void setCurrentTarget(const std::string& target) override;
    virtual bool isOverFps();
    virtual void checkTimeConsume(unsigned long elapsed_ms);

    // The conversion graph (abuffer "src" -> aformat -> abuffersink).
    int createSrcBufferFilter();
    AVFilterContext* createFilter(const char* name, const char* options);
    int addFilter(AVFilterContext** previous, const char* name, const char* options);
    int initAVFilter();
    AVFrame* getAVFrame2(IZTFrame* frame);

    // One pass of the worker (or of push, for an inactive instance).
    int FilterLoop();

private:
    void report(const char* event);
    void freeGraph();
    bool formatChanged(const IZTFrame::audioInfo& info) const;
    static void deleteFrames(FrameRing& ring);

    TbVrAudio* effect = nullptr;
    std::mutex optionMutex;  // guards modelPath and dcaCopy
    std::string modelPath;
    std::string currentTarget;
    std::vector<std::string> names{"zel"};
    ztThread* worker = nullptr;
    FrameRing outputQueue;
    FrameRing inputQueue;
    std::atomic<bool> invalid{true};
    std::atomic<bool> overFps{false};
    std::deque<uint64_t> timeWindow;
    uint64_t windowSum = 0;
    std::atomic<int32_t> frameRate{0};
    std::atomic<int32_t> playSpeed{1};
    std::atomic<float> yaw{0.f}, pitch{0.f}, roll{0.f};
    float channelCount = 0.f;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* srcCtx = nullptr;
    AVFilterContext* sinkCtx = nullptr;
    DCACallback dcaCopy;
    std::vector<float> output;  // the effect's stereo block, reused
    int effectChannels = 0;
    int effectRate = 0;
    bool isPrototype = false;
};

}  // namespace Orvia
