/*
 * Parses the per-channel part of a frame and turns its coded byte strings into spectra. The
 * readers depend on each other through the core: DecodeCoreSideBits sets the transform type that
 * DecodeGroupBits tests, and the group count set there decides how many noise indices DecodeQcBits
 * reads. DecodeQcBits stores the hyper and main strings in the core, and Avs3InverseQC later
 * decodes them for all requested cores. All three parsers advance the same bit position, so they
 * have to run in bit-stream order.
 */
#include "avs3_side_info.h"

#include "avs3_frame.h"
#include "avs3_internal.h"

#include <cstring>

namespace {

using avs3_internal::kBufferBits;
constexpr int kMaxTnsCodeLength = 15;

// Reads n bits unless they would pass the end of the buffer; then marks the
// frame bad and reads nothing.
struct Reader {
    // Borrowed from the caller. The position moves in the caller's stream, so the next Reader
    // continues where this one stopped, but with ok set again.
    Avs3Bitstream* bs;
    bool ok = true;
    uint32_t Get(int n) {
        // A failure is sticky: once ok is false every later Get returns 0 and leaves the position
        // alone. Callers can therefore run through fixed loops and test ok once at the end.
        if (!ok || bs->bitPos + static_cast<uint32_t>(n) > kBufferBits) {
            ok = false;
            return 0;
        }
        return GetNextIndice(bs->data, &bs->bitPos, static_cast<int16_t>(n));
    }
    // `count` reads of 8 bits at once: those that fit the buffer, zeros from
    // the first that does not (which marks the frame bad).
    void GetBytes(uint8_t* out, int count) {
        int k = 0;
        if (ok && count > 0) {
            // Only whole bytes count: with 20 bits left room is 2, so a request for 3 bytes reads
            // 2, zeroes the third and clears ok. The comparison before the subtraction keeps the
            // unsigned difference from wrapping when the position is already past the end.
            const uint32_t room = bs->bitPos <= kBufferBits ? (kBufferBits - bs->bitPos) / 8 : 0;
            k = static_cast<uint32_t>(count) < room ? count : static_cast<int>(room);
            avs3_internal::GetNextBytes(bs->data, &bs->bitPos, out, k);
            ok = k == count;
        }
        for (int i = k; i < count; ++i) out[i] = 0;
    }
};

// Grows the codeword by one bit at a time, first bit most significant, and looks for it among the
// 16 entries of this coefficient position. The matching word and its length are stored as read; no
// coefficient is derived here.
bool ReadTnsCodeword(Reader& r, int position, TnsCodedFilter& coded) {
    uint32_t word = 0;
    for (int len = 1; len <= kMaxTnsCodeLength; ++len) {
        word = (word << 1) | r.Get(1);
        if (!r.ok) return false;
        for (int e = 0; e < 16; ++e) {
            const TnsCodeEntry& entry = tnsCodingTable[position][e];
            // The length has to match as well as the value, because 1 and 01 are the same number
            // but different codewords.
            if (entry.length == len && entry.codeWord == word) {
                coded.codeWord[position] = static_cast<uint16_t>(word);
                coded.codeLength[position] = static_cast<int16_t>(len);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" {

int16_t DecodeCoreSideBits(Avs3DecoderCore* core, Avs3Bitstream* bs) {
    Reader r{bs};
    core->transformType = static_cast<int16_t>(r.Get(2));
    // Bits per LSF index stage: 46 bits in seven stages, or 36 bits in five stages at the low
    // rate.
    static const int kHbrBits[7] = {8, 8, 7, 7, 6, 5, 5};
    static const int kLbrBits[5] = {8, 8, 7, 7, 6};
    const int count = core->isLowRate == 1 ? 5 : 7;
    for (int i = 0; i < count; ++i)
        core->lsfIndex[i] = static_cast<int16_t>(r.Get(core->isLowRate == 1 ? kLbrBits[i] : kHbrBits[i]));
    for (int f = 0; f < TNS_FILTERS; ++f) {
        TnsCodedFilter& coded = core->tnsData.coded[f];
        coded.enable = static_cast<int16_t>(r.Get(1));
        // A disabled filter carries no order or codewords, and its old ones stay in the struct, so
        // enable has to be checked before they are used.
        if (coded.enable != 1) continue;
        // Three bits give orders 1 to 8; an order of 0 is expressed by the enable bit instead.
        coded.codedOrder = static_cast<int16_t>(r.Get(3) + 1);
        for (int j = 0; j < coded.codedOrder; ++j)
            if (!ReadTnsCodeword(r, j, coded)) return -1;
    }
    if (core->bwePresent == 1) {
        const BweConfig& cfg = core->bweConfig;
        for (int s = 0; s < cfg.numSfb && s < AVS3_BWE_MAX_SFB; ++s)
            core->bweDecData.sfbEnergyIndex[s] = static_cast<int16_t>(r.Get(7));
        // The tile mode is a prefix code: 0 gives mode 0, 10 gives mode 1 and 11 gives mode 2. The
        // second bit is read only after a 1.
        for (int t = 0; t < cfg.numTiles && t < AVS3_BWE_MAX_TILES; ++t)
            core->bweDecData.tileMode[t] = static_cast<int16_t>(r.Get(1) == 0 ? 0 : (r.Get(1) ? 2 : 1));
    }
    return r.ok ? 0 : -1;
}

int16_t DecodeGroupBits(Avs3DecoderCore* core, Avs3Bitstream* bs) {
    Reader r{bs};
    // Only transform type 1 carries the grouping bit. Without it, or when it is 0, there is one
    // group and all eight flags are cleared, so no flags remain from an earlier frame.
    const uint32_t grouped = core->transformType == 1 ? r.Get(1) : 0;
    core->windowGroupCount = static_cast<int16_t>(1 + grouped);
    for (int w = 0; w < 8; ++w) core->windowGroupFlags[w] = static_cast<int16_t>(grouped ? r.Get(1) : 0);
    return r.ok ? 0 : -1;
}

int16_t DecodeQcBits(Avs3DecoderCore* core, int32_t nnType, Avs3Bitstream* bs, int16_t availableBytes) {
    Reader r{bs};
    NeuralQcData& qc = core->neuralQcData;
    InitNeuralQcData(&qc);
    // Both network types spend 8 bits on the gain, but type 0 gives the first of them to the gain
    // mode.
    if (nnType == 0) {
        qc.gainMode = static_cast<int16_t>(r.Get(1));
        qc.gainCode = static_cast<int16_t>(r.Get(7));
    } else if (nnType == 1) {
        qc.gainCode = static_cast<int16_t>(r.Get(8));
    } else {
        return -1;  // no neural decoding exists for this network type
    }
    qc.nfIndex[0] = static_cast<int16_t>(r.Get(3));
    if (core->windowGroupCount != 1) qc.nfIndex[1] = static_cast<int16_t>(r.Get(3));
    qc.hyperBytesLen = static_cast<int16_t>(r.Get(8));
    // The main string has no length field of its own: it takes what the hyper string leaves. With
    // 200 available bytes and a hyper length of 40 it gets 160, so a wrong availableBytes
    // misplaces everything that follows in the stream.
    qc.mainBytesLen = static_cast<int16_t>(availableBytes - qc.hyperBytesLen);
    if (qc.mainBytesLen > NEURAL_QC_BYTES) return -1;
    r.GetBytes(qc.hyperBytes, qc.hyperBytesLen);
    r.GetBytes(qc.mainBytes, qc.mainBytesLen);
    return r.ok ? 0 : -1;
}

// Decodes neighbouring cores in pairs and a core without a partner alone: five cores run as (0,1),
// (2,3), 4. Each spectrum is degrouped right after its decoding. The random state is shared by all
// cores, so changing the order of the calls changes the noise they draw.
int16_t Avs3InverseQC(Avs3Decoder* decoder, int16_t numCores) {
    if (decoder->nnType != 0 && decoder->nnType != 1) return -1;
    float work[2][NEURAL_OUTPUT_FLOATS];
    const int count = numCores < AVS3_MAX_CHANNELS ? numCores : AVS3_MAX_CHANNELS;
    auto finish = [](Avs3DecoderCore* core, const float* w) {
        // The single-core decoders return their output interleaved, and the spectrum is made of
        // its even entries.
        for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) core->spectrum[k] = w[2 * k];
        SpectrumDegroupingDec(core->spectrum, core->frameLength, core->transformType, core->windowGroupFlags);
    };
    for (int i = 0; i < count;) {
        Avs3DecoderCore* core = decoder->cores[i];
        if (!core) return -1;
        // With bandwidth extension the decoder is told to stop at the extension's start line,
        // otherwise at the full frame length.
        const int16_t bandwidth = core->bwePresent == 1 ? core->bweConfig.startLine : core->frameLength;
        Avs3DecoderCore* next = i + 1 < count ? decoder->cores[i + 1] : nullptr;
        if (next) {
            // Two channels at once: both hyper strings, then both main
            // strings, everything else (the noise drawn among it) in order.
            NeuralQcData* qc[2] = {&core->neuralQcData, &next->neuralQcData};
            const int16_t bandwidths[2] = {bandwidth, next->bwePresent == 1 ? next->bweConfig.startLine
                                                                           : next->frameLength};
            const int16_t groups[2] = {core->windowGroupCount, next->windowGroupCount};
            const int16_t* flags[2] = {core->windowGroupFlags, next->windowGroupFlags};
            // The spectra straight into the channels' own.
            float* spectra[2] = {core->spectrum, next->spectrum};
            if (MdctDequantDecodeHyperPair(decoder->nnType, decoder->neuralCodec, decoder->neuralHyperCodec, qc,
                                           spectra, bandwidths, groups, flags, &decoder->random) != 0)
                return -1;
            SpectrumDegroupingDec(core->spectrum, core->frameLength, core->transformType, core->windowGroupFlags);
            SpectrumDegroupingDec(next->spectrum, next->frameLength, next->transformType, next->windowGroupFlags);
            i += 2;
            continue;
        }
        // Cleared for type 1 so that an entry its decoder leaves unwritten is taken as 0 rather
        // than as stack contents.
        if (decoder->nnType == 1) std::memset(work[0], 0, sizeof(work[0]));
        const int16_t r =
            decoder->nnType == 1
                ? MdctDequantDecodeHyperLc(decoder->neuralCodec, decoder->neuralHyperCodec, &core->neuralQcData,
                                           work[0], bandwidth, core->windowGroupCount, core->windowGroupFlags,
                                           &decoder->random)
                : MdctDequantDecodeHyper(decoder->neuralCodec, decoder->neuralHyperCodec, &core->neuralQcData, work[0],
                                         bandwidth, core->windowGroupCount, core->windowGroupFlags, &decoder->random);
        if (r != 0) return -1;
        finish(core, work[0]);
        ++i;
    }
    return 0;
}

}  // extern "C"
