/*
 * Unpacks a frame's metadata bits into the decoder's metadata record. An optional static part runs
 * from programme through contents, objects, packs and channels to an optional VR block; an
 * optional dynamic part then describes each object. The readers share one bit position, so the
 * order and width of the reads are the format itself: one read too many or too few shifts all that
 * follows. The record is not cleared between frames, so a field the frame omits keeps its earlier
 * value, and the presence flags tell which ones are current.
 */
#include "avs3_metadata.h"

#include "avs3_frame.h"

#include <cmath>
#include <cstddef>

// The same VR fields exist in VrExtBlock and inside the full record; these checks stop the build
// if a change to one moves it away from the other.
static_assert(offsetof(Avs3MetaDataStructure, hasAcousticEnv) + sizeof(VrExtBlock) ==
                  offsetof(Avs3MetaDataStructure, dynamicMode),
              "the VR block covers the record from hasAcousticEnv to dynamicMode");
static_assert(offsetof(VrExtBlock, acousticEnv) ==
                  offsetof(Avs3MetaDataStructure, acousticEnv) - offsetof(Avs3MetaDataStructure, hasAcousticEnv),
              "VR block layout");

namespace {

// Moves bs->bitPos on by n. While a FramePayload scope lives, bits past the payload read as 0, so
// a truncated frame yields zero codes instead of an error.
inline uint32_t Bits(Avs3Bitstream* bs, int n) {
    return GetNextIndice(bs->data, &bs->bitPos, static_cast<int16_t>(n));
}
// The widths used here are at most 8 bits, so the narrowed value is never negative.
inline int16_t Code(Avs3Bitstream* bs, int n) { return static_cast<int16_t>(Bits(bs, n)); }
// Rounds the ratio to single precision before it is multiplied. Leaving the ratio a double would
// change the low bits of the results.
inline float F(double fraction) { return static_cast<float>(fraction); }
inline float Fc(uint32_t c) { return static_cast<float>(c); }

// Code 128 is exactly 0; the ends are not symmetric, with 0 giving about -180.7 and 255 about
// 179.3.
float A8(uint32_t c) { return static_cast<float>(static_cast<int>(c) - 128) * F(360.0 / 255.0); }
// Centred on code 32: 0 gives about -91.4 and 63 about 88.6, so results can pass -90 slightly.
float E6(uint32_t c) { return static_cast<float>(static_cast<int>(c) - 32) * F(180.0 / 63.0); }
float D4(uint32_t c) { return Fc(c) / 15.0f; }
// Code 128 is 0, and code 0 gives about -1.004, just outside -1 to 1. Y6 and Z4 overshoot in the
// same way, to about -1.016 and -1.067.
float X8(uint32_t c) { return static_cast<float>(static_cast<int>(c) - 128) / 127.5f; }
float Y6(uint32_t c) { return static_cast<float>(static_cast<int>(c) - 32) * F(2.0 / 63.0); }
float Z4(uint32_t c) { return static_cast<float>(static_cast<int>(c) - 8) * F(2.0 / 15.0); }
// Runs downwards from 0 at code 0 to -70 at code 31.
float L5(uint32_t c) { return Fc(c) * F(-70.0 / 31.0); }

// A gain: unit bit (1 decibels), sign bit, 6-bit code.
float G6(int16_t inDb, uint32_t sign, uint32_t c) {
    // In decibels a set sign bit gives 0 to 24 and a clear one 0 to -80. Otherwise a set bit gives
    // 1 to 16 and a clear one 0 to 1, so the bit picks boost or cut.
    if (inDb) return sign ? Fc(c) * F(24.0 / 63.0) : Fc(c) * F(-80.0 / 63.0);
    return sign ? Fc(c) * F(15.0 / 63.0) + 1.0f : Fc(c) / 63.0f;
}

// What a channel format must know of the pack that references it. PackDec fills the entries by
// channel number and ChannelFormatDec reads them.
struct ChannelLookup {
    int16_t packType;
    int16_t layoutIndex;
    int16_t numMatrixInputs;
};

// The presence flags come together at the front, followed by the fields they announce in the same
// order.
void ProgrammeDec(AudioProgramme* p, Avs3Bitstream* bs) {
    p->hasProgrammeIndex = Code(bs, 1);
    p->hasProgrammeLevel = Code(bs, 1);
    p->hasProgrammeLoudness = Code(bs, 1);
    p->hasReferenceScreen = Code(bs, 1);
    if (p->hasProgrammeIndex) p->programmeIndex = Code(bs, 4);
    if (p->hasProgrammeLevel) p->programmeLevel = Fc(Bits(bs, 5)) * -2.0f;
    if (p->hasProgrammeLoudness) Avs3LoudnessMetadataDec(&p->loudness, bs);
    if (p->hasReferenceScreen) {
        p->screenIsCartesian = Code(bs, 1);
        p->screenCode = Code(bs, 3);
        // The four codes are read before the branch because both screen forms use the same 25
        // bits; only the scaling differs.
        const uint32_t a = Bits(bs, 8), b = Bits(bs, 6), c = Bits(bs, 4), d = Bits(bs, 7);
        if (p->screenIsCartesian) {
            p->cartesianScreen[0] = X8(a);
            p->cartesianScreen[1] = Y6(b);
            p->cartesianScreen[2] = Z4(c);
            p->cartesianScreen[3] = Fc(d) / 127.0f;
        } else {
            p->polarScreen[0] = A8(a);
            // Unsigned here, 0 to 90, unlike the signed scale of E6.
            p->polarScreen[1] = Fc(b) * F(90.0 / 63.0);
            p->polarScreen[2] = D4(c);
            p->polarScreen[3] = Fc(d) * F(180.0 / 127.0);
        }
    }
    // Counts are sent less one, so 2 bits mean 1 to 4 references and an empty list cannot be
    // expressed.
    p->numContentRefs = static_cast<int16_t>(Bits(bs, 2) + 1);
    for (int i = 0; i < p->numContentRefs; ++i) p->contentRefs[i] = Code(bs, 2);
}

void ContentDec(AudioContent* c, Avs3Bitstream* bs) {
    c->contentId = Code(bs, 2);
    c->hasContentIndex = Code(bs, 1);
    c->hasContentLoudness = Code(bs, 1);
    c->hasContentPair = Code(bs, 1);
    c->hasGroups = Code(bs, 1);
    if (c->hasContentIndex) c->contentIndex = Code(bs, 4);
    if (c->hasContentLoudness) Avs3LoudnessMetadataDec(&c->loudness, bs);
    if (c->hasContentPair) {
        c->contentPair[0] = Code(bs, 2);
        c->contentPair[1] = Code(bs, 3);
    }
    if (c->hasGroups) {
        // One to four groups, each with one to eight 3-bit members.
        c->numGroups = static_cast<int16_t>(Bits(bs, 2) + 1);
        for (int g = 0; g < c->numGroups; ++g) {
            c->groupSize[g] = static_cast<int16_t>(Bits(bs, 3) + 1);
            for (int m = 0; m < c->groupSize[g]; ++m) c->groupMembers[g][m] = Code(bs, 3);
        }
    }
    c->numObjectRefs = static_cast<int16_t>(Bits(bs, 3) + 1);
    for (int i = 0; i < c->numObjectRefs; ++i) c->objectRefs[i] = Code(bs, 3);
}

void ObjectDec(AudioObject* o, Avs3Bitstream* bs) {
    o->objectId = Code(bs, 3);
    // All the flags are read first. flags[3] is stored like the others, but no field in this
    // function depends on it.
    for (int16_t& f : o->flags) f = Code(bs, 1);
    if (o->flags[0]) o->objectIndex = Code(bs, 4);
    if (o->flags[1]) {
        o->objectPair[0] = Code(bs, 2);
        o->objectPair[1] = Code(bs, 3);
    }
    if (o->flags[2]) {
        const int16_t c = Code(bs, 4);
        // The 4-bit code can reach 15; values above 10 are held at 10.
        o->importance = c < 10 ? c : 10;
    }
    if (o->flags[4]) {
        for (int16_t& code : o->interactionCodes) code = Code(bs, 8);
        o->onOffInteract = Code(bs, 1);
        o->hasGainRange = Code(bs, 1);
        o->hasPositionRange = Code(bs, 1);
        if (o->hasGainRange) {
            o->gainRangeInDb = Code(bs, 1);
            // Separate declarators are evaluated in order, so the minimum is read before the
            // maximum.
            const uint32_t lo = Bits(bs, 7), hi = Bits(bs, 7);
            // The minimum covers 0 to -80 decibels or 0 to 1, the maximum 0 to 24 decibels or 1 to
            // 16, so the minimum cannot exceed the maximum.
            o->gainRangeMin = o->gainRangeInDb ? Fc(lo) * F(-80.0 / 127.0) : Fc(lo) / 127.0f;
            o->gainRangeMax = o->gainRangeInDb ? Fc(hi) * F(24.0 / 127.0) : Fc(hi) * F(15.0 / 127.0) + 1.0f;
        }
        if (o->hasPositionRange) {
            o->positionRangeIsCartesian = Code(bs, 1);
            // 36 bits in either form, two codes of equal width for each coordinate.
            const uint32_t a = Bits(bs, 8), b = Bits(bs, 8), c = Bits(bs, 6), d = Bits(bs, 6), e = Bits(bs, 4),
                           f = Bits(bs, 4);
            if (o->positionRangeIsCartesian) {
                o->cartesianRange[0] = X8(a);
                o->cartesianRange[1] = X8(b);
                o->cartesianRange[2] = Y6(c);
                o->cartesianRange[3] = Y6(d);
                o->cartesianRange[4] = Z4(e);
                o->cartesianRange[5] = Z4(f);
            } else {
                // These codes are magnitudes and the entry fixes the sign: code 255 gives -180 in
                // entry 0 and 180 in entry 1.
                o->polarRange[0] = Fc(a) * F(-180.0 / 255.0);
                o->polarRange[1] = Fc(b) * F(180.0 / 255.0);
                o->polarRange[2] = Fc(c) * F(-90.0 / 63.0);
                o->polarRange[3] = Fc(d) * F(90.0 / 63.0);
                o->polarRange[4] = D4(e);
                o->polarRange[5] = D4(f);
            }
        }
    }
    if (o->flags[5]) {
        o->gainInDb = Code(bs, 1);
        // Read into a local first, because C++ does not fix the order in which function arguments
        // are evaluated and the sign bit precedes the code.
        const uint32_t sign = Bits(bs, 1);
        o->gain = G6(o->gainInDb, sign, Bits(bs, 6));
    }
    o->numPackRefs = static_cast<int16_t>(Bits(bs, 3) + 1);
    for (int i = 0; i < o->numPackRefs; ++i) o->packRefs[i] = Code(bs, 3);
}

// Besides filling the pack, records its type and layout for each channel it references, which
// decides how many bits ChannelFormatDec reads later.
void PackDec(AudioPackFormat* p, ChannelLookup* lookup, Avs3Bitstream* bs) {
    p->packId = Code(bs, 3);
    p->hasPackImportance = Code(bs, 1);
    p->perChannelCodes = Code(bs, 1);
    if (p->hasPackImportance) {
        const int16_t c = Code(bs, 4);
        p->packImportance = c < 10 ? c : 10;
    }
    const int16_t type = Code(bs, 3);
    // Forces the 3-bit type into 1 to 5: 0 becomes 1, while 6 and 7 become 5. The branches below
    // test the forced value.
    p->packType = type < 1 ? 1 : (type > 5 ? 5 : type);
    // A logarithmic scale: code 0 gives 10^0 - 1 = 0 and code 31 gives about 10^1.2304 - 1 = 16.
    p->distanceValue = static_cast<float>(std::pow(10.0, static_cast<double>(Fc(Bits(bs, 5)) * 0.039691873f))) - 1.0f;
    if (p->packType == AVS3_PACK_HOA) {
        p->hoaCode1 = Code(bs, 2);
        p->hoaValue = D4(Bits(bs, 4));
        p->hoaFlag = Code(bs, 1);
        p->hoaCode2 = Code(bs, 3);
    }
    if (p->packType == AVS3_PACK_DIRECT_SPEAKERS || p->packType == AVS3_PACK_MATRIX) {
        p->layoutIndex = Code(bs, 6);
        if (p->packType == AVS3_PACK_MATRIX) {
            p->numMatrixInputs = static_cast<int16_t>(Bits(bs, 5) + 1);
            for (int i = 0; i < p->numMatrixInputs; ++i) {
                MatrixInput& in = p->matrixInputs[i];
                in.azimuth = A8(Bits(bs, 8));
                in.elevation = E6(Bits(bs, 6));
                in.distance = D4(Bits(bs, 4));
                in.code = Code(bs, 2);
            }
        }
    }
    // Either one code serves the whole pack, or each channel reference below is followed by its
    // own.
    if (p->perChannelCodes == 0) p->packCode = Code(bs, 5);
    p->numChannelRefs = static_cast<int16_t>(Bits(bs, 5) + 1);
    for (int i = 0; i < p->numChannelRefs; ++i) {
        p->channelRefs[i] = Code(bs, 5);
        if (p->perChannelCodes) p->channelCodes[i] = Code(bs, 5);
        // The 5-bit reference is the index, so the table needs 32 entries. If two packs name one
        // channel the later type wins, and the fields that type uses are written with it.
        ChannelLookup& entry = lookup[p->channelRefs[i]];
        entry.packType = p->packType;
        if (p->packType == AVS3_PACK_DIRECT_SPEAKERS || p->packType == AVS3_PACK_MATRIX)
            entry.layoutIndex = p->layoutIndex;
        if (p->packType == AVS3_PACK_MATRIX) entry.numMatrixInputs = p->numMatrixInputs;
    }
}

// The length of this element depends on the pack type in lookup, so the packs of the frame must
// have been read before.
void ChannelFormatDec(AudioChannelFormat* c, const ChannelLookup* lookup, Avs3Bitstream* bs) {
    c->channelIndex = Code(bs, 5);
    c->hasChannelGain = Code(bs, 1);
    if (c->hasChannelGain) {
        c->channelGainInDb = Code(bs, 1);
        const uint32_t sign = Bits(bs, 1);
        c->channelGain = G6(c->channelGainInDb, sign, Bits(bs, 6));
    }
    // A channel no pack of this frame references has no entry and reads
    // nothing more.
    const ChannelLookup& entry = lookup[c->channelIndex];
    if (entry.packType == AVS3_PACK_MATRIX) {
        // Maps the code to 0.1 at 0 and 10 at 255, one coefficient for each input the pack
        // declared.
        for (int i = 0; i < entry.numMatrixInputs; ++i) c->matrixCoefficients[i] = Fc(Bits(bs, 8)) * F(9.9 / 255.0) + 0.1f;
    } else if (entry.packType == AVS3_PACK_DIRECT_SPEAKERS && entry.layoutIndex == 63) {
        // Only layout index 63 carries an explicit position; other indices add no bits here.
        c->speakerPosition[0] = A8(Bits(bs, 8));
        c->speakerPosition[1] = E6(Bits(bs, 6));
        c->speakerPosition[2] = D4(Bits(bs, 4));
        c->speakerCode = Code(bs, 2);
    }
}

void DynamicExtensionDec(DynamicObjectExtension* e, Avs3Bitstream* bs) {
    e->extFlagA = Code(bs, 1);
    if (e->extFlagA) {
        e->extFlagB = Code(bs, 1);
        if (e->extFlagB) e->extValueB = Fc(Bits(bs, 4)) * F(2.0 / 15.0);
    }
    e->extFlagC = Code(bs, 1);
    if (e->extFlagC) {
        e->extValueC = D4(Bits(bs, 4));
        // The comparison with 0 is exact, since only code 0 scales to 0. In that case the 6 bits
        // of extValueD are not in the stream.
        if (e->extValueC != 0.0f) e->extValueD = Fc(Bits(bs, 6)) * F(180.0 / 63.0);
    }
    e->extFlagE = Code(bs, 1);
    if (e->extFlagE) e->extValueE = Code(bs, 1);
    e->extFlagF = Code(bs, 1);
    if (e->extFlagF) e->extValueF = Code(bs, 2);
}

}  // namespace

