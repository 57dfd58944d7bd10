// The host audio filter "audioEnhance": a surround or bass effect, dialogue
// enhancement or loudness normalisation on 16-bit PCM, returned in the sample
// format the stream arrived in, with optional PCM dumps of what goes into and
// comes out of the effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio_filter_frame.h"

namespace Orvia {

class audioEnhanceFilter : public AudioFilterFrame {
public:
    explicit audioEnhanceFilter(int);
    audioEnhanceFilter(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive);
    ~audioEnhanceFilter() override;

    IAudioFilter* clone(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive) override;
    int initOutputAVFilter(int channels, int sampleRate);

    // PCM dumps.
    void dumpPCMData(const short* samples, int channels, int samplesPerChannel, const std::string& effect,
                     bool input);
    std::string getDumpDirectory();
    std::string generateSessionId();

    int FilterLoop() override;

protected:
    void applyFilterOptions(const OrviaJSONItem& json) override;
    void flushWhilePaused() override;
    void afterFlush() override;

private:
    void freeOutputGraph();
    void releaseEffects();
    void closeDumps();
    bool writeOutput(IZTFrame* frame, AVFrame* av, const short* samples, int outChannels, int inChannels,
                     int rate, int nb);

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
    int returnFormat = -1;
    AVFilterGraph* outGraph = nullptr;
    AVFilterContext* outSrcCtx = nullptr;
    AVFilterContext* outSinkCtx = nullptr;
    int outGraphChannels = -1;
    int outGraphRate = -1;
    std::vector<short> effectOutput;  // reused across frames
    std::vector<short> stereoScratch;  // mono presented to the surround effect as two channels
};

}  // namespace Orvia
