/* The per-frame AVS3 metadata record handed from the decoder to the Audio
 * Vivid renderer with every decoded frame. Its byte layout is the interface
 * between the two: 19,824 bytes, little-endian, 16-bit integers signed, reals
 * IEEE single precision; every offset below is checked at compile time.
 * Flags and counts tell which entries the current frame wrote; other entries
 * keep what an earlier frame carried (zero until then). */
#ifndef ORVIA_AV3A_AVS3_METADATA_RECORD_H
#define ORVIA_AV3A_AVS3_METADATA_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacities of the record's arrays, and so part of its byte layout. Raising AVS3_MD_MAX_CONTENTS
   from 4 to 5 would add one 144-byte AudioContent and push numObjects from 0x2B0 to 0x340, and the
   offset checks below would stop the build. Several inner arrays spell their length as a plain
   number (contentRefs[4], objectRefs[8], packRefs[8], channelRefs[32]), so they do not follow when
   a macro changes. */
#define AVS3_MD_MAX_CONTENTS 4
#define AVS3_MD_MAX_OBJECTS 8
#define AVS3_MD_MAX_PACKS 8
#define AVS3_MD_MAX_CHANNEL_FORMATS 32
#define AVS3_MD_MAX_DYNAMIC_OBJECTS 32
#define AVS3_MD_MAX_SURFACES 8
#define AVS3_MD_MAX_VERTICES 32
/* Eleven bands of 16 bytes take 176 bytes, and VrExtAudioEffect.pad1 adds 80 to reach the 256-byte
   slot. A new value needs a matching pad1, for example 12 bands with 64 bytes, or reverbValue
   leaves offset 0x10C. */
#define AVS3_MD_MAX_EQ_BANDS 11
/* Size for code that handles the record as raw bytes, such as the uint8_t buffer
   Avs3DecoderLibProcess fills. The last check of this header ties the number to
   sizeof(Avs3MetaDataStructure), so the two cannot drift apart. */
#define AVS3_METADATA_RECORD_BYTES 19824

/* Pack types (AudioPackFormat.packType). */
enum AudioPackType {
    /* The values start at 1, so the packType of an entry no frame has written yet, which is 0,
       matches none of them. The record keeps the value in an int16_t, because the size of an enum
       type is up to the compiler and would put the layout at risk. */
    AVS3_PACK_DIRECT_SPEAKERS = 1,
    AVS3_PACK_MATRIX = 2,
    AVS3_PACK_OBJECTS = 3,
    AVS3_PACK_HOA = 4,
    AVS3_PACK_BINAURAL = 5,
};

/* One flag per value, matched by index: value[i] counts only when hasValue[i] is set. The flag is
   needed because 0 lies inside the range of five of the values and so cannot stand for "absent".
   Programme and content both embed this 36-byte block. */
typedef struct LoudnessMetadata {
    int16_t hasValue[6];
    float value[6]; /* the second in 10 .. 70, the others 0 .. -70 */
} LoudnessMetadata;

/* Flags come first, then the values they announce. Every field has storage of its own whether
   present or not, so the offsets stay fixed and a reader has to test the flag before it uses a
   value. */
typedef struct AudioProgramme {
    int16_t hasProgrammeIndex;
    int16_t hasProgrammeLevel;
    int16_t hasProgrammeLoudness;
    int16_t hasReferenceScreen;
    int16_t programmeIndex;
    /* Five 16-bit fields end at byte 10, but a float starts on a multiple of 4; these two bytes
       bring programmeLevel to 0xC. Most pad fields in this header fill such a gap before a float
       or at the end of a structure; the exceptions are noted where they stand. */
    int16_t pad0;
    float programmeLevel;
    LoudnessMetadata loudness;
    int16_t screenIsCartesian;
    int16_t screenCode;
    /* The two screen forms lie side by side and not in a union. After a change of form the other
       array can still hold an earlier frame's numbers, so screenIsCartesian has to be read before
       either. */
    float polarScreen[4];     /* azimuth, elevation, distance, width */
    float cartesianScreen[4]; /* X, Y, Z, width */
    /* Only the first numContentRefs entries of contentRefs belong to the current frame; the rest
       may be left from an earlier one. The other count and array pairs in the record are read the
       same way. */
    int16_t numContentRefs;
    int16_t contentRefs[4];
    int16_t pad1;
} AudioProgramme;

/* This structure needs no padding: six 16-bit fields put loudness at byte 12, and the 16-bit
   fields after it end at 144, a multiple of 4. A single added int16_t would break that and shift
   everything behind the contents array. */