extern "C" {

int16_t Avs3LoudnessMetadataDec(LoudnessMetadata* l, Avs3Bitstream* bs) {
    // The flags all precede the first value; values then follow in index order for the set flags
    // only.
    for (int16_t& f : l->hasValue) f = Code(bs, 1);
    for (int i = 0; i < 6; ++i) {
        if (!l->hasValue[i]) continue;
        const uint32_t c = Bits(bs, 5);
        // Entry 1 has a scale of its own, 10 to 70; the others run from 0 down to -70.
        l->value[i] = i == 1 ? Fc(c) * F(60.0 / 31.0) + 10.0f : L5(c);
    }
    return 0;
}

// A skipped object takes no bits here and keeps the values an earlier frame gave it.
int16_t Avs3DynamicObjectDec(DynamicObjectMetadata* d, int16_t skip, Avs3Bitstream* bs) {
    if (skip) return 0;
    d->isCartesian = Code(bs, 1);
    d->hasExtent = Code(bs, 1);
    d->hasGain = Code(bs, 1);
    d->hasDiffuse = Code(bs, 1);
    d->hasImportance = Code(bs, 1);
    // The position has no presence flag: its 18 bits are read for each object not skipped.
    const uint32_t a = Bits(bs, 8), b = Bits(bs, 6), c = Bits(bs, 4);
    if (d->isCartesian) {
        d->cartesianPosition[0] = X8(a);
        d->cartesianPosition[1] = Y6(b);
        d->cartesianPosition[2] = Z4(c);
    } else {
        d->polarPosition[0] = A8(a);
        d->polarPosition[1] = E6(b);
        d->polarPosition[2] = D4(c);
    }
    if (d->hasExtent) {
        const uint32_t w = Bits(bs, 7), h = Bits(bs, 5), e = Bits(bs, 4);
        if (d->isCartesian) {
            d->cartesianExtent[0] = Fc(w) / 127.0f;
            d->cartesianExtent[1] = Fc(h) / 31.0f;
            d->cartesianExtent[2] = Fc(e) / 15.0f;
        } else {
            d->polarExtent[0] = Fc(w) * F(360.0 / 127.0);
            d->polarExtent[1] = Fc(h) * F(360.0 / 31.0);
            d->polarExtent[2] = D4(e);
        }
    }
    if (d->hasGain) d->objectGain = Fc(Bits(bs, 7)) * F(6.0 / 127.0);
    if (d->hasDiffuse) d->diffuse = Fc(Bits(bs, 7)) / 127.0f;
    // Sent unconditionally, between the optional diffuse and importance fields.
    d->objectFlag = Code(bs, 1);
    if (d->hasImportance) {
        const int16_t v = Code(bs, 4);
        d->objectImportance = v < 10 ? v : 10;
    }
    return 0;
}

int16_t Avs3VrExtVertexDec(VrExtVertex* v, Avs3Bitstream* bs) {
    float* xyz[3] = {&v->x, &v->y, &v->z};
    // Centred on code 64, giving about -100.8 to 99.2. The pointer array fixes the reading order
    // x, y, z.
    for (float* p : xyz) *p = static_cast<float>(static_cast<int>(Bits(bs, 7)) - 64) * F(200.0 / 127.0);
    return 0;
}

int16_t Avs3VrExtSurfaceDec(VrExtSurface* s, int16_t numSurfaces, Avs3Bitstream* bs) {
    s->surfaceCode = Code(bs, 5);
    // Code 31 is followed by eight pairs of values, A and B alternating; other codes add nothing.
    if (s->surfaceCode == 31) {
        for (int i = 0; i < 8; ++i) {
            s->customA[i] = Fc(Bits(bs, 7)) / 127.0f;
            s->customB[i] = Fc(Bits(bs, 7)) / 127.0f;
        }
    }
    const int c = static_cast<int>(Bits(bs, 5));
    // At least 1, so that the divisions below are defined.
    const float n = static_cast<float>(numSurfaces < 1 ? 1 : numSurfaces);
    const int least = static_cast<int>(std::ceil(8.0f / n));
    const int most = static_cast<int>(std::floor(36.0f / n));
    // Limits the vertex count by the number of surfaces. With 4 surfaces the range is 2 to 9: code
    // 0 asks for 1 and gets 2, code 20 asks for 21 and gets 9. The limited count also decides how
    // many vertices are read from the stream.
    int vertices = least > c + 1 ? least : c + 1;
    if (vertices > most) vertices = most;
    if (vertices > AVS3_MD_MAX_VERTICES) vertices = AVS3_MD_MAX_VERTICES;
    s->numVertices = static_cast<int16_t>(vertices);
    for (int i = 0; i < vertices; ++i) Avs3VrExtVertexDec(&s->vertices[i], bs);
    return 0;
}

int16_t Avs3VrExtAcousticEnvDec(VrExtAcousticEnv* e, Avs3Bitstream* bs) {
    e->hasEnvValueA = Code(bs, 1);
    e->hasEnvValueB = Code(bs, 1);
    e->envType = Code(bs, 2);
    if (e->hasEnvValueA) e->envValueA = Fc(Bits(bs, 7)) / 127.0f;
    if (e->hasEnvValueB) e->envValueB = Fc(Bits(bs, 7)) / 127.0f;
    e->envFlag = Code(bs, 1);
    if (e->envType == 2) e->envCode = Code(bs, 5);
    e->numSurfaces = static_cast<int16_t>(Bits(bs, 3) + 1);
    // Each surface gets the total count, because its own vertex limits are derived from it.
    for (int i = 0; i < e->numSurfaces; ++i) Avs3VrExtSurfaceDec(&e->surfaces[i], e->numSurfaces, bs);
    return 0;
}

int16_t Avs3VrExtEqEffectDec(VrExtEqBand* b, Avs3Bitstream* bs) {
    b->bandType = Code(bs, 3);
    // Logarithmic in frequency: code 0 gives 10^(26.0206 / 20) = 20 and code 127 about 16000.
    b->frequency = static_cast<float>(
        std::pow(10.0, static_cast<double>((Fc(Bits(bs, 7)) * 0.45717952f + 26.020601f) / 20.0f)));
    const uint32_t wide = Bits(bs, 1), q = Bits(bs, 6);
    // The extra bit picks the range: 1 to 12 when set, 0.1 to 1 when clear.
    b->q = wide ? Fc(q) * F(11.0 / 63.0) + 1.0f : Fc(q) * F(0.9 / 63.0) + 0.1f;
    b->bandGain = static_cast<float>(static_cast<int>(Bits(bs, 7)) - 64) * F(40.0 / 127.0);
    return 0;
}

int16_t Avs3VrExtAudioEffectDec(VrExtAudioEffect* e, Avs3Bitstream* bs) {
    e->hasEq = Code(bs, 1);
    e->hasReverb = Code(bs, 1);
    e->hasEffectGain = Code(bs, 1);
    // The effect code is sent only if at least one effect is present, and is held at 5.
    if (e->hasEq || e->hasReverb || e->hasEffectGain) {
        const int16_t c = Code(bs, 3);
        e->effectCode = c < 5 ? c : 5;
    }
    if (e->hasEq) {
        const int16_t c = Code(bs, 4);
        // Code 9 means 10 bands; codes 10 to 15 all mean 11, which bounds the loop.
        e->numEqBands = c >= 10 ? 11 : static_cast<int16_t>(c + 1);
        for (int i = 0; i < e->numEqBands; ++i) Avs3VrExtEqEffectDec(&e->eqBands[i], bs);
    }
    if (e->hasReverb) {
        // Each entry has its own range: 1 to 100, 50 to 300, -80 to 10, about -10.1 to 9.9, 0 to
        // 20, and 1 to 100.
        e->reverbValue[0] = Fc(Bits(bs, 4)) * 6.6f + 1.0f;
        e->reverbValue[1] = Fc(Bits(bs, 4)) * F(250.0 / 15.0) + 50.0f;
        e->reverbValue[2] = Fc(Bits(bs, 7)) * F(90.0 / 127.0) - 80.0f;
        e->reverbValue[3] = static_cast<float>(static_cast<int>(Bits(bs, 7)) - 64) * F(20.0 / 127.0);
        e->reverbValue[4] = Fc(Bits(bs, 7)) * F(20.0 / 127.0);
        e->reverbValue[5] = Fc(Bits(bs, 7)) * F(99.0 / 127.0) + 1.0f;
    }
    if (e->hasEffectGain) e->effectGain = static_cast<float>(static_cast<int>(Bits(bs, 7)) - 64) * F(40.0 / 127.0);
    return 0;
}

int16_t Avs3VrExtRenderInfoDec(VrExtRenderInfo* r, Avs3Bitstream* bs) {
    r->renderFlag = Code(bs, 1);
    r->renderCode = Code(bs, 4);
    // Kept as raw 7-bit codes, with no scaling. The audio effect that follows has no presence flag
    // of its own here.
    for (int16_t& v : r->renderValues) v = Code(bs, 7);
    Avs3VrExtAudioEffectDec(&r->audioEffect, bs);
    return 0;
}

}  // extern "C"

