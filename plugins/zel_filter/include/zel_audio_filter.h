// The host audio filter "zel": decoded PCM frames rendered to headphone
// stereo with the listener's head rotation, behind two frame queues and the
// frame-rate and processing-time guards every audio filter of the player has.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio_filter_frame.h"

struct TbVrAudio;

namespace Orvia {

// The effect library's log sink in this plug-in: the host log at level 48.
int my_printf(const char* text, int length);

class zelAudioFilter : public AudioFilterFrame {
public:
    // The prototype: registers itself with the host.
    explicit zelAudioFilter(int);
    // A working instance, as clone makes it.
    zelAudioFilter(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive);
    ~zelAudioFilter() override;

    IAudioFilter* clone(IZTFrame::audioInfo in, IZTFrame::audioInfo out, bool isActive) override;

    int FilterLoop() override;

protected:
    void applyFilterOptions(const OrviaJSONItem& json) override;

private:
    TbVrAudio* effect = nullptr;
    std::mutex optionMutex;  // guards modelPath
    std::string modelPath;
    std::atomic<float> yaw{0.f}, pitch{0.f}, roll{0.f};
    std::vector<float> output;  // the effect's stereo block, reused
    int effectChannels = 0;
    int effectRate = 0;
};

}  // namespace Orvia