typedef struct AudioContent {
    int16_t contentId;
    int16_t hasContentIndex;
    int16_t hasContentLoudness;
    int16_t hasContentPair;
    int16_t hasGroups;
    int16_t contentIndex;
    LoudnessMetadata loudness;
    int16_t contentPair[2];
    int16_t numGroups;
    int16_t groupSize[4];
    /* One row of eight per group, with groupSize[g] giving the used part of row g. Rows have a
       fixed length, so member m of group g is at 0x3E + 16 * g + 2 * m; member 3 of group 2 is at
       0x64. */
    int16_t groupMembers[4][8];
    int16_t numObjectRefs;
    int16_t objectRefs[8];
} AudioContent;

/* The presence flags sit together in an array here instead of being named fields as in the other
   structures, so readers and writers must agree on the index of each. */
typedef struct AudioObject {
    int16_t objectId;
    /* Index 1 announces objectPair and index 5 announces gain, for example, which puts the gain
       flag at byte 0x2 + 2 * 5 = 0xC. The indices shown as "-" still take their two bytes each. */
    int16_t flags[8]; /* hasObjectIndex, hasObjectPair, hasImportance, -, hasInteraction, hasGain, -, - */
    int16_t interactionCodes[24];
    int16_t objectIndex;
    int16_t objectPair[2];
    int16_t importance;
    /* Alignment alone would not create this gap, since the next field is 16-bit too. Without it
       onOffInteract and the three fields after it would move down by two bytes, while gainRangeMin
       would stay at 0x54 because the compiler would insert the gap there. */
    int16_t pad0;
    int16_t onOffInteract;
    int16_t hasGainRange;
    int16_t hasPositionRange;
    /* Gives the unit of both gainRangeMin and gainRangeMax. The limits mean nothing without it: 0
       is unchanged level in decibels but silence as a linear factor. */
    int16_t gainRangeInDb;
    float gainRangeMin;
    float gainRangeMax;
    /* Selects which of the two range arrays applies. Both hold minimum and maximum next to each
       other, so axis k has its limits at 2 * k and 2 * k + 1; the elevation limits are
       polarRange[2] and polarRange[3]. */
    int16_t positionRangeIsCartesian;
    int16_t pad1;
    float cartesianRange[6]; /* X min, X max, Y min, Y max, Z min, Z max */
    float polarRange[6];     /* azimuth min, max, elevation min, max, distance min, max */
    /* Unit of gain, to be read together with it just as gainRangeInDb is with the range. */
    int16_t gainInDb;
    int16_t pad2;
    float gain;
    int16_t numPackRefs;
    int16_t packRefs[8];
    int16_t pad3;
} AudioObject;

/* The trailing pad rounds 14 bytes up to 16, so 32 inputs take exactly 512 bytes inside
   AudioPackFormat. */
typedef struct MatrixInput {
    float azimuth;
    float elevation;
    float distance;
    int16_t code;
    int16_t pad;
} MatrixInput;

/* Fields for the different pack types have separate storage, so packType decides which of them to
   look at. An entry that changes its type from one frame to the next can still carry values of the
   former type in the fields it no longer uses. */
typedef struct AudioPackFormat {
    int16_t packId;
    int16_t hasPackImportance;
    int16_t perChannelCodes;
    int16_t packImportance;
    int16_t packType;
    int16_t layoutIndex;
    float distanceValue;
    int16_t hoaCode1;
    int16_t pad0;
    float hoaValue;
    int16_t hoaFlag;
    int16_t hoaCode2;
    int16_t numMatrixInputs;
    int16_t pad1;
    /* By far the largest part of a pack: 32 * 16 = 512 bytes of its 676, from 0x20 up to packCode
       at 0x220. All of it is present even when numMatrixInputs is 0. */
    MatrixInput matrixInputs[32];
    int16_t packCode;
    int16_t numChannelRefs;
    /* channelRefs and channelCodes have equal length, 64 bytes each, and fill the structure up to
       its end at 0x2A4, so no tail padding is needed. */
    int16_t channelRefs[32];
    int16_t channelCodes[32];
} AudioPackFormat;

/* One channel's gain, matrix coefficients and speaker position. As with the object gain,
   channelGain can be interpreted only together with channelGainInDb, and only when hasChannelGain
   is set. */