namespace {

// Takes the fields one by one, so the same reader serves a separate VrExtBlock and the copy inside
// the full record.
void VrBodyDec(int16_t* hasAcousticEnv, int16_t* hasRenderInfo, int16_t* reserved, VrExtAcousticEnv* env,
               VrExtRenderInfo* info, Avs3Bitstream* bs) {
    *hasAcousticEnv = Code(bs, 1);
    *hasRenderInfo = Code(bs, 1);
    *reserved = Code(bs, 3);
    if (*hasAcousticEnv == 1) Avs3VrExtAcousticEnvDec(env, bs);
    if (*hasRenderInfo == 1) Avs3VrExtRenderInfoDec(info, bs);
}

}  // namespace

extern "C" {

int16_t Avs3VrExtDec(VrExtBlock* b, Avs3Bitstream* bs) {
    VrBodyDec(&b->hasAcousticEnv, &b->hasRenderInfo, &b->vrExtReserved, &b->acousticEnv, &b->renderInfo, bs);
    return 0;
}

// Needs decoder->metadata and decoder->bitstream allocated, with the bit position at the start of
// the metadata.
void Avs3MetadataDec(Avs3Decoder* decoder) {
    Avs3MetaDataStructure* md = decoder->metadata;
    Avs3Bitstream* bs = decoder->bitstream;
    md->hasStaticMetadata = Code(bs, 1);
    if (md->hasStaticMetadata) {
        md->hasVrExtension = Code(bs, 1);
        const int16_t format = Code(bs, 3);
        // Nonzero formats are stored as 1; the value does not alter what is read next.
        md->staticFormat = format < 1 ? format : 1;
        ProgrammeDec(&md->programme, bs);
        md->numContents = static_cast<int16_t>(Bits(bs, 2) + 1);
        for (int i = 0; i < md->numContents; ++i) ContentDec(&md->contents[i], bs);
        md->numObjects = static_cast<int16_t>(Bits(bs, 3) + 1);
        for (int i = 0; i < md->numObjects; ++i) ObjectDec(&md->objects[i], bs);
        // Local and zeroed for each static part, so references from an earlier frame cannot change
        // how this frame's channels are read.
        ChannelLookup lookup[AVS3_MD_MAX_CHANNEL_FORMATS] = {};
        md->numPackFormats = static_cast<int16_t>(Bits(bs, 3) + 1);
        for (int i = 0; i < md->numPackFormats; ++i) PackDec(&md->packFormats[i], lookup, bs);
        md->numChannelFormats = static_cast<int16_t>(Bits(bs, 5) + 1);
        for (int i = 0; i < md->numChannelFormats; ++i) ChannelFormatDec(&md->channelFormats[i], lookup, bs);
        if (md->hasVrExtension) {
            md->vrExtFormat = Code(bs, 3);
            // For other format values nothing more of the extension is read.
            if (md->vrExtFormat == 0)
                VrBodyDec(&md->hasAcousticEnv, &md->hasRenderInfo, &md->vrExtReserved, &md->acousticEnv,
                          &md->renderInfo, bs);
        }
    }
    md->hasDynamicMetadata = Code(bs, 1);
    // The object count and objects of an earlier frame stay in the record here, so
    // hasDynamicMetadata must be checked before using them.
    if (!md->hasDynamicMetadata) return;
    // The count is not part of the metadata bits but comes from the decoder, and is held within
    // the arrays of the record.
    int objects = decoder->numObjects;
    if (objects > AVS3_MD_MAX_DYNAMIC_OBJECTS) objects = AVS3_MD_MAX_DYNAMIC_OBJECTS;
    if (objects < 0) objects = 0;
    md->numDynamicObjects = static_cast<int16_t>(objects);
    md->dynamicMode = Code(bs, 3);
    for (int o = 0; o < objects; ++o) {
        md->dynamicSkip[o] = Code(bs, 1);
        md->dynamicObjectCode[o] = Code(bs, 5);
        // Modes 0 and 1 differ only in the extension after an unskipped object. In other modes an
        // object takes just its 6 bits of skip flag and code.
        if (md->dynamicMode == 0) {
            Avs3DynamicObjectDec(&md->dynamicObjects[o], md->dynamicSkip[o], bs);
        } else if (md->dynamicMode == 1) {
            Avs3DynamicObjectDec(&md->dynamicObjects[o], md->dynamicSkip[o], bs);
            if (md->dynamicSkip[o] == 0) DynamicExtensionDec(&md->dynamicExtensions[o], bs);
        }
    }
}

}  // extern "C"
