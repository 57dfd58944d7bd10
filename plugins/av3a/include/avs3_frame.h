// Frame header, payload bit reader, CRC-16 and the stream configuration tables.
#ifndef ORVIA_AV3A_AVS3_FRAME_H
#define ORVIA_AV3A_AVS3_FRAME_H

#include <stdint.h>

#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct McChannelConfig {
    char name[12];
    int32_t channelNumberIndex;
    int16_t numChannels;
} McChannelConfig;

typedef struct CodecBitrateConfig {
    int32_t channelConfigIndex;
    const int32_t* bitrateTable;  // 16 entries; null where no bitrate is defined
} CodecBitrateConfig;

#define AVS3_SAMPLING_RATES 9
#define AVS3_MC_CONFIGS 10
#define AVS3_BITRATE_CONFIGS 14
#define AVS3_BITRATE_COLUMNS 16

// Channel-configuration index used for objects-only mixed content.
#define AVS3_CONFIG_OBJECTS_ONLY 14

AVS3_EXPORT extern const int64_t avs3SamplingRateTable[AVS3_SAMPLING_RATES];
AVS3_EXPORT extern const McChannelConfig mcChannelConfigTable[AVS3_MC_CONFIGS];
AVS3_EXPORT extern const CodecBitrateConfig codecBitrateConfigTable[AVS3_BITRATE_CONFIGS];
AVS3_EXPORT extern const int32_t bitrateTableMono[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableStereo[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC5P1[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC7P1[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC4P0[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC5P1P2[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC5P1P4[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC7P1P2[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableMC7P1P4[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableFoa[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableHoa2[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const int32_t bitrateTableHoa3[AVS3_BITRATE_COLUMNS];
AVS3_EXPORT extern const uint16_t crc16Table[256];

// Parses a frame header (at least AVS3_MAX_HEADER_BYTES readable bytes) into
// the decoder's configuration. Returns 1 for an accepted header, 0 for a
// refused one. In creation mode (non-zero) it stops after the configuration;
// otherwise it also writes the header CRC to crcOut and sets bitsPerFrame.
//
// Besides the syntax checks, a header is refused, with nothing written, when
// it names no decodable configuration: a sampling-rate index without a rate,
// a channel or bed index without a bitrate table, a bitrate column holding no
// bitrate, a layout of more than AVS3_MAX_CHANNELS coded channels, an HOA
// order above 3, reserved bed types and profiles, or a payload larger than
// AVS3_MAX_PAYLOAD_BYTES.
AVS3_EXPORT int16_t Avs3ParseBsFrameHeader(Avs3Decoder* decoder, const uint8_t* header,
                                           int16_t creationMode, uint16_t* crcOut);

// Payload bits of one frame for a configuration: the bitrate's share of a
// frame less the header's whole bytes (computed in single precision).
AVS3_EXPORT int32_t Avs3BitsPerFrame(const Avs3Decoder* decoder);

// Next n bits (n <= 32) at *bitPos, first bit most significant; advances
// *bitPos by n. Reads no byte past the payload of the frame being decoded on
// the calling thread (Avs3Decode names it) nor, in any buffer,
// past AVS3_MAX_PAYLOAD_BYTES: bits there read as 0.
AVS3_EXPORT uint32_t GetNextIndice(const uint8_t* data, uint32_t* bitPos, int16_t n);

AVS3_EXPORT void ResetBitstream(Avs3Bitstream* buffer);

AVS3_EXPORT int16_t GetFrameLength(void);

// Bits left for the channels' spectra: with nnType 0 or 1 the payload bits
// not yet read less 16 per channel, then less 6 for every channel flag of 2
// and 3 for every flag of 1. Kept in 32 bits: a large payload exceeds 16.
AVS3_EXPORT int32_t GetAvailableBits(int32_t totalBits, int32_t bitsRead,
                                     const int16_t* channelFlags, int16_t numChannels,
                                     int32_t nnType);

// CRC-16, polynomial 0x1021, register starting at 0xFFFF, message bits shifted
// in most significant first.
AVS3_EXPORT uint16_t Crc16(const uint8_t* data, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