typedef struct AudioChannelFormat {
    int16_t channelIndex;
    int16_t hasChannelGain;
    int16_t channelGainInDb;
    int16_t pad0;
    float channelGain;
    /* The 32 slots equal the capacity of matrixInputs in AudioPackFormat. No count is stored in
       this structure, so a reader has to take the number of used coefficients from elsewhere. */
    float matrixCoefficients[32];
    float speakerPosition[3]; /* azimuth, elevation, distance */
    int16_t speakerCode;
    int16_t pad1;
} AudioChannelFormat;

/* Three floats without padding, so an array of vertices is a plain run of x, y, z triples, 12
   bytes each. */
typedef struct VrExtVertex {
    float x, y, z;
} VrExtVertex;

/* A surface always takes 456 bytes: 72 for the code, the two custom arrays and the count, then 32
   * 12 = 384 for the vertices. numVertices says how many of them are in use. */
typedef struct VrExtSurface {
    int16_t surfaceCode;
    int16_t pad0;
    float customA[8];
    float customB[8];
    int16_t numVertices;
    int16_t pad1;
    VrExtVertex vertices[AVS3_MD_MAX_VERTICES];
} VrExtSurface;

/* A 24-byte head followed by eight surfaces of 456 bytes, 3672 bytes in total. The two flags
   announce envValueA and envValueB, and numSurfaces limits the part of the array that is valid. */
typedef struct VrExtAcousticEnv {
    int16_t hasEnvValueA;
    int16_t hasEnvValueB;
    int16_t envType;
    int16_t pad0;
    float envValueA;
    float envValueB;
    int16_t envFlag;
    int16_t envCode;
    int16_t numSurfaces;
    int16_t pad1;
    VrExtSurface surfaces[AVS3_MD_MAX_SURFACES];
} VrExtAcousticEnv;

/* Sixteen bytes, with the pad placing frequency at 4. The slot arithmetic in VrExtAudioEffect
   depends on this size. */
typedef struct VrExtEqBand {
    int16_t bandType;
    int16_t pad;
    float frequency;
    float q;
    float bandGain;
} VrExtEqBand;

/* Three optional parts, each with its own flag: the bands, the six reverb values and the gain.
   numEqBands is a separate count, so a reader checks hasEq first and then runs over at most
   AVS3_MD_MAX_EQ_BANDS bands. */
typedef struct VrExtAudioEffect {
    int16_t hasEq;
    int16_t hasReverb;
    int16_t hasEffectGain;
    int16_t effectCode;
    int16_t numEqBands;
    int16_t pad0;
    VrExtEqBand eqBands[AVS3_MD_MAX_EQ_BANDS];
    uint8_t pad1[80]; /* the band array's slot spans 256 bytes */
    float reverbValue[6];
    float effectGain;
} VrExtAudioEffect;

/* Two 16-bit fields and sixteen 16-bit values make 36 bytes, already a multiple of 4, so
   audioEffect follows at 0x24 without padding. */
typedef struct VrExtRenderInfo {
    int16_t renderFlag;
    int16_t renderCode;
    int16_t renderValues[16];
    VrExtAudioEffect audioEffect;
} VrExtRenderInfo;

/* Position and extent of one moving object, in both coordinate forms. isCartesian selects the pair
   of arrays that applies; the extents also depend on hasExtent. Unlike the static gains,
   objectGain has no unit flag beside it. */
typedef struct DynamicObjectMetadata {
    int16_t isCartesian;
    int16_t hasExtent;
    int16_t hasGain;
    int16_t hasDiffuse;
    int16_t hasImportance;
    int16_t pad0;
    float polarPosition[3];     /* azimuth, elevation, distance */
    float polarExtent[3];       /* width, height, depth */
    float cartesianPosition[3]; /* X, Y, Z */
    float cartesianExtent[3];
    float objectGain;
    float diffuse;
    int16_t objectFlag;
    int16_t objectImportance;
} DynamicObjectMetadata;

/* Further values for a dynamic object, kept in an array of their own so that DynamicObjectMetadata
   stays at 72 bytes. Flags stand directly before their value, which is why pad0 is needed between
   extFlagC and the float after it. */
typedef struct DynamicObjectExtension {
    int16_t extFlagA;
    int16_t extFlagB;
    float extValueB;
    int16_t extFlagC;
    int16_t pad0;
    float extValueC;
    float extValueD;
    int16_t extFlagE;
    int16_t extValueE;
    int16_t extFlagF;
    int16_t extValueF;
} DynamicObjectExtension;

/* The whole record. The arrays have full capacity in every frame, so its size never varies and it
   can be copied as one block without following pointers. Code that views a byte buffer through
   this type needs the buffer aligned to 4 bytes, because the structure contains floats. */
