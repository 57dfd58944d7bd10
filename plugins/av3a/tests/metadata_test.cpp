// Metadata record: the reader against streams from a syntax writer of our
// own, the value mappings, and the fixed cases of the layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_frame.h"
#include "avs3_metadata.h"

using av3a_test::BitWriter;

namespace {

// Ties a decoder to a bitstream and a metadata record that the fixture owns. A test writes bits,
// passes them to Load, runs Avs3MetadataDec on decoder, then compares bs->bitPos with the writer's
// position and looks into md. The decoder holds plain pointers to the two heap objects, so it must
// not be used after the fixture is gone.
struct Fixture {
    std::unique_ptr<Avs3Bitstream> bs = std::make_unique<Avs3Bitstream>();
    std::unique_ptr<Avs3MetaDataStructure> md = std::make_unique<Avs3MetaDataStructure>();
    Avs3Decoder decoder{};
    Fixture() {
        ResetBitstream(bs.get());
        std::memset(md.get(), 0, sizeof(*md));
        decoder.bitstream = bs.get();
        decoder.metadata = md.get();
    }
    // Starts a new stream on the same record: the bitstream is reset and refilled, md is left as
    // it was. Fields that the newer stream does not carry can therefore still show values of an
    // earlier one.
    void Load(const BitWriter& w) {
        ResetBitstream(bs.get());
        std::memcpy(bs->data, w.Bytes().data(), w.Bytes().size());
    }
};

// Writes a random metadata part following the syntax; remembers the counts
// and flags it chose.
struct Writer {
    // Shared with the test, so successive writers continue one random sequence instead of
    // repeating the same record.
    std::mt19937& rng;
    BitWriter w;
    int contents = 0, objects = 0, packs = 0, channels = 0, surfaces = 0, eqBands = 0;
    // Indexed by the 5-bit channel number that packs refer to. Type 0 means that no pack has named
    // the channel, since the clamped types start at 1.
    int lookupType[32] = {}, lookupLayout[32] = {}, lookupInputs[32] = {};

