// Channel side information and quantisation control read from streams of
// the test writer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"

using av3a_test::BitWriter;

namespace {

// Builds bitstreams field by field with BitWriter, runs the side-information parsers on them, and
// compares the decoded fields and the final bit position with what was written. Each case takes a
// fresh zeroed core and bitstream; Load rewinds the stream and copies the written bytes in, so it
// must run after the last Put and before the first parse. Parsers share the bitstream's bitPos, so
// consecutive calls continue where the previous one stopped. Malformed or unsupported input is
// expected to return -1 with the position still bounded.
struct Channel {
    std::unique_ptr<Avs3DecoderCore> core = std::make_unique<Avs3DecoderCore>();
    std::unique_ptr<Avs3Bitstream> bs = std::make_unique<Avs3Bitstream>();
    Channel() {
        std::memset(core.get(), 0, sizeof(*core));
        core->frameLength = 1024;
        ResetBitstream(bs.get());
    }
    void Load(const BitWriter& w) {
        ResetBitstream(bs.get());
        std::memcpy(bs->data, w.Bytes().data(), w.Bytes().size());
    }
};

// Writes the already encoded form, so TnsEncodeParam must have filled coded[] from filter[] first.
// A disabled filter costs one bit. The order goes out minus one, so orders 1 to 8 fit in three
// bits: order 8 is sent as 7.
void PutTns(BitWriter& w, const TnsData& tns) {
    for (int f = 0; f < 2; ++f) {
        w.Put(static_cast<uint32_t>(tns.coded[f].enable), 1);
        if (!tns.coded[f].enable) continue;
        w.Put(static_cast<uint32_t>(tns.coded[f].codedOrder - 1), 3);
        for (int j = 0; j < tns.coded[f].codedOrder; ++j)
            w.Put(tns.coded[f].codeWord[j], tns.coded[f].codeLength[j]);
    }
}

TEST(Avs3SideInfo, CoreSideBitsRoundTrip) {
    std::mt19937 rng(8);
    for (int trial = 0; trial < 200; ++trial) {
        Channel ch;
        // The two flags run through all four combinations, 50 trials each: trial 1 is low rate
        // without bandwidth extension, trial 2 the reverse. Neither flag is in the stream, so both
        // must be set on the core before parsing.
        ch.core->isLowRate = static_cast<int16_t>(trial % 2);
        ch.core->bwePresent = static_cast<int16_t>((trial / 2) % 2);
        if (ch.core->bwePresent) BweGetConfig(&ch.core->bweConfig, 0, 32000, 1);  // 3 tiles, 6 bands
        BitWriter w;
        const uint32_t type = rng() % 4;
        w.Put(type, 2);
        const int bits[7] = {8, 8, 7, 7, 6, 5, 5};
        int16_t lsf[7] = {};
        // Low rate drops the last two indices: 8+8+7+7+6 gives 36 bits, and the two 5-bit ones
        // bring it to 46.
        const int count = ch.core->isLowRate ? 5 : 7;
        for (int i = 0; i < count; ++i) {
            lsf[i] = static_cast<int16_t>(rng() % (1u << bits[i]));
            w.Put(static_cast<uint32_t>(lsf[i]), bits[i]);
        }
        const uint32_t lsfBits = w.BitPos() - 2;
        EXPECT_EQ(lsfBits, ch.core->isLowRate ? 36u : 46u);
        TnsData tns;
        TnsParaInit(&tns);
        for (int f = 0; f < 2; ++f) {
            // Order 0 to 8 with indices -8 to 7; order 0 is the case of a filter that is switched
            // off.
            tns.filter[f].order = static_cast<int16_t>(rng() % 9);
            for (int j = 0; j < tns.filter[f].order; ++j) tns.filter[f].coefIndex[j] = static_cast<int16_t>(static_cast<int>(rng() % 16) - 8);
            // Table 7's -8 begins with index 3's codeword: a reader stopping
            // at the first match takes 3, so the encoder never sends it.
            if (tns.filter[f].order == 8 && tns.filter[f].coefIndex[7] == -8) tns.filter[f].coefIndex[7] = 3;
        }
        TnsEncodeParam(&tns);
        PutTns(w, tns);
        int16_t energy[6] = {}, modes[3] = {};
        if (ch.core->bwePresent) {
            for (auto& e : energy) {
                e = static_cast<int16_t>(rng() % 128);
                w.Put(static_cast<uint32_t>(e), 7);
            }
            for (auto& m : modes) {
                m = static_cast<int16_t>(rng() % 3);
                // Tile modes use a prefix code: 0 is the single bit 0, 1 is 10 and 2 is 11. The
                // field's length therefore depends on its values.
                if (m == 0) w.Put(0, 1);
                else w.Put(m == 1 ? 2u : 3u, 2);
            }
        }
        const uint32_t end = w.BitPos();
        ch.Load(w);
        ASSERT_EQ(DecodeCoreSideBits(ch.core.get(), ch.bs.get()), 0) << trial;
        // An exact end position catches a field read with the wrong width even when its value
        // happens to match.
        ASSERT_EQ(ch.bs->bitPos, end);
        EXPECT_EQ(ch.core->transformType, static_cast<int16_t>(type));
        for (int i = 0; i < count; ++i) EXPECT_EQ(ch.core->lsfIndex[i], lsf[i]);
        // DecodeCoreSideBits leaves the filter parameters in coded form; this second step recovers
        // the order and coefficient indices compared below.
        TnsDecodeParam(&ch.core->tnsData);
        for (int f = 0; f < 2; ++f) {
            ASSERT_EQ(ch.core->tnsData.filter[f].order, tns.filter[f].order);
            for (int j = 0; j < tns.filter[f].order; ++j)
                ASSERT_EQ(ch.core->tnsData.filter[f].coefIndex[j], tns.filter[f].coefIndex[j]);
        }
        if (ch.core->bwePresent) {
            for (int s = 0; s < 6; ++s) EXPECT_EQ(ch.core->bweDecData.sfbEnergyIndex[s], energy[s]);
            for (int t = 0; t < 3; ++t) EXPECT_EQ(ch.core->bweDecData.tileMode[t], modes[t]);
        }
    }
}

TEST(Avs3SideInfo, UnmatchedTnsCodewordStopsAt15Bits) {
    Channel ch;
    BitWriter w;
    w.Put(0, 2);
    // The zeroed core is not low rate, so all seven indices are expected, 46 zero bits in total.
    for (int b : {8, 8, 7, 7, 6, 5, 5}) w.Put(0, b);
    w.Put(1, 1), w.Put(0, 3);               // filter 0 on, order 1
    w.Put(0x1FA8, 13), w.Put(0, 2);          // 111111010100000: no entry of table 0
    ch.Load(w);
    EXPECT_EQ(DecodeCoreSideBits(ch.core.get(), ch.bs.get()), -1);
    // The bound adds the transform type, the indices, the filter's enable and order bits, and one
    // codeword search of at most 15 bits, 67 in all.
    EXPECT_LE(ch.bs->bitPos, 2u + 46u + 4u + 15u);
}

TEST(Avs3SideInfo, GroupBits) {
    Channel ch;
    BitWriter w;
    w.Put(1, 1), w.Put(0b10110000, 8), w.Put(0, 1);
    ch.Load(w);
    // Type 2 carries no grouping bits: the position stays at 0 and there is one group, although
    // the stream starts with a 1.
    ch.core->transformType = 2;
    ASSERT_EQ(DecodeGroupBits(ch.core.get(), ch.bs.get()), 0);
    EXPECT_EQ(ch.bs->bitPos, 0u);
    EXPECT_EQ(ch.core->windowGroupCount, 1);
    // With type 1 the same stream is read from bit 0: a set flag followed by eight window flags,
    // most significant bit first, nine bits together.
    ch.core->transformType = 1;
    ASSERT_EQ(DecodeGroupBits(ch.core.get(), ch.bs.get()), 0);
    EXPECT_EQ(ch.bs->bitPos, 9u);
    EXPECT_EQ(ch.core->windowGroupCount, 2);
    const int16_t want[8] = {1, 0, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ch.core->windowGroupFlags[i], want[i]);
    // The third call continues at bit 9 and finds a 0. It must also clear the flags left by the
    // previous call, not just reset the count.
    ASSERT_EQ(DecodeGroupBits(ch.core.get(), ch.bs.get()), 0);  // g = 0
    EXPECT_EQ(ch.core->windowGroupCount, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ch.core->windowGroupFlags[i], 0);
}

TEST(Avs3SideInfo, QuantisationControl) {
    {  // nnType 0: mode bit and 7-bit gain; two noise indices; hyper and main bytes
        Channel ch;
        // The group count decides how many 3-bit noise indices are read, so it has to be set
        // before DecodeQcBits.
        ch.core->windowGroupCount = 2;
        BitWriter w;
        w.Put(1, 1), w.Put(99, 7), w.Put(5, 3), w.Put(2, 3), w.Put(3, 8);
        for (int i = 0; i < 10; ++i) w.Put(static_cast<uint32_t>(i + 1), 8);
        const uint32_t end = w.BitPos();
        ch.Load(w);
        // The last argument is the byte share for both strings. The hyper length of 3 comes from
        // the stream and the main string gets the rest, 10 - 3 = 7, so bytes 1 to 3 are hyper and
        // 4 to 10 main.
        ASSERT_EQ(DecodeQcBits(ch.core.get(), 0, ch.bs.get(), 10), 0);
        EXPECT_EQ(ch.bs->bitPos, end);
        const NeuralQcData& qc = ch.core->neuralQcData;
        EXPECT_EQ(qc.gainMode, 1);
        EXPECT_EQ(qc.gainCode, 99);
        EXPECT_EQ(qc.nfIndex[0], 5);
        EXPECT_EQ(qc.nfIndex[1], 2);
        EXPECT_EQ(qc.hyperBytesLen, 3);
        EXPECT_EQ(qc.mainBytesLen, 7);
        EXPECT_EQ(qc.hyperBytes[2], 3);
        EXPECT_EQ(qc.mainBytes[0], 4);
        EXPECT_EQ(qc.mainBytes[6], 10);
    }
    {  // nnType 1: 8-bit gain, no mode; hyper longer than the share: no main bytes
        Channel ch;
        ch.core->windowGroupCount = 1;
        BitWriter w;
        w.Put(200, 8), w.Put(1, 3), w.Put(6, 8);
        for (int i = 0; i < 6; ++i) w.Put(0xAA, 8);
        const uint32_t end = w.BitPos();
        ch.Load(w);
        ASSERT_EQ(DecodeQcBits(ch.core.get(), 1, ch.bs.get(), 4), 0);
        EXPECT_EQ(ch.bs->bitPos, end);
        EXPECT_EQ(ch.core->neuralQcData.gainMode, 0);
        EXPECT_EQ(ch.core->neuralQcData.gainCode, 200);
        // With one group the second noise index is not read and is marked -1.
        EXPECT_EQ(ch.core->neuralQcData.nfIndex[1], -1);
        // The length is kept as 4 - 6 = -2, so code using mainBytesLen has to expect negative
        // values. All six hyper bytes are still consumed, as the end position shows.
        EXPECT_EQ(ch.core->neuralQcData.mainBytesLen, -2);
    }
    {  // refusals: other network types, a main string over 1024 bytes, the buffer's end
        Channel ch;
        ch.core->windowGroupCount = 1;
        BitWriter w;
        w.Put(0, 32);
        ch.Load(w);
        EXPECT_EQ(DecodeQcBits(ch.core.get(), 2, ch.bs.get(), 10), -1);
        ch.bs->bitPos = 0;
        // The zero stream gives a hyper length of 0, so the whole share of 1025 falls to the main
        // string, one byte over the limit.
        EXPECT_EQ(DecodeQcBits(ch.core.get(), 0, ch.bs.get(), 1025), -1);
        // The header here takes 1+7+3+8 = 19 bits, so 20 remaining bits let it be read but leave
        // one bit for a 100-byte share.
        ch.bs->bitPos = 8 * AVS3_MAX_PAYLOAD_BYTES - 20;
        EXPECT_EQ(DecodeQcBits(ch.core.get(), 0, ch.bs.get(), 100), -1);
        EXPECT_LE(ch.bs->bitPos, 8u * AVS3_MAX_PAYLOAD_BYTES);
    }
}

TEST(Avs3SideInfo, InverseQcRefusesWhatCannotDecode) {
    // Value initialisation leaves the core pointers null, so once the network type is accepted the
    // second call still has nothing to work on.
    Avs3Decoder d{};
    d.nnType = 2;
    EXPECT_EQ(Avs3InverseQC(&d, 1), -1);
    d.nnType = 0;
    EXPECT_EQ(Avs3InverseQC(&d, 1), -1);  // no core
}

}  // namespace
