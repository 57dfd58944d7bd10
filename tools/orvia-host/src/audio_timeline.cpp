/*
 * Works out how an audio filter's output maps back onto its input. planFilter turns a filter name,
 * its option texts and the input format into a plan: a bypass reason, a block size and a delay.
 * OutputTimeline carries that plan through a run: pushed predicts whether a call returns filler or
 * processed audio and queues the verdict, and pulled takes the verdicts off in the same order, so
 * frames must come back in the order they were pushed. inputEnds supplies the length that
 * wantsSilence and the cut at the end depend on.
 */
#include "audio_timeline.h"

#include <algorithm>
#include <limits>

#include <orvia_host/OrviaJSONItem.h>

namespace orvia_host {
namespace {

// The enhancement filter's effect choice, read from its options the way the
// filter reads them: within one text the keys count in this order, and an
// effect switched on switches the other two off.
enum class Enhancement { None, Surround, Dialogue, Normalizer };

struct EnhanceOptions {
    Enhancement effect = Enhancement::None;
    bool megaBass = false;
};

// The result builds up across the texts, so a later text overrides an earlier one; a text that is
// not valid JSON is skipped and changes nothing.
EnhanceOptions enhanceOptions(const std::vector<std::string>& texts) {
    EnhanceOptions o;
    for (const std::string& text : texts) {
        OrviaJSONItem json(text);
        if (!json.isValid()) continue;
        // Other type values leave megaBass as it was. The flag is kept whatever effect is chosen,
        // but planEnhance reads it only for surround.
        if (json.hasItem("surround_effect_type")) {
            const std::string type = json.getString("surround_effect_type", "");
            if (type == "MegaBass") o.megaBass = true;
            if (type == "3DSurround") o.megaBass = false;
        }
        const std::pair<const char*, Enhancement> switches[] = {{"enable_surround", Enhancement::Surround},
                                                                {"enable_dialoguenhance", Enhancement::Dialogue},
                                                                {"enable_normalizer", Enhancement::Normalizer}};
        for (const auto& [key, effect] : switches) {
            // A missing key must not count as false, or a text about another setting would switch
            // the effect off.
            if (!json.hasItem(key)) continue;
            if (json.getBool(key, false))
                o.effect = effect;
            else if (o.effect == effect)
                o.effect = Enhancement::None;
        }
    }
    return o;
}

bool oneOf(int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); }

std::string format(int channels, int rate) {
    return "the input has " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " +
           std::to_string(rate) + " Hz";
}

// Frames per block of the surround and bass effect, and of the dialogue
// enhancer and the normaliser.
constexpr int kSurroundBlock = 240;
constexpr int kDialogueBlock = 512;
constexpr int kNormalizerBlock = 512;
// The dialogue enhancer's transform is 2048 samples long at the rates it
// takes, with a hop of 512: a sample leaves the overlap-add 2048 - 512
// samples after it came in.
constexpr int kDialogueDelay = 2048 - 512;

// Block and delay are filled in even for a format the effect does not take; planFilter clears them
// once a bypass reason is set.
FilterPlan planEnhance(const std::vector<std::string>& texts, int channels, int rate) {
    FilterPlan p;
    const EnhanceOptions o = enhanceOptions(texts);
    const bool stdRate = rate == 44100 || rate == 48000;
    switch (o.effect) {
        case Enhancement::None:
            p.effect = "audio enhancement";
            p.bypassed = "audioEnhance has no effect switched on (--effect surround, megabass, dialogue or normalizer)";
            break;
        case Enhancement::Surround:
            p.effect = o.megaBass ? "the bass effect" : "the surround effect";
            if (!oneOf(channels, {1, 2, 6, 8}) || !stdRate)
                p.bypassed = p.effect + " takes 1, 2, 6 or 8 channels at 44100 or 48000 Hz; " + format(channels, rate);
            p.blockFrames = kSurroundBlock;
            break;
        case Enhancement::Dialogue:
            p.effect = "dialogue enhancement";
            if (channels != 2 || !stdRate)
                p.bypassed = p.effect + " takes stereo at 44100 or 48000 Hz; " + format(channels, rate);
            p.blockFrames = kDialogueBlock;
            p.delayFrames = kDialogueDelay;
            break;
        case Enhancement::Normalizer:
            p.effect = "the normaliser";
            if (!oneOf(channels, {1, 2, 6, 8}) || !oneOf(rate, {16000, 44100, 48000}))
                p.bypassed =
                    p.effect + " takes 1, 2, 6 or 8 channels at 16000, 44100 or 48000 Hz; " + format(channels, rate);
            p.blockFrames = kNormalizerBlock;
            break;
    }
    return p;
}

}  // namespace