typedef struct Avs3MetaDataStructure {
    int16_t hasStaticMetadata;
    int16_t hasDynamicMetadata;
    int16_t hasVrExtension;
    int16_t staticFormat;
    AudioProgramme programme;
    int16_t numContents;
    int16_t pad0;
    AudioContent contents[AVS3_MD_MAX_CONTENTS];
    int16_t numObjects;
    int16_t pad1;
    AudioObject objects[AVS3_MD_MAX_OBJECTS];
    int16_t numPackFormats;
    int16_t pad2;
    AudioPackFormat packFormats[AVS3_MD_MAX_PACKS];
    int16_t numChannelFormats;
    int16_t pad3;
    AudioChannelFormat channelFormats[AVS3_MD_MAX_CHANNEL_FORMATS];
    int16_t vrExtFormat;
    /* The next field is 16-bit, so the compiler would not insert this gap by itself. It lets the
       group that starts at hasAcousticEnv begin at 0x30C0, a multiple of 4, as VrExtBlock in
       avs3_metadata.h requires. */
    int16_t pad4;
    /* From here to renderInfo the fields repeat VrExtBlock in the same order and with the same
       padding: 8 + 3672 + 332 = 4012 bytes, ending where dynamicMode starts. Any change to this
       run has to be made in VrExtBlock too, and the checks below do not cover that structure. */
    int16_t hasAcousticEnv;
    int16_t hasRenderInfo;
    int16_t vrExtReserved;
    int16_t pad5;
    VrExtAcousticEnv acousticEnv;
    VrExtRenderInfo renderInfo;
    int16_t dynamicMode;
    int16_t numDynamicObjects;
    /* The four arrays from here on have one slot per dynamic object and share the same capacity.
       With 32 slots the two 16-bit arrays take 64 bytes each, so dynamicObjects starts on a
       multiple of 4 without a pad field. */
    int16_t dynamicSkip[AVS3_MD_MAX_DYNAMIC_OBJECTS];
    int16_t dynamicObjectCode[AVS3_MD_MAX_DYNAMIC_OBJECTS];
    DynamicObjectMetadata dynamicObjects[AVS3_MD_MAX_DYNAMIC_OBJECTS];
    DynamicObjectExtension dynamicExtensions[AVS3_MD_MAX_DYNAMIC_OBJECTS];
} Avs3MetaDataStructure;

#ifdef __cplusplus
}
/* C++ has static_assert as a keyword, while C11 spells it _Static_assert; the macro lets one list
   of checks serve both languages. It is undefined again at the end, so it does not reach files
   that include this header. */
#define AVS3_MD_ASSERT static_assert
#else
#define AVS3_MD_ASSERT _Static_assert
#endif

/* The layout, field by field. */
AVS3_MD_ASSERT(offsetof(LoudnessMetadata, hasValue) == 0x0, "LoudnessMetadata.hasValue");
/* The checks compare positions and sizes, not types: replacing a float by an int32_t would pass
   them and still change what the renderer reads. Pad fields are not checked by name; a wrong one
   shows up in the offset of a later field or in the size. */
AVS3_MD_ASSERT(offsetof(LoudnessMetadata, value) == 0xC, "LoudnessMetadata.value");
AVS3_MD_ASSERT(sizeof(LoudnessMetadata) == 36, "size of LoudnessMetadata");
AVS3_MD_ASSERT(offsetof(AudioProgramme, hasProgrammeIndex) == 0x0, "AudioProgramme.hasProgrammeIndex");
AVS3_MD_ASSERT(offsetof(AudioProgramme, hasProgrammeLevel) == 0x2, "AudioProgramme.hasProgrammeLevel");
AVS3_MD_ASSERT(offsetof(AudioProgramme, hasProgrammeLoudness) == 0x4, "AudioProgramme.hasProgrammeLoudness");
AVS3_MD_ASSERT(offsetof(AudioProgramme, hasReferenceScreen) == 0x6, "AudioProgramme.hasReferenceScreen");
AVS3_MD_ASSERT(offsetof(AudioProgramme, programmeIndex) == 0x8, "AudioProgramme.programmeIndex");
AVS3_MD_ASSERT(offsetof(AudioProgramme, programmeLevel) == 0xC, "AudioProgramme.programmeLevel");
AVS3_MD_ASSERT(offsetof(AudioProgramme, loudness) == 0x10, "AudioProgramme.loudness");
AVS3_MD_ASSERT(offsetof(AudioProgramme, screenIsCartesian) == 0x34, "AudioProgramme.screenIsCartesian");
AVS3_MD_ASSERT(offsetof(AudioProgramme, screenCode) == 0x36, "AudioProgramme.screenCode");
AVS3_MD_ASSERT(offsetof(AudioProgramme, polarScreen) == 0x38, "AudioProgramme.polarScreen");
AVS3_MD_ASSERT(offsetof(AudioProgramme, cartesianScreen) == 0x48, "AudioProgramme.cartesianScreen");
AVS3_MD_ASSERT(offsetof(AudioProgramme, numContentRefs) == 0x58, "AudioProgramme.numContentRefs");
AVS3_MD_ASSERT(offsetof(AudioProgramme, contentRefs) == 0x5A, "AudioProgramme.contentRefs");
/* The size checks cover what offsets cannot, the last array and the tail padding. Here contentRefs
   ends at 0x62 and pad1 brings the total to 100. */
