// AVS3 (Audio Vivid) audio decoder library: the basic types every part
// shares.
//
// The library is a set of plain C-linkage functions. Records are plain
// structures with fixed arrays, allocated once when a decoder is created and
// owned by it. Status values are signed 16-bit: 0 for success, -1 for a frame
// that is refused (failed CRC or malformed data).
#ifndef ORVIA_AV3A_AVS3_TYPES_H
#define ORVIA_AV3A_AVS3_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVS3_EXPORT __attribute__((visibility("default")))

// Samples per channel and frame.
#define AVS3_FRAME_LENGTH 1024
// Most coded channels one decoder handles (size of its per-channel arrays).
#define AVS3_MAX_CHANNELS 16
// Largest frame payload the bit-stream buffer holds.
#define AVS3_MAX_PAYLOAD_BYTES 12300
// The frame header takes at most nine bytes.
#define AVS3_MAX_HEADER_BYTES 9

// Payload of the current frame and the read position in bits (bit 0 is the
// most significant bit of byte 0).
typedef struct Avs3Bitstream {
    uint8_t data[AVS3_MAX_PAYLOAD_BYTES];
    uint32_t bitPos;
} Avs3Bitstream;

// The noise generator of noise filling and of the bandwidth extension's
// noise tiles: the additive lagged-Fibonacci generator of the C library's
// rand() (r(i) = r(i - 31) + r(i - 3) modulo 2^32, output r(i) / 2, range 0 to
// 2^31 - 1) from the unseeded start, one per decoder. Each decoder thus
// draws the sequence a fresh process's rand() gives, without the library
// call's lock, and two decoders on two threads neither share nor race on
// it.
typedef struct Avs3Random {
    int32_t state[31];
    int16_t front;  // index of r(i - 3)
    int16_t rear;   // index of r(i - 31)
} Avs3Random;

struct Avs3DecoderCore;
struct Avs3HoaData;
struct Avs3McData;
struct Avs3StereoData;
struct Avs3MetaDataStructure;
struct NeuralCodec;

// One decoder per stream. The configuration fields are written by the frame
// header parser at creation and again for every parsed header.
typedef struct Avs3Decoder {
    int64_t sampleRate;
    int16_t resolution;
    int64_t totalBitrate;
    int32_t channelConfig;
    int16_t numChannels;
    int16_t numObjects;
    int64_t objectBitrate;
    int64_t bedBitrate;
    uint16_t soundBedType;
    uint16_t isMixedContent;
    uint16_t hasLfe;
    uint16_t codingMode;
    int16_t frameLength;
    int32_t bitsPerFrame;
    int32_t nnType;
    int32_t useHyperCodec;
    struct NeuralCodec* neuralCodec;
    struct NeuralCodec* neuralHyperCodec;
    Avs3Bitstream* bitstream;
    struct Avs3HoaData* hoaData;
    struct Avs3McData* mcData;
    struct Avs3StereoData* stereoData;
    struct Avs3DecoderCore* cores[AVS3_MAX_CHANNELS];
    struct Avs3MetaDataStructure* metadata;
    Avs3Random random;  // noise of every channel, in decoding order
} Avs3Decoder;

// Coding modes (Avs3Decoder::codingMode).
enum {
    AVS3_MONO = 0,
    AVS3_STEREO = 1,
    AVS3_MULTICHANNEL = 2,
    AVS3_HOA = 3,
    AVS3_MIXED = 4,
};

#ifdef __cplusplus
}
#endif

#endif
