// An audio filter that scales samples by a gain set through the JSON option
// {"gain": g}; 16-bit and float samples, packed or planar. Frames pass through
// unchanged while the filter is invalid (the state a clone starts in).
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#include "frame_queue.h"

namespace orvia_test {
namespace {

constexpr const char* kAudioTag = "testAudioFilter";

// Rounds first, then clamps, so loud samples saturate instead of wrapping: 30000 at gain 1.5 gives
// 45000 and is stored as 32767.
int16_t scaleS16(int16_t v, double gain) {
    double s = std::lrint(v * gain);
    if (s > 32767) return 32767;
    if (s < -32768) return -32768;
    return static_cast<int16_t>(s);
}

// Scales in place. Planar stereo with 1024 samples is two planes of 1024 values; packed stereo is
// one plane of 2048.
void applyGain(AVFrame* frame, double gain) {
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
    const int planes = planar ? channels : 1;
    const int count = planar ? frame->nb_samples : frame->nb_samples * channels;
    // Mapping S16P to S16 and FLTP to FLT lets one branch serve both layouts; other formats match
    // neither branch and stay as they are.
    const AVSampleFormat packed = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame->format));
    for (int p = 0; p < planes; ++p) {
        if (packed == AV_SAMPLE_FMT_S16) {
            auto* s = reinterpret_cast<int16_t*>(frame->extended_data[p]);
            for (int i = 0; i < count; ++i) s[i] = scaleS16(s[i], gain);
        } else if (packed == AV_SAMPLE_FMT_FLT) {
            auto* s = reinterpret_cast<float*>(frame->extended_data[p]);
            for (int i = 0; i < count; ++i) s[i] = static_cast<float>(s[i] * gain);
        }
    }
}

// Frames go from push through input_ to FilterLoop, then through output_ to pull. An active filter
// runs FilterLoop on its worker thread; an inactive one runs it inside push, on the caller's
// thread.
class testAudioFilter : public Orvia::IAudioFilter, public filterPrototype {
public:
    // The int is unused and only selects this constructor, which registers the object as the
    // prototype that clones are made from.
    explicit testAudioFilter(int) : is_prototype_(true) { filterPrototype::addPrototype(this); }
    testAudioFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
        : IAudioFilter(inFormat, outFormat, isActive) {}

    // The worker uses both queues, so it must be stopped and deleted before they are emptied. With
    // worker_ null, flush only clears.
    ~testAudioFilter() override {
        if (is_prototype_) return;
        if (worker_ != nullptr) {
            worker_->stop();
            delete worker_;
            worker_ = nullptr;
        }
        flush();
    }

    int setOption(const std::string& key, const std::string& value, const std::string&) override {
        if (key != filterPrototype::FILTER_OPTION) return 1;
        OrviaJSONItem json(value);
        if (!json.isValid()) {
            __log_print(ZT_LOG_WARNING, kAudioTag, "options not json item");
            return 0;
        }
        // The current gain is passed as the fallback for JSON without "gain".
        gain_ = json.getDouble("gain", gain_.load());
        return 1;
    }

    int init(unsigned long) override {
        if (active && worker_ == nullptr) {
            worker_ = new ztThread([this] { return FilterLoop(); }, kAudioTag);
            worker_->start();
        }
        return 1;
    }

    // Returns -11 when the queues are too full, and the caller then still owns the frame. An
    // inactive filter that is never pulled accepts four frames: two end in output_, two wait in
    // input_, and the fifth is refused.
    int push(std::unique_ptr<IZTFrame>& frame, unsigned long) override {
        if (input_.size() > 1 || output_.size() > 2) {
            if (!active) FilterLoop();
            return -11;
        }
        input_.push(frame.release());
        if (!active) FilterLoop();
        return 0;
    }

    int pull(std::unique_ptr<IZTFrame>& frame, unsigned long) override {
        IZTFrame* out = output_.pop();
        if (out == nullptr) return -11;
        frame.reset(out);
        return 0;
    }

    // The ring allows one consumer, and for input_ that is the worker, so it is paused while this
    // thread pops the remaining frames.
    void flush() override {
        if (worker_ != nullptr) worker_->pause();
        input_.clear();
        output_.clear();
        if (worker_ != nullptr) worker_->start();
    }

    std::string getName() override { return "testAudioFilter"; }
    bool is_supported(const std::string& name, int, int, int) override { return name == "test_audio"; }
    IAudioFilter* clone(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat,
                        bool isActive) override {
        return new testAudioFilter(inFormat, outFormat, isActive);
    }
    void setInvalid(bool value) override { invalid_ = value; }

private:
    // Holds output_ to two frames; the rest wait in input_ until pull makes room. A frame without
    // an AVFrame is passed on untouched.
    int FilterLoop() {
        while (input_.size() > 0 && output_.size() <= 1) {
            IZTFrame* frame = input_.pop();
            AVFrame* av = frame != nullptr ? frame->getAVFrame() : nullptr;
            if (!invalid_ && av != nullptr) applyGain(av, gain_);
            output_.push(frame);
        }
        // Only the worker sleeps, to keep from spinning on empty queues; an inactive filter must
        // not delay its caller in push.
        if (active) zt_msleep(1);
        return 0;
    }

    bool is_prototype_ = false;
    // Written by the host's thread, read by the worker.
    std::atomic<bool> invalid_{true};
    std::atomic<double> gain_{1.0};
    ztThread* worker_ = nullptr;
    FrameQueue output_;
    FrameQueue input_;
};

// Constructed when the library is loaded, which is what makes the filter known to the host.
testAudioFilter g_audioFilter(0);

}  // namespace
}  // namespace orvia_test