AVS3_MD_ASSERT(sizeof(AudioProgramme) == 100, "size of AudioProgramme");
AVS3_MD_ASSERT(offsetof(AudioContent, contentId) == 0x0, "AudioContent.contentId");
AVS3_MD_ASSERT(offsetof(AudioContent, hasContentIndex) == 0x2, "AudioContent.hasContentIndex");
AVS3_MD_ASSERT(offsetof(AudioContent, hasContentLoudness) == 0x4, "AudioContent.hasContentLoudness");
AVS3_MD_ASSERT(offsetof(AudioContent, hasContentPair) == 0x6, "AudioContent.hasContentPair");
AVS3_MD_ASSERT(offsetof(AudioContent, hasGroups) == 0x8, "AudioContent.hasGroups");
AVS3_MD_ASSERT(offsetof(AudioContent, contentIndex) == 0xA, "AudioContent.contentIndex");
AVS3_MD_ASSERT(offsetof(AudioContent, loudness) == 0xC, "AudioContent.loudness");
AVS3_MD_ASSERT(offsetof(AudioContent, contentPair) == 0x30, "AudioContent.contentPair");
AVS3_MD_ASSERT(offsetof(AudioContent, numGroups) == 0x34, "AudioContent.numGroups");
AVS3_MD_ASSERT(offsetof(AudioContent, groupSize) == 0x36, "AudioContent.groupSize");
AVS3_MD_ASSERT(offsetof(AudioContent, groupMembers) == 0x3E, "AudioContent.groupMembers");
AVS3_MD_ASSERT(offsetof(AudioContent, numObjectRefs) == 0x7E, "AudioContent.numObjectRefs");
AVS3_MD_ASSERT(offsetof(AudioContent, objectRefs) == 0x80, "AudioContent.objectRefs");
AVS3_MD_ASSERT(sizeof(AudioContent) == 144, "size of AudioContent");
AVS3_MD_ASSERT(offsetof(AudioObject, objectId) == 0x0, "AudioObject.objectId");
AVS3_MD_ASSERT(offsetof(AudioObject, flags) == 0x2, "AudioObject.flags");
AVS3_MD_ASSERT(offsetof(AudioObject, interactionCodes) == 0x12, "AudioObject.interactionCodes");
AVS3_MD_ASSERT(offsetof(AudioObject, objectIndex) == 0x42, "AudioObject.objectIndex");
AVS3_MD_ASSERT(offsetof(AudioObject, objectPair) == 0x44, "AudioObject.objectPair");
AVS3_MD_ASSERT(offsetof(AudioObject, importance) == 0x48, "AudioObject.importance");
/* This check guards the gap made by pad0: importance ends at 0x4A, two bytes earlier. */
AVS3_MD_ASSERT(offsetof(AudioObject, onOffInteract) == 0x4C, "AudioObject.onOffInteract");
AVS3_MD_ASSERT(offsetof(AudioObject, hasGainRange) == 0x4E, "AudioObject.hasGainRange");
AVS3_MD_ASSERT(offsetof(AudioObject, hasPositionRange) == 0x50, "AudioObject.hasPositionRange");
AVS3_MD_ASSERT(offsetof(AudioObject, gainRangeInDb) == 0x52, "AudioObject.gainRangeInDb");
AVS3_MD_ASSERT(offsetof(AudioObject, gainRangeMin) == 0x54, "AudioObject.gainRangeMin");
AVS3_MD_ASSERT(offsetof(AudioObject, gainRangeMax) == 0x58, "AudioObject.gainRangeMax");
AVS3_MD_ASSERT(offsetof(AudioObject, positionRangeIsCartesian) == 0x5C, "AudioObject.positionRangeIsCartesian");
AVS3_MD_ASSERT(offsetof(AudioObject, cartesianRange) == 0x60, "AudioObject.cartesianRange");
AVS3_MD_ASSERT(offsetof(AudioObject, polarRange) == 0x78, "AudioObject.polarRange");
AVS3_MD_ASSERT(offsetof(AudioObject, gainInDb) == 0x90, "AudioObject.gainInDb");
AVS3_MD_ASSERT(offsetof(AudioObject, gain) == 0x94, "AudioObject.gain");
AVS3_MD_ASSERT(offsetof(AudioObject, numPackRefs) == 0x98, "AudioObject.numPackRefs");
AVS3_MD_ASSERT(offsetof(AudioObject, packRefs) == 0x9A, "AudioObject.packRefs");
AVS3_MD_ASSERT(sizeof(AudioObject) == 172, "size of AudioObject");
AVS3_MD_ASSERT(offsetof(MatrixInput, azimuth) == 0x0, "MatrixInput.azimuth");
AVS3_MD_ASSERT(offsetof(MatrixInput, elevation) == 0x4, "MatrixInput.elevation");
AVS3_MD_ASSERT(offsetof(MatrixInput, distance) == 0x8, "MatrixInput.distance");
AVS3_MD_ASSERT(offsetof(MatrixInput, code) == 0xC, "MatrixInput.code");
AVS3_MD_ASSERT(sizeof(MatrixInput) == 16, "size of MatrixInput");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, packId) == 0x0, "AudioPackFormat.packId");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, hasPackImportance) == 0x2, "AudioPackFormat.hasPackImportance");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, perChannelCodes) == 0x4, "AudioPackFormat.perChannelCodes");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, packImportance) == 0x6, "AudioPackFormat.packImportance");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, packType) == 0x8, "AudioPackFormat.packType");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, layoutIndex) == 0xA, "AudioPackFormat.layoutIndex");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, distanceValue) == 0xC, "AudioPackFormat.distanceValue");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, hoaCode1) == 0x10, "AudioPackFormat.hoaCode1");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, hoaValue) == 0x14, "AudioPackFormat.hoaValue");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, hoaFlag) == 0x18, "AudioPackFormat.hoaFlag");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, hoaCode2) == 0x1A, "AudioPackFormat.hoaCode2");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, numMatrixInputs) == 0x1C, "AudioPackFormat.numMatrixInputs");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, matrixInputs) == 0x20, "AudioPackFormat.matrixInputs");
/* Follows from 0x20 + 32 * 16, so it fails if either the number of matrix inputs or the size of
   MatrixInput changes. */