    // Draws a value and writes it at the same width, so the order of the calls is the bit order of
    // the stream. Braced lists and the comma operator evaluate left to right, which the callers
    // rely on; several R calls as arguments of one function would leave the order open. The shift
    // needs bits below 32.
    uint32_t R(int bits) {
        const uint32_t v = bits == 0 ? 0 : rng() & ((1u << bits) - 1);
        w.Put(v, bits);
        return v;
    }
    uint32_t Flag() { return R(1); }
    void Loudness() {
        // The six flags stand as a block before the values, so they are drawn first and
        // remembered. Flags 1, 0, 0, 0, 0, 1 give 6 + 2 * 5 = 16 bits.
        uint32_t f[6];
        for (auto& x : f) x = Flag();
        for (auto x : f)
            if (x) R(5);
    }
    void Static() {
        // Drawn here but used at the end of the static part, where it decides whether the
        // extension follows.
        const uint32_t vr = Flag();
        R(3);
        const uint32_t pf[4] = {Flag(), Flag(), Flag(), Flag()};
        if (pf[0]) R(4);
        if (pf[1]) R(5);
        if (pf[2]) Loudness();
        if (pf[3]) {
            R(1), R(3), R(8), R(6), R(4), R(7);
        }
        // The count is written minus one: two bits hold 0 to 3 for one to four references, so an
        // empty list cannot be expressed. The other reference lists work the same way.
        for (uint32_t n = R(2) + 1, i = 0; i < n; ++i) R(2);
        contents = static_cast<int>(R(2)) + 1;
        for (int c = 0; c < contents; ++c) {
            R(2);
            const uint32_t f[4] = {Flag(), Flag(), Flag(), Flag()};
            if (f[0]) R(4);
            if (f[1]) Loudness();
            if (f[2]) R(2), R(3);
            // Two nested counts: one to four groups with one to eight 3-bit entries each. The
            // option takes from 2 + 3 + 3 = 8 bits up to 2 + 4 * (3 + 24) = 110 bits.
            if (f[3])
                for (uint32_t g = R(2) + 1, i = 0; i < g; ++i)
                    for (uint32_t m = R(3) + 1, j = 0; j < m; ++j) R(3);
            for (uint32_t n = R(3) + 1, i = 0; i < n; ++i) R(3);
        }
        objects = static_cast<int>(R(3)) + 1;
        for (int o = 0; o < objects; ++o) {
            R(3);
            uint32_t f[8];
            // f[3], f[6] and f[7] bring no payload, but they still have to be written or the
            // fields after them would shift.
            for (auto& x : f) x = Flag();
            if (f[0]) R(4);
            if (f[1]) R(2), R(3);
            if (f[2]) R(4);
            if (f[4]) {
                // A fixed run of 24 bytes, one bit and two flags, 195 bits in all; the flags then
                // add 15 and 37 bits.
                for (int i = 0; i < 24; ++i) R(8);
                R(1);
                const uint32_t gr = Flag(), pr = Flag();
                if (gr) R(1), R(7), R(7);
                if (pr) R(1), R(8), R(8), R(6), R(6), R(4), R(4);
            }
            if (f[5]) R(1), R(1), R(6);
            for (uint32_t n = R(3) + 1, i = 0; i < n; ++i) R(3);
        }
        packs = static_cast<int>(R(3)) + 1;
        for (int p = 0; p < packs; ++p) {
            R(3);
            const uint32_t imp = Flag(), per = Flag();
            if (imp) R(4);
            int type = static_cast<int>(R(3));
            // The raw code is already in the stream, while the branches below follow the clamped
            // type: 0 counts as 1, and 6 and 7 count as 5. Branching on the raw code would leave
            // out the layout field of a pack with code 0.
            type = type < 1 ? 1 : (type > 5 ? 5 : type);
            R(5);
            if (type == 4) R(2), R(4), R(1), R(3);
            int layout = 0, inputs = 0;
            if (type == 1 || type == 2) {
                // Layout 63 is the one value that makes a type 1 channel carry its own position
                // further down, so it is picked about one time in four. A plain 6-bit draw would
                // give it once in 64.
                layout = static_cast<int>(rng() % 4 == 0 ? 63 : rng() % 63);
                w.Put(static_cast<uint32_t>(layout), 6);
                if (type == 2) {
                    inputs = static_cast<int>(R(5)) + 1;
                    for (int i = 0; i < inputs; ++i) R(8), R(6), R(4), R(2);
                }
            }
            // Either one code for the whole pack, or one behind each channel number when per is
            // set.
            if (!per) R(5);
            for (uint32_t n = R(5) + 1, i = 0; i < n; ++i) {
                const uint32_t ch = R(5);
                if (per) R(5);
                // A later pack that names the same channel replaces its type. An older layout or
                // input count may stay behind, but it is not used: type 1 sets the layout and type
                // 2 the inputs in the same step that sets the type.
                lookupType[ch] = type;
                if (type == 1 || type == 2) lookupLayout[ch] = layout;
                if (type == 2) lookupInputs[ch] = inputs;
            }
        }
        channels = static_cast<int>(R(5)) + 1;
        for (int c = 0; c < channels; ++c) {
            // This is a channel number, not a position in a list, and may repeat. What follows
            // depends on the last pack that named it; a number without a pack ends after the
            // optional gain.
            const uint32_t idx = R(5);
            if (Flag()) R(1), R(1), R(6);
            if (lookupType[idx] == 2) {
                for (int i = 0; i < lookupInputs[idx]; ++i) R(8);
            } else if (lookupType[idx] == 1 && lookupLayout[idx] == 63) {
                R(8), R(6), R(4), R(2);
            }
        }
        // The && keeps the 3-bit format out of the stream when vr is clear. With vr set, format 0
        // goes on and the other seven formats end the static part right here.
        if (vr && R(3) == 0) {
            const uint32_t env = Flag(), render = Flag();
            R(3);
            if (env) {
                const uint32_t a = Flag(), b = Flag(), type = R(2);
                if (a) R(7);
                if (b) R(7);
                R(1);
                if (type == 2) R(5);
                surfaces = static_cast<int>(R(3)) + 1;
                for (int s = 0; s < surfaces; ++s) {
                    // Code 31 is an escape that brings 16 values of 7 bits, 112 bits more; the
                    // other codes bring none.
                    if (R(5) == 31)
                        for (int i = 0; i < 16; ++i) R(7);
                    const int code = static_cast<int>(R(5));
                    // The vertex count is derived, not stored: at least 8 / surfaces rounded up,
                    // else code + 1, and at most 36 / surfaces rounded down. Five surfaces with
                    // code 9 give max(2, 10) = 10, then min(10, 7) = 7.
                    int n = std::max((8 + surfaces - 1) / surfaces, code + 1);
                    n = std::min(n, 36 / surfaces);
                    for (int v = 0; v < n; ++v) R(7), R(7), R(7);
                }
            }
            if (render) {
                R(1), R(4);
                for (int i = 0; i < 16; ++i) R(7);
                const uint32_t eq = Flag(), rev = Flag(), gain = Flag();
                // One code shared by the three effects, present once if at least one of them is
                // on.
                if (eq || rev || gain) R(3);
                if (eq) {
                    const uint32_t c = R(4);
                    // Codes 0 to 9 give one to ten bands and codes 10 to 15 give eleven, so the
                    // raw code cannot serve as the loop count. A band takes 24 bits.
                    eqBands = c >= 10 ? 11 : static_cast<int>(c) + 1;
                    for (int b = 0; b < eqBands; ++b) R(3), R(7), R(1), R(6), R(7);
                }
                if (rev) R(4), R(4), R(7), R(7), R(7), R(7);
                if (gain) R(7);
            }
        }
    }
    // The stream does not carry the number of objects. The caller has to pass the value that the
    // decoder holds, or the two sides disagree on the length.
    void Dynamic(int numObjects) {
        const uint32_t mode = R(3);
        for (int o = 0; o < numObjects; ++o) {
            const uint32_t skip = R(1);
            R(5);
            // Skipped objects, and objects in modes 2 to 7, end after the flag and the 5-bit code.
            if (mode > 1 || skip) continue;
            const uint32_t cart = Flag(), ext = Flag(), gain = Flag(), diff = Flag(), imp = Flag();
            (void)cart;
            // The position takes 18 bits whatever cart says, which is why that flag is drawn and
            // then dropped.
            R(8), R(6), R(4);
            if (ext) R(7), R(5), R(4);
            if (gain) R(7);
            if (diff) R(7);
            R(1);
            if (imp) R(4);
            if (mode == 1) {
                // Short-circuiting shapes the stream: the second flag exists only behind a set
                // first one, and the value only behind both. The possible lengths are 1, 2 and 6
                // bits.
                if (Flag() && Flag()) R(4);
                // The 4-bit value is itself a switch: zero ends the field, another value brings
                // six more bits.
                if (Flag() && R(4) != 0) R(6);
                if (Flag()) R(1);
                if (Flag()) R(2);
            }
        }
    }
};

// The seed is fixed, so a failing trial number can be run again. One fixture serves the 400
// records without clearing md in between, which is why the comparisons below cover just the parts
// that the trial wrote.
TEST(Avs3Metadata, RandomRecordsAreReadToTheirLastBit) {
    std::mt19937 rng(12);
    Fixture fx;
    for (int trial = 0; trial < 400; ++trial) {
        Writer wr{rng, {}};
        const uint32_t hasStatic = wr.R(1);
        if (hasStatic) wr.Static();
        const uint32_t hasDynamic = wr.R(1);
        fx.decoder.numObjects = static_cast<int16_t>(1 + rng() % 16);
        if (hasDynamic) wr.Dynamic(fx.decoder.numObjects);
        const uint32_t end = wr.w.BitPos();
        // A marker directly behind the record. Reading it back from the position where the reader
        // stopped shows that the next bits are still in place.
        wr.w.Put(0xA5C3, 16);
        fx.Load(wr.w);
        Avs3MetadataDec(&fx.decoder);
        ASSERT_EQ(fx.bs->bitPos, end) << trial;
        EXPECT_EQ(GetNextIndice(fx.bs->data, &fx.bs->bitPos, 16), 0xA5C3u);
        ASSERT_EQ(fx.md->hasStaticMetadata, static_cast<int16_t>(hasStatic));
        ASSERT_EQ(fx.md->hasDynamicMetadata, static_cast<int16_t>(hasDynamic));
        if (hasStatic) {
            EXPECT_EQ(fx.md->numContents, wr.contents);
            EXPECT_EQ(fx.md->numObjects, wr.objects);
            EXPECT_EQ(fx.md->numPackFormats, wr.packs);
            EXPECT_EQ(fx.md->numChannelFormats, wr.channels);
            // Zero means that this trial wrote no acoustic environment; the field may then hold
            // the count of an earlier trial. The equaliser count below is treated alike.
            if (wr.surfaces) {
                EXPECT_EQ(fx.md->acousticEnv.numSurfaces, wr.surfaces);
            }
            if (wr.eqBands) {
                EXPECT_EQ(fx.md->renderInfo.audioEffect.numEqBands, wr.eqBands);
            }
        }
        if (hasDynamic) {
            EXPECT_EQ(fx.md->numDynamicObjects, fx.decoder.numObjects);
        }
    }
}

TEST(Avs3Metadata, TwoZeroBitsChangeOnlyTheTwoFlags) {
    Fixture fx;
    std::memset(fx.md.get(), 0x3C, sizeof(*fx.md));
    std::vector<uint8_t> before(sizeof(*fx.md));
    std::memcpy(before.data(), fx.md.get(), before.size());
    BitWriter w;
    w.Put(0, 2);
    // Ones behind the two flags: a reader that went on would meet set bits and be likely to leave
    // a trace in the record.
    w.Put(0xFF, 8);
    fx.Load(w);
    Avs3MetadataDec(&fx.decoder);
    EXPECT_EQ(fx.bs->bitPos, 2u);
    EXPECT_EQ(fx.md->hasStaticMetadata, 0);
    EXPECT_EQ(fx.md->hasDynamicMetadata, 0);
    // Puts the 0x3C fill back into both bytes of the two flags, so a byte that still differs from
    // the snapshot was changed elsewhere.
    fx.md->hasStaticMetadata = fx.md->hasDynamicMetadata = 0x3C3C;
    EXPECT_EQ(std::memcmp(before.data(), fx.md.get(), before.size()), 0);
}

// A minimal static part up to the pack formats: programme without options,
// one content, one object.
void MinimalHead(BitWriter& w) {
    w.Put(1, 1);             // static
    w.Put(0, 1);             // no VR
    w.Put(5, 3);             // format, stored as 1
    w.Put(0, 4);             // programme flags
    w.Put(0, 2), w.Put(1, 2);  // one content ref
    w.Put(0, 2);             // one content
    // Content id 2 with its four flags clear, then count code 0 for one object reference, which is
    // 3.
    w.Put(2, 2), w.Put(0, 4), w.Put(0, 3), w.Put(3, 3);
    w.Put(0, 3);             // one object
    // Bits go out from the highest, so this sets the sixth flag alone, f[5] in Writer, and the
    // eight gain bits follow.
    w.Put(4, 3), w.Put(0b00000100, 8);  // f6: gain
    w.Put(1, 1), w.Put(0, 1), w.Put(63, 6);  // -80 dB
    w.Put(0, 3), w.Put(2, 3);
}

TEST(Avs3Metadata, PackTypesLookupsAndGains) {
    Fixture fx;
    BitWriter w;
    MinimalHead(w);
    w.Put(3, 3);  // four packs
    // Pack 0: type code 0 -> 1 (DirectSpeakers), layout 63, channel 7.
    w.Put(0, 3), w.Put(0, 1), w.Put(0, 1), w.Put(0, 3), w.Put(31, 5), w.Put(63, 6), w.Put(1, 5);
    // Count code 0 for one reference, then channel 7. The 1 before it is the code shared by the
    // pack, since the per-channel flag is clear.
    w.Put(0, 5), w.Put(7, 5);
    // Pack 1: type 2 (matrix), layout 3, five inputs, channel 9.
    w.Put(1, 3), w.Put(0, 1), w.Put(0, 1), w.Put(2, 3), w.Put(0, 5), w.Put(3, 6), w.Put(4, 5);
    for (int i = 0; i < 5; ++i) w.Put(128, 8), w.Put(32, 6), w.Put(15, 4), w.Put(1, 2);
    w.Put(2, 5), w.Put(0, 5), w.Put(9, 5);
    // Pack 2: type 7 -> 5, no layout; per-channel codes; channel 3.
    w.Put(2, 3), w.Put(1, 1), w.Put(1, 1), w.Put(12, 4), w.Put(7, 3), w.Put(0, 5), w.Put(0, 5), w.Put(3, 5), w.Put(17, 5);
    // Pack 3: type 4 (HOA) fields 2, 4, 1, 3 bits; DirectSpeakers lookups untouched; channel 4.
    w.Put(3, 3), w.Put(0, 1), w.Put(0, 1), w.Put(4, 3), w.Put(0, 5), w.Put(3, 2), w.Put(15, 4), w.Put(1, 1), w.Put(5, 3);
    w.Put(6, 5), w.Put(0, 5), w.Put(4, 5);
    w.Put(3, 5);  // four channel formats
    w.Put(7, 5), w.Put(1, 1), w.Put(0, 1), w.Put(1, 1), w.Put(63, 6);  // gain 16.0, then speaker position
    w.Put(0, 8), w.Put(63, 6), w.Put(0, 4), w.Put(3, 2);
    // The number of coefficients is not stored here; it comes from the five inputs of pack 1,
    // which named channel 9.
    w.Put(9, 5), w.Put(0, 1);  // five matrix coefficients
    for (int i = 0; i < 5; ++i) w.Put(i == 4 ? 255 : 0, 8);
    w.Put(3, 5), w.Put(0, 1);  // reads nothing more
    w.Put(30, 5), w.Put(0, 1);  // no pack references channel 30: nothing more
    w.Put(0, 1);               // no dynamic
    const uint32_t end = w.BitPos();
    fx.Load(w);
    Avs3MetadataDec(&fx.decoder);
    ASSERT_EQ(fx.bs->bitPos, end);
    const auto& md = *fx.md;
    EXPECT_EQ(md.staticFormat, 1);
    EXPECT_EQ(md.objects[0].gainInDb, 1);
    EXPECT_FLOAT_EQ(md.objects[0].gain, -80.0f);
    EXPECT_EQ(md.packFormats[0].packType, 1);
    EXPECT_EQ(md.packFormats[0].layoutIndex, 63);
    EXPECT_NEAR(md.packFormats[0].distanceValue, 16.0f, 1e-4);
    EXPECT_EQ(md.packFormats[1].packType, 2);
    EXPECT_EQ(md.packFormats[1].numMatrixInputs, 5);
    EXPECT_FLOAT_EQ(md.packFormats[1].matrixInputs[4].azimuth, 0.0f);
    EXPECT_FLOAT_EQ(md.packFormats[1].matrixInputs[4].distance, 1.0f);
    EXPECT_EQ(md.packFormats[2].packType, 5);
    // Code 12 was sent: importance is limited to 10.
    EXPECT_EQ(md.packFormats[2].packImportance, 10);
    EXPECT_EQ(md.packFormats[2].channelCodes[0], 17);
    EXPECT_EQ(md.packFormats[3].packType, 4);
    EXPECT_EQ(md.packFormats[3].hoaCode1, 3);
    EXPECT_FLOAT_EQ(md.packFormats[3].hoaValue, 1.0f);
    EXPECT_EQ(md.packFormats[3].hoaCode2, 5);
    EXPECT_EQ(md.numChannelFormats, 4);
    EXPECT_FLOAT_EQ(md.channelFormats[0].channelGain, 16.0f);
    // The angle codes are offsets: (0 - 128) * 360 / 255 is about -180.7, and (63 - 32) * 180 / 63
    // is about 88.6.
    EXPECT_NEAR(md.channelFormats[0].speakerPosition[0], -128 * 360.0 / 255.0, 1e-4);
    EXPECT_NEAR(md.channelFormats[0].speakerPosition[1], 31 * 180.0 / 63.0, 1e-4);
    EXPECT_EQ(md.channelFormats[0].speakerCode, 3);
    EXPECT_FLOAT_EQ(md.channelFormats[1].matrixCoefficients[0], 0.1f);
    EXPECT_NEAR(md.channelFormats[1].matrixCoefficients[4], 10.0f, 1e-5);
}

TEST(Avs3Metadata, VrExtensionCounts) {
    struct Case {
        int surfaces, code, vertices;
    };
    // The expected vertices cover the branches of the count rule: the minimum of 8 beats code + 1
    // = 4; 36 / 8 = 4 cuts 32; 32 passes unchanged; 8 / 3 rounds up to 3; 36 / 5 = 7 cuts 10.
    for (const Case c : {Case{1, 3, 8}, Case{8, 31, 4}, Case{1, 31, 32}, Case{3, 0, 3}, Case{5, 9, 7}}) {
        Fixture fx;
        BitWriter w;
        w.Put(1, 1), w.Put(1, 1);  // static, has VR
        w.Put(0, 3);               // format
        w.Put(0, 4);               // programme flags
        w.Put(0, 2), w.Put(0, 2);  // one content ref
        w.Put(0, 2);               // one content: id, flags, one object ref
        w.Put(0, 2), w.Put(0, 4), w.Put(0, 3), w.Put(0, 3);
        w.Put(0, 3);  // one object: id, flags, one pack ref
        w.Put(0, 3), w.Put(0, 8), w.Put(0, 3), w.Put(0, 3);
        w.Put(0, 3);  // one pack of objects: id, flags, type, distance, code, one channel ref
        // Type 3 has neither layout nor inputs, so the channel format that refers to it ends after
        // its gain flag.
        w.Put(0, 3), w.Put(0, 1), w.Put(0, 1), w.Put(3, 3), w.Put(0, 5), w.Put(0, 5), w.Put(0, 5), w.Put(0, 5);
        w.Put(0, 5), w.Put(0, 5), w.Put(0, 1);  // one channel format without gain
        w.Put(0, 3);                          // VR format 0
        w.Put(1, 1), w.Put(1, 1), w.Put(0, 3);  // env and render info
        w.Put(0, 1), w.Put(0, 1), w.Put(0, 2), w.Put(0, 1), w.Put(static_cast<uint32_t>(c.surfaces - 1), 3);
        for (int s = 0; s < c.surfaces; ++s) {
            w.Put(0, 5), w.Put(static_cast<uint32_t>(c.code), 5);
            for (int v = 0; v < c.vertices; ++v) w.Put(127, 7), w.Put(64, 7), w.Put(0, 7);
        }
        w.Put(0, 1), w.Put(0, 4);
        for (int i = 0; i < 16; ++i) w.Put(0, 7);
        w.Put(1, 1), w.Put(0, 1), w.Put(0, 1), w.Put(7, 3), w.Put(12, 4);  // EQ, code 12: 11 bands
        for (int b = 0; b < 11; ++b) w.Put(0, 3), w.Put(b == 10 ? 127 : 0, 7), w.Put(1, 1), w.Put(63, 6), w.Put(64, 7);
        w.Put(0, 1);
        const uint32_t end = w.BitPos();
        fx.Load(w);
        Avs3MetadataDec(&fx.decoder);
        ASSERT_EQ(fx.bs->bitPos, end) << c.surfaces << " " << c.code;
        const auto& env = fx.md->acousticEnv;
        EXPECT_EQ(env.numSurfaces, c.surfaces);
        // The last surface is checked because it is reached correctly only if the vertices of the
        // surfaces before it were counted right.
        EXPECT_EQ(env.surfaces[c.surfaces - 1].numVertices, c.vertices);
        // Coordinates are offset by 64 in steps of 200 / 127: code 127 gives about 99.2, 64 gives
        // zero and 0 gives about -100.8.
        EXPECT_NEAR(env.surfaces[0].vertices[0].x, 63 * 200.0 / 127.0, 1e-4);
        EXPECT_EQ(env.surfaces[0].vertices[0].y, 0.0f);
        EXPECT_NEAR(env.surfaces[0].vertices[0].z, -64 * 200.0 / 127.0, 1e-4);
        const auto& fx_eq = fx.md->renderInfo.audioEffect;
        // Code 7 was sent and is limited to 5.
        EXPECT_EQ(fx_eq.effectCode, 5);
        EXPECT_EQ(fx_eq.numEqBands, 11);
        EXPECT_NEAR(fx_eq.eqBands[0].frequency, 20.0f, 1e-3);
        EXPECT_NEAR(fx_eq.eqBands[10].frequency, 16000.0f, 2.0f);
        EXPECT_FLOAT_EQ(fx_eq.eqBands[0].q, 12.0f);
        EXPECT_EQ(fx_eq.eqBands[0].bandGain, 0.0f);
    }
}

TEST(Avs3Metadata, DynamicObjectsSkipAndExtension) {
    Fixture fx;
    fx.decoder.numObjects = 2;
    BitWriter w;
    w.Put(0, 1), w.Put(1, 1), w.Put(1, 3);  // dynamic, mode 1
    w.Put(1, 1), w.Put(21, 5);              // object 0 skipped: only these 6 bits
    w.Put(0, 1), w.Put(9, 5);               // object 1
    w.Put(0b00101, 5);                      // polar, gain, importance
    w.Put(128, 8), w.Put(32, 6), w.Put(15, 4), w.Put(127, 7), w.Put(1, 1), w.Put(14, 4);
    // In order: two set flags and code 15 for extValueB; a set flag with a zero value, so no 6-bit
    // field follows; a set flag with extValueE = 1; and the last flag clear.
    w.Put(1, 1), w.Put(1, 1), w.Put(15, 4), w.Put(1, 1), w.Put(0, 4), w.Put(1, 1), w.Put(1, 1), w.Put(0, 1);
    const uint32_t end = w.BitPos();
    fx.Load(w);
    Avs3MetadataDec(&fx.decoder);
    ASSERT_EQ(fx.bs->bitPos, end);
    const auto& md = *fx.md;
    EXPECT_EQ(md.numDynamicObjects, 2);
    EXPECT_EQ(md.dynamicSkip[0], 1);
    EXPECT_EQ(md.dynamicObjectCode[0], 21);
    const auto& o = md.dynamicObjects[1];
    EXPECT_EQ(o.polarPosition[0], 0.0f);
    EXPECT_EQ(o.polarPosition[1], 0.0f);
    EXPECT_EQ(o.polarPosition[2], 1.0f);
    EXPECT_FLOAT_EQ(o.objectGain, 6.0f);
    EXPECT_EQ(o.objectImportance, 10);
    const auto& e = md.dynamicExtensions[1];
    EXPECT_FLOAT_EQ(e.extValueB, 2.0f);
    EXPECT_EQ(e.extValueC, 0.0f);  // zero: no extValueD
    EXPECT_EQ(e.extValueE, 1);
    EXPECT_EQ(e.extFlagF, 0);
}

TEST(Avs3Metadata, DynamicEntriesStopAtTheRecordsCapacity) {
    Fixture fx;
    fx.decoder.numObjects = 100;
    BitWriter w;
    w.Put(0, 1), w.Put(1, 1), w.Put(2, 3);  // mode 2: skip flags and codes only
    for (int o = 0; o < 32; ++o) w.Put(1, 1), w.Put(31, 5);
    fx.Load(w);
    Avs3MetadataDec(&fx.decoder);
    EXPECT_EQ(fx.md->numDynamicObjects, 32);
    // 5 + 192 = 197 bits: the reader stops at the capacity instead of stepping over the entries of
    // the other 68 objects.
    EXPECT_EQ(fx.bs->bitPos, 5u + 32u * 6u);
}

}  // namespace
