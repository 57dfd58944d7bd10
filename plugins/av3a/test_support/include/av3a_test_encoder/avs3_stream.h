// Whole test streams of every coding mode, made by the test encoder: frame
// headers and payloads, the encoder's input and the error energy its
// quantisers predict.
#ifndef ORVIA_AV3A_TESTS_AVS3_STREAM_H
#define ORVIA_AV3A_TESTS_AVS3_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace av3a_test {

enum class StreamMode {
    Mono,             // 128 kbit/s
    StereoMs,         // 192 kbit/s, mid/side
    StereoMcr,        // 32 kbit/s: a coded downmix and per-band rotations, bandwidth extension
    Surround51,       // 5.1 at 720 kbit/s: LFE, a silent surround, a level-corrected pair
    BedAndObjects,    // stereo bed (192 kbit/s) and two objects (128 kbit/s each) with metadata
    Objects3,         // three objects (128 kbit/s each) with metadata
    Foa,              // first order, 256 kbit/s, bandwidth extension, one pair
    Hoa2,             // second order, 512 kbit/s
    Hoa3,             // third order, 896 kbit/s: every channel coded, bandwidth extension
    Hoa3Directional,  // third order, 384 kbit/s: two directions and nine residual channels
};

const char* StreamModeName(StreamMode mode);

// The layouts the frame fuzzer decodes besides mono and stereo, in the order
// of its decoders 5 and up.
constexpr StreamMode kFuzzLayouts[] = {StreamMode::StereoMcr, StreamMode::Surround51, StreamMode::BedAndObjects, StreamMode::Objects3,
                                       StreamMode::Foa,       StreamMode::Hoa2,          StreamMode::Hoa3,
                                       StreamMode::Hoa3Directional};

struct HeaderFields;
// The frame header fields of a mode's streams.
HeaderFields StreamHeader(StreamMode mode);

struct TestStream {
    std::vector<std::vector<uint8_t>> frames;  // header and payload of each frame
    int headerBytes = 7;
    int channels = 0;
    int sampleRate = 48000;
    // Output sample t of frame f is the input's sample f * 1024 + t - delay.
    int delay = 0;
    // First frame whose output is compared (earlier ones start from silence
    // or from directions not yet in use).
    int firstChecked = 1;
    std::vector<std::vector<float>> input;  // per output channel
    std::vector<double> noise;              // predicted error energy of each frame, all channels
    std::vector<int> silentChannels;        // channels whose input is silent
    std::vector<int> objectGainCodes;       // metadata: gain code of each object
};

// Encodes `frames` frames with the model file at modelPath. With
// staticMetadata, every frame also describes its scene in static metadata,
// as a renderer needs and a stream of the mode carries: a mode with objects
// its stereo bed and objects pack, a channel-based mode the bed of its
// standard layout (Mono, Stereo, 5.1), an ambisonic mode its HOA pack.
TestStream BuildStream(StreamMode mode, const std::string& modelPath, int frames, bool staticMetadata = false);

// Mono streams with the coding tools besides the quantiser (128 kbit/s, no
// bandwidth extension).
struct MonoToolOptions {
    bool windowSwitching = false;  // eight short windows at attacks, switching windows around them
    bool tns = false;              // TNS where its analysis gains
    bool noiseFilling = false;     // noise-filling levels measured and sent
};

// Window type of every frame of `input` ((frames + 1) x 1024 samples; frame
// f transforms samples f x 1024 .. f x 1024 + 2047): eight short windows for
// the frame whose short blocks hold an attack (a 128-sample segment with
// more than 20 times the energy of the eight before it) out of reach of the
// frame before, long-to-short before and short-to-long after a run of short
// frames, long elsewhere.
std::vector<int16_t> WindowSequence(const std::vector<float>& input, int frames);

struct EncodedFrame;
// Encodes `input` ((frames + 1) x 1024 samples) as a mono stream; frameInfo
// (when given) gets each frame's tool decisions.
TestStream BuildMonoToolStream(const std::vector<float>& input, const std::string& modelPath, int frames,
                               const MonoToolOptions& options, std::vector<EncodedFrame>* frameInfo = nullptr);

struct Measured {
    double snrDb = 0;        // all compared channels and frames together
    double predictedDb = 0;  // from the quantisers' predicted noise and the 16-bit rounding
    std::vector<double> channelSnrDb;  // per channel (silent channels: 0)
    double silentRms = 0;    // largest RMS of a silent channel's output
};

// Compares decoded frames (planar, channel c at c * 1024) with the input.
Measured Measure(const TestStream& stream, const std::vector<std::vector<int16_t>>& planarFrames);

}  // namespace av3a_test

#endif