AVS3_MD_ASSERT(offsetof(AudioPackFormat, packCode) == 0x220, "AudioPackFormat.packCode");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, numChannelRefs) == 0x222, "AudioPackFormat.numChannelRefs");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, channelRefs) == 0x224, "AudioPackFormat.channelRefs");
AVS3_MD_ASSERT(offsetof(AudioPackFormat, channelCodes) == 0x264, "AudioPackFormat.channelCodes");
AVS3_MD_ASSERT(sizeof(AudioPackFormat) == 676, "size of AudioPackFormat");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, channelIndex) == 0x0, "AudioChannelFormat.channelIndex");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, hasChannelGain) == 0x2, "AudioChannelFormat.hasChannelGain");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, channelGainInDb) == 0x4, "AudioChannelFormat.channelGainInDb");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, channelGain) == 0x8, "AudioChannelFormat.channelGain");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, matrixCoefficients) == 0xC, "AudioChannelFormat.matrixCoefficients");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, speakerPosition) == 0x8C, "AudioChannelFormat.speakerPosition");
AVS3_MD_ASSERT(offsetof(AudioChannelFormat, speakerCode) == 0x98, "AudioChannelFormat.speakerCode");
AVS3_MD_ASSERT(sizeof(AudioChannelFormat) == 156, "size of AudioChannelFormat");
AVS3_MD_ASSERT(offsetof(VrExtVertex, x) == 0x0, "VrExtVertex.x");
AVS3_MD_ASSERT(offsetof(VrExtVertex, y) == 0x4, "VrExtVertex.y");
AVS3_MD_ASSERT(offsetof(VrExtVertex, z) == 0x8, "VrExtVertex.z");
AVS3_MD_ASSERT(sizeof(VrExtVertex) == 12, "size of VrExtVertex");
AVS3_MD_ASSERT(offsetof(VrExtSurface, surfaceCode) == 0x0, "VrExtSurface.surfaceCode");
AVS3_MD_ASSERT(offsetof(VrExtSurface, customA) == 0x4, "VrExtSurface.customA");
AVS3_MD_ASSERT(offsetof(VrExtSurface, customB) == 0x24, "VrExtSurface.customB");
AVS3_MD_ASSERT(offsetof(VrExtSurface, numVertices) == 0x44, "VrExtSurface.numVertices");
AVS3_MD_ASSERT(offsetof(VrExtSurface, vertices) == 0x48, "VrExtSurface.vertices");
AVS3_MD_ASSERT(sizeof(VrExtSurface) == 456, "size of VrExtSurface");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, hasEnvValueA) == 0x0, "VrExtAcousticEnv.hasEnvValueA");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, hasEnvValueB) == 0x2, "VrExtAcousticEnv.hasEnvValueB");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, envType) == 0x4, "VrExtAcousticEnv.envType");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, envValueA) == 0x8, "VrExtAcousticEnv.envValueA");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, envValueB) == 0xC, "VrExtAcousticEnv.envValueB");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, envFlag) == 0x10, "VrExtAcousticEnv.envFlag");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, envCode) == 0x12, "VrExtAcousticEnv.envCode");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, numSurfaces) == 0x14, "VrExtAcousticEnv.numSurfaces");
AVS3_MD_ASSERT(offsetof(VrExtAcousticEnv, surfaces) == 0x18, "VrExtAcousticEnv.surfaces");
AVS3_MD_ASSERT(sizeof(VrExtAcousticEnv) == 3672, "size of VrExtAcousticEnv");
AVS3_MD_ASSERT(offsetof(VrExtEqBand, bandType) == 0x0, "VrExtEqBand.bandType");
AVS3_MD_ASSERT(offsetof(VrExtEqBand, frequency) == 0x4, "VrExtEqBand.frequency");
AVS3_MD_ASSERT(offsetof(VrExtEqBand, q) == 0x8, "VrExtEqBand.q");
AVS3_MD_ASSERT(offsetof(VrExtEqBand, bandGain) == 0xC, "VrExtEqBand.bandGain");
AVS3_MD_ASSERT(sizeof(VrExtEqBand) == 16, "size of VrExtEqBand");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, hasEq) == 0x0, "VrExtAudioEffect.hasEq");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, hasReverb) == 0x2, "VrExtAudioEffect.hasReverb");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, hasEffectGain) == 0x4, "VrExtAudioEffect.hasEffectGain");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, effectCode) == 0x6, "VrExtAudioEffect.effectCode");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, numEqBands) == 0x8, "VrExtAudioEffect.numEqBands");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, eqBands) == 0xC, "VrExtAudioEffect.eqBands");
/* Holds only while the bands and pad1 together fill 256 bytes: 0xC + 176 + 80 = 0x10C. */
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, reverbValue) == 0x10C, "VrExtAudioEffect.reverbValue");
AVS3_MD_ASSERT(offsetof(VrExtAudioEffect, effectGain) == 0x124, "VrExtAudioEffect.effectGain");
AVS3_MD_ASSERT(sizeof(VrExtAudioEffect) == 296, "size of VrExtAudioEffect");
AVS3_MD_ASSERT(offsetof(VrExtRenderInfo, renderFlag) == 0x0, "VrExtRenderInfo.renderFlag");
AVS3_MD_ASSERT(offsetof(VrExtRenderInfo, renderCode) == 0x2, "VrExtRenderInfo.renderCode");
AVS3_MD_ASSERT(offsetof(VrExtRenderInfo, renderValues) == 0x4, "VrExtRenderInfo.renderValues");
AVS3_MD_ASSERT(offsetof(VrExtRenderInfo, audioEffect) == 0x24, "VrExtRenderInfo.audioEffect");
AVS3_MD_ASSERT(sizeof(VrExtRenderInfo) == 332, "size of VrExtRenderInfo");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, isCartesian) == 0x0, "DynamicObjectMetadata.isCartesian");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, hasExtent) == 0x2, "DynamicObjectMetadata.hasExtent");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, hasGain) == 0x4, "DynamicObjectMetadata.hasGain");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, hasDiffuse) == 0x6, "DynamicObjectMetadata.hasDiffuse");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, hasImportance) == 0x8, "DynamicObjectMetadata.hasImportance");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, polarPosition) == 0xC, "DynamicObjectMetadata.polarPosition");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, polarExtent) == 0x18, "DynamicObjectMetadata.polarExtent");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, cartesianPosition) == 0x24, "DynamicObjectMetadata.cartesianPosition");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, cartesianExtent) == 0x30, "DynamicObjectMetadata.cartesianExtent");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, objectGain) == 0x3C, "DynamicObjectMetadata.objectGain");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, diffuse) == 0x40, "DynamicObjectMetadata.diffuse");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, objectFlag) == 0x44, "DynamicObjectMetadata.objectFlag");
AVS3_MD_ASSERT(offsetof(DynamicObjectMetadata, objectImportance) == 0x46, "DynamicObjectMetadata.objectImportance");
AVS3_MD_ASSERT(sizeof(DynamicObjectMetadata) == 72, "size of DynamicObjectMetadata");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extFlagA) == 0x0, "DynamicObjectExtension.extFlagA");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extFlagB) == 0x2, "DynamicObjectExtension.extFlagB");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extValueB) == 0x4, "DynamicObjectExtension.extValueB");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extFlagC) == 0x8, "DynamicObjectExtension.extFlagC");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extValueC) == 0xC, "DynamicObjectExtension.extValueC");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extValueD) == 0x10, "DynamicObjectExtension.extValueD");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extFlagE) == 0x14, "DynamicObjectExtension.extFlagE");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extValueE) == 0x16, "DynamicObjectExtension.extValueE");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extFlagF) == 0x18, "DynamicObjectExtension.extFlagF");
AVS3_MD_ASSERT(offsetof(DynamicObjectExtension, extValueF) == 0x1A, "DynamicObjectExtension.extValueF");
AVS3_MD_ASSERT(sizeof(DynamicObjectExtension) == 28, "size of DynamicObjectExtension");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, hasStaticMetadata) == 0x0, "Avs3MetaDataStructure.hasStaticMetadata");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, hasDynamicMetadata) == 0x2, "Avs3MetaDataStructure.hasDynamicMetadata");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, hasVrExtension) == 0x4, "Avs3MetaDataStructure.hasVrExtension");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, staticFormat) == 0x6, "Avs3MetaDataStructure.staticFormat");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, programme) == 0x8, "Avs3MetaDataStructure.programme");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, numContents) == 0x6C, "Avs3MetaDataStructure.numContents");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, contents) == 0x70, "Avs3MetaDataStructure.contents");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, numObjects) == 0x2B0, "Avs3MetaDataStructure.numObjects");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, objects) == 0x2B4, "Avs3MetaDataStructure.objects");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, numPackFormats) == 0x814, "Avs3MetaDataStructure.numPackFormats");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, packFormats) == 0x818, "Avs3MetaDataStructure.packFormats");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, numChannelFormats) == 0x1D38, "Avs3MetaDataStructure.numChannelFormats");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, channelFormats) == 0x1D3C, "Avs3MetaDataStructure.channelFormats");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, vrExtFormat) == 0x30BC, "Avs3MetaDataStructure.vrExtFormat");
/* Start of the part that VrExtBlock mirrors. This offset and those of acousticEnv and renderInfo
   have to keep the distances 0, 8 and 3680 that the same fields have in that structure. */
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, hasAcousticEnv) == 0x30C0, "Avs3MetaDataStructure.hasAcousticEnv");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, hasRenderInfo) == 0x30C2, "Avs3MetaDataStructure.hasRenderInfo");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, vrExtReserved) == 0x30C4, "Avs3MetaDataStructure.vrExtReserved");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, acousticEnv) == 0x30C8, "Avs3MetaDataStructure.acousticEnv");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, renderInfo) == 0x3F20, "Avs3MetaDataStructure.renderInfo");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, dynamicMode) == 0x406C, "Avs3MetaDataStructure.dynamicMode");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, numDynamicObjects) == 0x406E, "Avs3MetaDataStructure.numDynamicObjects");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, dynamicSkip) == 0x4070, "Avs3MetaDataStructure.dynamicSkip");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, dynamicObjectCode) == 0x40B0, "Avs3MetaDataStructure.dynamicObjectCode");
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, dynamicObjects) == 0x40F0, "Avs3MetaDataStructure.dynamicObjects");
/* The last array starts at 18,928, and 32 entries of 28 bytes lead to the total of 19,824 tested
   next. */
AVS3_MD_ASSERT(offsetof(Avs3MetaDataStructure, dynamicExtensions) == 0x49F0, "Avs3MetaDataStructure.dynamicExtensions");
/* Catches any growth at the end of the record, which no offset check would notice. When the layout
   is changed on purpose, the constant, these checks and the renderer's view of the record have to
   change together. */
AVS3_MD_ASSERT(sizeof(Avs3MetaDataStructure) == AVS3_METADATA_RECORD_BYTES, "size of Avs3MetaDataStructure");

#undef AVS3_MD_ASSERT

#endif
