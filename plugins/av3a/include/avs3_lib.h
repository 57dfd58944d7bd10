// The decoder library's outer interface: creation from the first frame
// header and the model file, per-frame header parsing and decoding, the
// configuration, closing, and WAV helpers.
#ifndef ORVIA_AV3A_AVS3_LIB_H
#define ORVIA_AV3A_AVS3_LIB_H

#include <stdint.h>
#include <stdio.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Avs3DecoderLibHandle {
    Avs3Decoder* decoder;
    uint16_t crc;             // CRC carried in the last parsed header
    int16_t bytes_per_frame;  // payload length of the last parsed frame
    int16_t headerValid;      // the last parsed header was accepted
} Avs3DecoderLibHandle;

typedef struct Avs3DecoderLibConfig {
    int32_t sampleRate;
    int16_t numChsOutput;
} Avs3DecoderLibConfig;

// Creates a decoder from the first frame's header (at least 9 bytes) and
// the model file. Returns 0, or -1 after one message on the standard error
// stream (a refused first header, a coding mode this library does not
// decode, a model file that is missing or malformed, an allocation); *out is
// null then. Failures never end the process.
AVS3_EXPORT int16_t Avs3DecoderLibCreate(Avs3DecoderLibHandle** out, const uint8_t* header, const char* modelPath);
// Parses a frame header: shift = 9 - header bytes, bytesPerFrame = payload
// bytes. Returns 0, or -1 when the header is refused or describes another
// coding mode or channel count than the stream's; the decoder then keeps its
// configuration and the next Avs3DecoderLibProcess refuses the frame.
AVS3_EXPORT int16_t Avs3DecoderLibParseHeader(Avs3DecoderLibHandle* handle, const uint8_t* header, int16_t* shift,
                                              int16_t* bytesPerFrame);
// Decodes bytes_per_frame payload bytes into frameLength x numChannels
// interleaved samples and copies the frame's metadata record. Returns 0, or
// -1 (nothing written) for a CRC mismatch, a refused header or a frame that
// cannot be decoded.
AVS3_EXPORT int16_t Avs3DecoderLibProcess(Avs3DecoderLibHandle* handle, const uint8_t* payload, int16_t* pcm,
                                          uint8_t* metadataOut);
AVS3_EXPORT int16_t Avs3DecoderLibGetConfig(const Avs3DecoderLibHandle* handle, Avs3DecoderLibConfig* config);
AVS3_EXPORT int16_t Avs3DecoderLibClose(Avs3DecoderLibHandle** handle);

AVS3_EXPORT int16_t Avs3InitDecoder(Avs3Decoder* decoder, FILE** modelFile, const char* modelPath);
AVS3_EXPORT int16_t InitCoreDecoder(struct Avs3DecoderCore* core, int16_t frameLength, int16_t modeArgument,
                                    int64_t totalBitrate, int16_t divisor);
AVS3_EXPORT void Avs3DecoderDestroy(Avs3Decoder* decoder);

// WAV files: a 44-byte PCM header, 16-bit samples, sizes patched at the end.
// A file that cannot be opened or whose header cannot be written gives null
// after a message. Writing samples and patching the sizes give 0, or -1
// after a message when the file is null, a write, seek or flush fails, or
// the file has grown past the 4 GiB a WAV header can describe.
AVS3_EXPORT FILE* WriteWavHeader(const char* path, int16_t channels, int32_t sampleRate);
AVS3_EXPORT int16_t WriteSynthData(const int16_t* pcm, FILE* file, int16_t channels, int16_t frameLength);
AVS3_EXPORT int16_t SynthWavHeader(FILE* file);
AVS3_EXPORT FILE* Avs3DecoderLibOpenWavFile(const Avs3DecoderLibHandle* handle, const char* path);
AVS3_EXPORT int16_t Avs3DecoderLibWriteWavData(const Avs3DecoderLibHandle* handle, const int16_t* pcm,
                                               FILE* file);
AVS3_EXPORT int16_t Avs3DecoderLibUpdateWavHeader(FILE* file);
AVS3_EXPORT void MvByte2Byte(const uint8_t* src, uint8_t* dst, int16_t n);
AVS3_EXPORT void toUpper(char* text);

#ifdef __cplusplus
}
#endif

#endif
