// The host audio filter "audioEnhance": a surround or bass effect, dialogue
// enhancement or loudness normalisation on 16-bit PCM, returned in the sample
// format the stream arrived in, with optional PCM dumps of what goes into and
// comes out of the effect.
#pragma once

#include <orvia_host/IAudioFilter.h>
#include <orvia_host/IZTFrame.h>
#include <orvia_host/filterPrototype.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <orvia_common/frame_ring.h>

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;
class ztThread;

namespace Orvia {

class audioEnhanceFilter : public IAudioFilter, public filterPrototype {
public:
    explicit audioEnhanceFilter(int);
    audioEnhanceFilter(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive);
    ~audioEnhanceFilter() override;
    audioEnhanceFilter(const audioEnhanceFilter&) = delete;
    audioEnhanceFilter& operator=(const audioEnhanceFilter&) = delete;

    int setOption(const std::string& key, const std::string& value, const std::string& extra) override;
    int init(unsigned long arg) override;
    int push(std::unique_ptr<IZTFrame>& frame, unsigned long arg) override;
    int pull(std::unique_ptr<IZTFrame>& frame, unsigned long arg) override;
    void flush() override;
    std::string getName() override;
    bool is_supported(const std::string& name, int, int, int) override;
    IAudioFilter* clone(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive) override;
    void setInvalid(bool value) override;
    void setDCA(const DCACallback& callback) override;
    void setCurrentTarget(const std::string& target) override;
    virtual bool isOverFps();
    // Kept in the slot order of the player's audio filters; this filter does
    // not measure its processing time, so nothing calls it.
    virtual void checkTimeConsume(unsigned long elapsed_ms);

    int createSrcBufferFilter();
    AVFilterContext* createFilter(const char* name, const char* options);
    int addFilter(AVFilterContext** previous, const char* name, const char* options);
    int initAVFilter();
    int initOutputAVFilter(int channels, int sampleRate);
    AVFrame* getAVFrame2(IZTFrame* frame);

    // PCM dumps.
    void dumpPCMData(const short* samples, int channels, int samplesPerChannel, const std::string& effect,
                     bool input);
    std::string getDumpDirectory();
    std::string generateSessionId();

    int FilterLoop();

private:
    void report(const char* event);
    void freeInputGraph();
    void freeOutputGraph();
    void releaseEffects();
    void closeDumps();
    bool writeOutput(IZTFrame* frame, AVFrame* av, const short* samples, int outChannels, int inChannels,
                     int rate, int nb);
    static void deleteFrames(FrameRing& ring);

    void* surround = nullptr;
    void* dialogue = nullptr;
    void* normalizer = nullptr;
    std::atomic<int32_t> surroundType{1}, surroundMode{1}, surroundLimiter{1};
    std::atomic<bool> enableSurround{false}, enableDialogue{false}, enableNormalizer{false};
    std::atomic<double> voiceLevel{1.0};
    std::atomic<bool> dumpEnabled{false};
    std::map<std::string, int> dumpFds;
    std::map<std::string, uint64_t> dumpSizes;
    std::map<std::string, std::string> dumpPaths;
    std::string sessionId;
    std::vector<std::string> names{"audioEnhance"};
    ztThread* worker = nullptr;
    FrameRing outputQueue;
    FrameRing inputQueue;
    std::atomic<bool> invalid{true};
    std::atomic<bool> overFps{false};
    std::deque<uint64_t> timeWindow;
    uint64_t windowSum = 0;
    std::atomic<int32_t> frameRate{0};
    std::atomic<int32_t> playSpeed{1};
    int channelCount = 0;
    int returnFormat = -1;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* srcCtx = nullptr;
    AVFilterContext* sinkCtx = nullptr;
    AVFilterGraph* outGraph = nullptr;
    AVFilterContext* outSrcCtx = nullptr;
    AVFilterContext* outSinkCtx = nullptr;
    int outGraphChannels = -1;
    int outGraphRate = -1;
    std::mutex callbackMutex;
    DCACallback dcaCopy;
    std::string currentTarget;
    std::vector<short> effectOutput;  // reused across frames
    std::vector<short> stereoScratch;  // mono presented to the surround effect as two channels
    bool isPrototype = false;
};

}  // namespace Orvia
