// The host audio filter "vivid": decoded Audio Vivid frames rendered
// binaurally for headphones from the metadata record the AVS3 decoder attaches
// to each frame, on the audio-filter frame the player's filters share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_filter_frame.h"

namespace avs3renderer {
class StreamRenderer;
}

namespace Orvia {

// The effect-library log sink this plug-in carries (the host log at level 48);
// the filter itself hands it to nothing.
int my_printf(const char* text, int length);

class vividAudioFilter : public AudioFilterFrame {
public:
    // The prototype: registers itself with the host.
    explicit vividAudioFilter(int);
    // A working instance, as clone makes it.
    vividAudioFilter(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive);
    ~vividAudioFilter() override;

    IAudioFilter* clone(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive) override;
    // Nothing in this filter measures or reports processing time.
    void checkTimeConsume(unsigned long elapsed_ms) override;

    // The conversion graph with this filter's messages.
    int initAVFilter();

    int FilterLoop() override;

protected:
    void flushWhilePaused() override;

private:
    // Ends the pass on a frame the filter cannot use: it is deleted.
    int drop(IZTFrame* frame, int code);

    avs3renderer::StreamRenderer* renderer = nullptr;
    bool rendererFailed = false;  // creation failed: frames pass through until flush
    int32_t frameCounter = 0;
    int64_t lastReport = INT64_MIN;
    int64_t reportInterval = 1000;
    std::vector<float> output;  // the binaural block, reused
};

}  // namespace Orvia
