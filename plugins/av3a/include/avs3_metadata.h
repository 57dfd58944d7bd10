// Reading a frame's object metadata into the metadata record.
#ifndef ORVIA_AV3A_AVS3_METADATA_H
#define ORVIA_AV3A_AVS3_METADATA_H

#include <stdint.h>

#include "avs3_types.h"
#include "avs3_metadata_record.h"

#ifdef __cplusplus
extern "C" {
#endif

// The block of the record from hasAcousticEnv on.
typedef struct VrExtBlock {
    int16_t hasAcousticEnv;
    int16_t hasRenderInfo;
    int16_t vrExtReserved;
    int16_t pad;
    VrExtAcousticEnv acousticEnv;
    VrExtRenderInfo renderInfo;
} VrExtBlock;

// Reads the metadata at the start of the current payload into the decoder's
// record, leaving the read position where the audio part begins. Dynamic
// entries are read for at most AVS3_MD_MAX_DYNAMIC_OBJECTS objects.
AVS3_EXPORT void Avs3MetadataDec(Avs3Decoder* decoder);
AVS3_EXPORT int16_t Avs3LoudnessMetadataDec(LoudnessMetadata* loudness, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3DynamicObjectDec(DynamicObjectMetadata* entry, int16_t skip, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtDec(VrExtBlock* block, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtAcousticEnvDec(VrExtAcousticEnv* env, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtSurfaceDec(VrExtSurface* surface, int16_t numSurfaces, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtVertexDec(VrExtVertex* vertex, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtRenderInfoDec(VrExtRenderInfo* info, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtAudioEffectDec(VrExtAudioEffect* effect, Avs3Bitstream* bs);
AVS3_EXPORT int16_t Avs3VrExtEqEffectDec(VrExtEqBand* band, Avs3Bitstream* bs);

#ifdef __cplusplus
}
#endif

#endif
