// Per-channel side information and quantisation control, and the inverse
// quantisation of every coded channel into its spectrum.
#ifndef ORVIA_AV3A_AVS3_SIDE_INFO_H
#define ORVIA_AV3A_AVS3_SIDE_INFO_H

#include <stdint.h>

#include "avs3_core.h"
#include "avs3_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The readers advance the bit-stream position and return 0, or -1 for a
// frame that cannot be parsed: a read that would pass the end of the
// bit-stream buffer, a TNS codeword that matches no entry within 15 bits, a
// network type without neural decoding (2-7), or a main byte string longer
// than its 1024-byte array.
AVS3_EXPORT int16_t DecodeCoreSideBits(Avs3DecoderCore* core, Avs3Bitstream* bs);
AVS3_EXPORT int16_t DecodeGroupBits(Avs3DecoderCore* core, Avs3Bitstream* bs);
AVS3_EXPORT int16_t DecodeQcBits(Avs3DecoderCore* core, int32_t nnType, Avs3Bitstream* bs, int16_t availableBytes);
// Decodes the spectra of cores 0 .. numCores - 1; -1 when a core's latent
// does not fit its spectrum or the network type has no neural decoding.
AVS3_EXPORT int16_t Avs3InverseQC(Avs3Decoder* decoder, int16_t numCores);

#ifdef __cplusplus
}
#endif

#endif
