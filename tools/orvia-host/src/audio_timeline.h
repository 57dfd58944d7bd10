// What the host must know of an audio filter to write a file that lines up
// with its input: whether the filter processes this input at all (and if
// not, why), and how far its output lags behind.
//
// The enhancement effects work in fixed blocks behind sample rings: a call
// returns its length of processed audio only once the output ring holds that
// much, and silence otherwise. The effects have no flush, so the last blocks
// stay inside them unless more audio follows. The dialogue enhancer also
// delays what it processes by its overlap-add. The spatial renderers take
// every call whole (a call shorter than the first comes out silent), with no
// delay of their own.
//
// OutputTimeline follows the calls as they are made: which returned frames
// are filler silence (dropped), which part of the processed audio is the
// delay (taken off) and which is past the input's end (padding, cut off), and
// when the host must push more silence to get the last input sample out.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace orvia_host {

struct FilterPlan {
    // Not empty when the filter passes this input through unchanged: why.
    std::string bypassed;
    // The effect's name in messages ("dialogue enhancement").
    std::string effect;
    // Frames per block of a ring-buffered effect; 0 when every call returns
    // its own audio.
    int blockFrames = 0;
    // Frames by which the processed audio lags the input.
    int delayFrames = 0;
};

// The plan for `filter` given the FILTER_OPTION texts the host sets on it (in
// order) and the input's channel count and rate.
FilterPlan planFilter(const std::string& filter, const std::vector<std::string>& optionTexts, int channels,
                      int sampleRate);

class OutputTimeline {
public:
    explicit OutputTimeline(const FilterPlan& plan);

    // One frame of this many samples went into the filter.
    void pushed(int frames);
    // All the input has been (or is being) pushed; it held this many samples.
    void inputEnds(int64_t inputFrames);
    // True while silence must still be pushed before the input's last sample
    // can come out.
    bool wantsSilence() const;

    struct Span {
        int first = 0;
        int count = 0;
    };
    // The part of the next frame the filter returned (of `frames` samples)
    // that belongs in the output; count 0 for filler.
    Span pulled(int frames);

    // Samples of filler and delay before the first input sample came out.
    int64_t lead() const { return leadFiller_ + plan_.delayFrames; }

private:
    FilterPlan plan_;
    std::deque<bool> expectFiller_;
    int64_t taken_ = 0;       // samples pushed
    int64_t promised_ = 0;    // processed samples the calls so far return
    int64_t leadFiller_ = 0;  // filler before the first processed sample
    int64_t streamAt_ = 0;    // processed samples returned so far
    int64_t inputFrames_ = -1;
};

}  // namespace orvia_host