FilterPlan planFilter(const std::string& filter, const std::vector<std::string>& optionTexts, int channels,
                      int sampleRate) {
    // A filter name that matches no branch keeps the default plan: no bypass reason, no blocks, no
    // delay.
    FilterPlan p;
    if (filter == "audioEnhance") {
        p = planEnhance(optionTexts, channels, sampleRate);
    } else if (filter == "zel") {
        p.effect = "the spatial renderer";
        if (!oneOf(channels, {1, 2, 4, 6, 8}))
            p.bypassed = "zel renders mono, stereo, first-order ambisonics (4 channels), 5.1 and 7.1; " +
                         format(channels, sampleRate);
    } else if (filter == "vivid") {
        p.effect = "the Audio Vivid renderer";
        if (channels < 2) p.bypassed = "vivid renders two channels and more; " + format(channels, sampleRate);
    }
    // A bypassed filter returns its input unchanged, so a leftover block size or delay would make
    // OutputTimeline drop real audio.
    if (!p.bypassed.empty()) p.blockFrames = p.delayFrames = 0;
    return p;
}

OutputTimeline::OutputTimeline(const FilterPlan& plan) : plan_(plan) {}

void OutputTimeline::pushed(int frames) {
    taken_ += frames;
    bool filler = false;
    if (plan_.blockFrames > 0) {
        // What the effect has processed after this call, and whether its
        // output ring then covers the call.
        const int64_t processed = taken_ / plan_.blockFrames * plan_.blockFrames;
        // With blocks of 512 and calls of 480, the first call has processed 0 samples and is
        // filler. The second has processed 512, which covers its 480, and the third has 1024 - 480
        // = 544 left, enough again.
        filler = processed - promised_ < frames;
    }
    if (filler) {
        // Only filler before the first processed audio shifts the start, so later filler is not
        // added to the lead.
        if (promised_ == 0) leadFiller_ += frames;
    } else {
        promised_ += frames;
    }
    expectFiller_.push_back(filler);
}

void OutputTimeline::inputEnds(int64_t inputFrames) { inputFrames_ = inputFrames; }

bool OutputTimeline::wantsSilence() const {
    // The delay comes out ahead of the input, so both must be promised: a delay of 1536 and an
    // input of 48000 need 49536 samples. Before inputEnds the length is -1 and the answer is
    // false.
    return inputFrames_ >= 0 && promised_ < plan_.delayFrames + inputFrames_;
}

OutputTimeline::Span OutputTimeline::pulled(int frames) {
    bool filler = false;
    if (!expectFiller_.empty()) {
        filler = expectFiller_.front();
        expectFiller_.pop_front();
    }
    // Filler returns before streamAt_ moves, so that position counts processed samples only.
    if (filler || frames <= 0) return {};
    const int64_t at = streamAt_;
    streamAt_ += frames;
    // Until the input's length is known nothing is cut at the end, so inputEnds has to come before
    // the pull of a frame that reaches into the padding.
    const int64_t end =
        inputFrames_ >= 0 ? plan_.delayFrames + inputFrames_ : std::numeric_limits<int64_t>::max();
    const int64_t from = std::max<int64_t>(at, plan_.delayFrames);
    const int64_t to = std::min<int64_t>(at + frames, end);
    // With a delay of 1536 and frames of 1024, the first frame lies wholly inside the delay and
    // gives count 0; the second covers 1024 to 2048 and gives first 512, count 512.
    if (to <= from) return {};
    return {static_cast<int>(from - at), static_cast<int>(to - from)};
}

}  // namespace orvia_host
