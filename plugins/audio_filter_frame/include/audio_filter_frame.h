// The frame of the player's audio filters: the host drives a clone through
// IAudioFilter; frames pass from push to the worker's pass (FilterLoop, or the
// caller's thread for an inactive instance) and on to pull through two
// single-producer single-consumer rings; options set the frame rate and speed
// that the frame-rate and processing-time guards report events on; a small
// FFmpeg graph converts each frame to the sample format the effect works on.
// A filter supplies its texts, its FilterLoop and the keys it reads from the
// filter option.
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
class OrviaJSONItem;
class ztThread;

namespace Orvia {

// What tells one filter from another in its logs and reports.
struct AudioFilterTexts {
    const char* name;           // getName(), the log tag and the worker thread's name
    const char* initLine;       // logged by init at level 32
    const char* optionPrefix;   // "<prefix> set option fps : ..." and the like
    const char* unknownFilter;  // printf format naming a graph stage FFmpeg does not know
};

class AudioFilterFrame : public IAudioFilter, public filterPrototype {
public:
    // The prototype: registers itself with the host.
    AudioFilterFrame(const AudioFilterTexts& texts, std::vector<std::string> names);
    // A working instance whose graph converts to `graphFormat` (an FFmpeg
    // sample format).
    AudioFilterFrame(const AudioFilterTexts& texts, std::vector<std::string> names, int graphFormat,
                     IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive);
    ~AudioFilterFrame() override;
    AudioFilterFrame(const AudioFilterFrame&) = delete;
    AudioFilterFrame& operator=(const AudioFilterFrame&) = delete;

    int setOption(const std::string& key, const std::string& value, const std::string& extra) override;
    int init(unsigned long arg) override;
    int push(std::unique_ptr<IZTFrame>& frame, unsigned long arg) override;
    int pull(std::unique_ptr<IZTFrame>& frame, unsigned long arg) override;
    // Deletes the frames in both queues and resets the processing-time
    // window and the filter's own state (flushWhilePaused, afterFlush), all
    // while the worker is paused; the worker runs again only afterwards.
    // Call it from a host thread, never from FilterLoop, and never while
    // pull runs: flush empties the output queue itself, and a queue has one
    // consumer. For an instance without a worker (push runs the pass and so
    // consumes the input queue) it must not overlap push either. push may
    // run during flush on an active instance: its frame is either deleted or
    // processed after the reset.
    void flush() override;
    std::string getName() override;
    bool is_supported(const std::string& name, int, int, int) override;
    void setInvalid(bool value) override;
    // The event callback is read by the worker; it is swapped under a lock.
    void setDCA(const DCACallback& callback) override;
    void setCurrentTarget(const std::string& target) override;
    virtual bool isOverFps();
    virtual void checkTimeConsume(unsigned long elapsed_ms);

    // The conversion graph.
    int createSrcBufferFilter();
    AVFilterContext* createFilter(const char* name, const char* options);
    int addFilter(AVFilterContext** previous, const char* name, const char* options);
    int initAVFilter();
    AVFrame* getAVFrame2(IZTFrame* frame);

    // One pass of the worker (or of push, for an inactive instance).
    virtual int FilterLoop() = 0;

protected:
    enum class GraphStage { None, Source, Sink, Format, Link, Configure };

    // The keys of the filter option this filter reads (the text was valid JSON).
    virtual void applyFilterOptions(const OrviaJSONItem& json) {}
    // Run by flush while the worker is paused: flushWhilePaused once the
    // queues are empty, afterFlush once the time window is reset too.
    virtual void flushWhilePaused() {}
    virtual void afterFlush() {}

    // Builds the graph for `in` and the current channel count; on failure the
    // graph is freed and `failed` (when given) names the stage.
    int buildGraph(GraphStage* failed);
    void freeGraph();
    // Whether a frame's format differs from the one the graph was built for
    // (FFmpeg refuses such frames on the old graph).
    bool formatChanged(const IZTFrame::audioInfo& info, int channels) const;
    // Takes the format of the frame being converted into `in`.
    void takeFormat(const IZTFrame::audioInfo& info, int channels);
    // The only ways frames enter the queues. queueInput (the input queue's
    // producer, push) takes the frame out of the caller's pointer only when
    // the ring accepts it; queueOutput (the output queue's producer,
    // FilterLoop) hands a frame to pull. A full ring is an internal error:
    // logged, and the frame stays with the caller or, on the output side,
    // is deleted.
    bool queueInput(std::unique_ptr<IZTFrame>& frame);
    void queueOutput(IZTFrame* frame);
    void stopWorker();
    void report(const char* event);
    static void deleteFrames(FrameRing& ring);
    // The channel layout of a frame record as the host hands it: its low 32
    // bits, sign-extended.
    static int64_t hostLayout(const IZTFrame::audioInfo& info);

    const AudioFilterTexts texts;
    std::vector<std::string> names;
    std::string currentTarget;
    ztThread* worker = nullptr;
    FrameRing outputQueue;
    FrameRing inputQueue;
    std::atomic<bool> invalid{true};
    std::atomic<bool> overFps{false};
    std::deque<uint64_t> timeWindow;
    uint64_t windowSum = 0;
    std::atomic<int32_t> frameRate{0};
    std::atomic<int32_t> playSpeed{1};
    float channelCount = 0.f;
    int graphFormat = 0;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* srcCtx = nullptr;
    AVFilterContext* sinkCtx = nullptr;
    bool isPrototype = false;

private:
    std::mutex callbackMutex;
    DCACallback dcaCopy;
};

}  // namespace Orvia
