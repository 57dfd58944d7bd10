/*
 * Decodes one multichannel frame into planar float: it reads the side information, splits the
 * remaining bytes among the channels, decodes their coefficients, undoes the channel pairing and
 * synthesises each channel. InitMcData must first fill the Avs3McData record that the later steps
 * share, including pointers to the cores' own spectra, so pairing works on them in place. Two
 * channel orders coexist: silent flags, ratio codes and byte budgets follow the cores, while pairs
 * and level codes follow the slots of the spectra table. The last two functions go the other way
 * and derive ratio codes from spectra.
 */
#include "avs3_multichannel.h"

#include <cmath>
#include <cstring>

#include "avs3_frame.h"
#include "avs3_side_info.h"
#include "avs3_synthesis.h"
#include "avs3_internal.h"

extern "C" {

// Unsorted gains looked up by the 5-bit level code. mcInvIldCodebook holds the reciprocal at the
// same index (code 0: 16/9 and 9/16), so an edit to one table needs the matching edit in the
// other.
const float mcIldCodebook[AVS3_MC_ILD_NONE] = {
    16.0f / 9,  3.0f / 4,   9.0f / 16, 16.0f / 5,  16.0f / 3, 13.0f / 16, 16.0f / 15, 4.0f,       3.0f / 16, 8.0f / 7,
    7.0f / 16,  16.0f / 11, 1.0f / 8,  5.0f / 8,   16.0f / 7, 1.0f / 2,   16.0f,      2.0f,       7.0f / 8,  1.0f / 4,
    4.0f / 3,   3.0f / 8,   8.0f / 5,  8.0f,       11.0f / 16, 1.0f / 16, 16.0f / 13, 5.0f / 16,  15.0f / 16, 8.0f / 3};
const float mcInvIldCodebook[AVS3_MC_ILD_NONE] = {
    9.0f / 16,  4.0f / 3,   16.0f / 9, 5.0f / 16,  3.0f / 16, 16.0f / 13, 15.0f / 16, 1.0f / 4,   16.0f / 3, 7.0f / 8,
    16.0f / 7,  11.0f / 16, 8.0f,      8.0f / 5,   7.0f / 16, 2.0f,       1.0f / 16,  1.0f / 2,   8.0f / 7,  4.0f,
    3.0f / 4,   8.0f / 3,   5.0f / 8,  1.0f / 8,   16.0f / 11, 16.0f,     13.0f / 16, 16.0f / 5,  16.0f / 15, 3.0f / 8};

}  // extern "C"

namespace {

using avs3_internal::kInvSqrt2;
using avs3_internal::kBufferBits;
constexpr int kLfeCore = 3;

int16_t CodedChannels(const Avs3McData* mc) { return static_cast<int16_t>(mc->numBedChannels + mc->numObjects); }

// Takes a core number, not a slot of mc->spectra: there the LFE sits at slot numCodedBed, behind
// the other bed channels.
bool IsLfe(const Avs3McData* mc, int core) { return mc->hasLfe && core == mc->lfeIndex; }

}  // namespace

extern "C" {

// Walks the rows of the pair triangle, where row j holds n - 1 - j pairs. With n = 4 and index 4,
// row 0 takes 3 and leaves 1, which falls in row 1 and gives the pair (1, 3).
void Index2PairMapping(int16_t* pair, int16_t index, int16_t n) {
    int remaining = index;
    if (index < 0) return;
    for (int j = 0; j < n - 1; ++j) {
        const int row = n - 1 - j;
        if (remaining < row) {
            pair[0] = static_cast<int16_t>(j);
            pair[1] = static_cast<int16_t>(j + 1 + remaining);
            return;
        }
        remaining -= row;
    }
}

// Picks one of three sizes from the bit rate of two average channels: 192000 over 5 channels gives
// 76800, hence 15 bytes. Zero channels skip the division and get 10.
int16_t GetLfeAllocBytes(int64_t bitrate, int16_t channels) {
    int64_t r;
    if (channels == 0)
        r = 0;
    else if (channels == -1)
        r = -2 * bitrate;
    else
        r = 2 * bitrate / channels;
    return static_cast<int16_t>(r < 64000 ? 10 : (r < 96000 ? 15 : 20));
}

int16_t InitMcData(Avs3McData* mc, const Avs3Decoder* d) {
    std::memset(mc, 0, sizeof(*mc));
    mc->isMixed = static_cast<int16_t>(d->isMixedContent ? 1 : 0);
    mc->numObjects = mc->isMixed ? d->numObjects : 0;
    mc->numBedChannels = static_cast<int16_t>(mc->isMixed ? d->numChannels - d->numObjects : d->numChannels);
    mc->hasLfe = static_cast<int16_t>(d->hasLfe ? 1 : 0);
    // The LFE is always core 3: a bed too small to hold it has none.
    if (mc->hasLfe && mc->numBedChannels <= kLfeCore) return -1;
    mc->lfeIndex = static_cast<int16_t>(mc->hasLfe ? kLfeCore : -1);
    mc->numCodedBed = static_cast<int16_t>(mc->hasLfe ? mc->numBedChannels - 1 : mc->numBedChannels);
    const int n = CodedChannels(mc);
    if (mc->numBedChannels < 0 || mc->numObjects < 0 || n <= 0 || n > AVS3_MAX_CHANNELS) return -1;
    if (mc->hasLfe)
        mc->lfeBytes = GetLfeAllocBytes(mc->isMixed && d->soundBedType == 1 ? d->bedBitrate : d->totalBitrate,
                                        mc->numCodedBed);
    const int pairs = n * (n - 1) / 2;
    // Bits needed for the largest index, pairs - 1: six channels have 15 pairs, and log2(14)
    // rounded down plus 1 gives 4 bits. The logarithm needs a positive argument, so two channels
    // or fewer get 1 bit directly.
    int bits = pairs - 1 > 0 ? static_cast<int>(std::floor(std::log(static_cast<double>(pairs - 1)) / std::log(2.0))) + 1 : 1;
    mc->pairIndexBits = static_cast<int16_t>(bits < 1 ? 1 : bits);
    for (int i = 0; i < AVS3_MAX_CHANNELS; ++i) mc->ildIndex[i] = AVS3_MC_ILD_NONE;
    // Builds the pair order. For six bed channels with an LFE the slots hold cores 0, 1, 2, 4, 5,
    // 3, with any objects after them.
    int slot = 0;
    for (int c = 0; c < mc->numBedChannels; ++c)
        if (!IsLfe(mc, c)) mc->spectra[slot++] = d->cores[c] ? d->cores[c]->spectrum : nullptr;
    if (mc->hasLfe) mc->spectra[slot++] = d->cores[kLfeCore] ? d->cores[kLfeCore]->spectrum : nullptr;
    for (int c = mc->numBedChannels; c < n; ++c) mc->spectra[slot++] = d->cores[c] ? d->cores[c]->spectrum : nullptr;
    for (int i = 0; i < n; ++i)
        if (!mc->spectra[i]) return -1;
    return 0;
}

int16_t DecodeMcSideBits(Avs3McData* mc, Avs3Bitstream* bs, int16_t* ratioCodes) {
    bool ok = true;
    // The first read that would pass the buffer's end clears ok. From then on each read returns 0
    // without moving bitPos, so the parse runs on harmlessly and the last line reports the
    // failure.
    auto get = [&](int bits) -> int16_t {
        if (!ok || bs->bitPos + static_cast<uint32_t>(bits) > kBufferBits) {
            ok = false;
            return 0;
        }
        return static_cast<int16_t>(GetNextIndice(bs->data, &bs->bitPos, static_cast<int16_t>(bits)));
    };
    const int n = CodedChannels(mc);
    mc->hasSilentChannels = get(1);
    for (int i = 0; i < AVS3_MAX_CHANNELS; ++i) mc->silentFlags[i] = 0;
    // The LFE has no silence bit in the stream; reading one for it would shift each later field.
    if (mc->hasSilentChannels)
        for (int i = 0; i < n; ++i) mc->silentFlags[i] = IsLfe(mc, i) ? 0 : get(1);
    mc->numPairs = get(4);
    for (int i = 0; i < AVS3_MAX_CHANNELS; ++i) mc->ildIndex[i] = AVS3_MC_ILD_NONE;
    // Four bits can say up to 15, but pairs has only 8 rows.
    if (mc->numPairs > AVS3_MC_MAX_PAIRS) return -1;
    for (int p = 0; p < mc->numPairs; ++p) {
        const int16_t index = get(mc->pairIndexBits);
        // The index field can hold values that name no pair: with six channels, 4 bits reach 15
        // while the last pair is 14.
        if (index >= n * (n - 1) / 2) return -1;
        Index2PairMapping(mc->pairs[p], index, static_cast<int16_t>(n));
        for (int k = 0; k < 2; ++k) {
            const int16_t code = get(5);
            if (code > AVS3_MC_ILD_NONE) return -1;
            // A channel may occur in several pairs; the code read last is the one kept.
            mc->ildIndex[mc->pairs[p][k]] = code;
        }
    }
    // Codes are packed without gaps, so position r is a count of coded channels and not a core
    // number. McBitsAllocationHasSiL relies on the same packing.
    int r = 0;
    for (int j = 0; j < n; ++j)
        if (!IsLfe(mc, j) && mc->silentFlags[j] != 1) ratioCodes[r++] = get(6);
    return ok ? 0 : -1;
}

// Gives each channel 8 bytes plus ratio/64 of what is left, then corrects the total. For 4096
// bits, no LFE and ratios 32 and 31, the first pass gives 256 and 248, 8 short of 512; the
// correction makes them 260 and 251, and the last byte goes to the larger, giving 261.
void McBitsAllocation(int32_t bits, const int16_t* ratio, int16_t count, int16_t* out, int16_t hasLfe,
                      int16_t lfeBytes) {
    int32_t budget = bits / 8;
    int n = count;
    if (hasLfe) {
        --n;
        budget -= lfeBytes;
    }
    if (n < 0) n = 0;
    const int32_t extra = budget - 8 * n;
    int32_t alloc[AVS3_MAX_CHANNELS + 1];
    int m = 0;
    int32_t total = 0;
    for (int j = 0; j < n; ++j) {
        alloc[j] = 8 + extra * ratio[j] / 64;
        if (alloc[j] > alloc[m]) m = j;
        total += alloc[j];
    }
    if (n > 0 && total != budget) {
        const int32_t diff = total - budget;
        total = 0;
        for (int j = 0; j < n; ++j) {
            const int32_t v = alloc[j] - diff * ratio[j] / 64;
            alloc[j] = v < 8 ? 8 : v;
            total += alloc[j];
        }
        alloc[m] += budget - total;
    }
    bool capped[AVS3_MAX_CHANNELS + 1] = {};
    int32_t sum = 0;
    for (int j = 0; j < n; ++j) sum += ratio[j];
    // One channel is capped per round, and the scan restarts because the excess handed out may
    // push another channel over the limit. No channel is capped twice, so n rounds suffice.
    for (int round = 0; round < n; ++round) {
        int k = -1;
        for (int j = 0; j < n; ++j)
            if (!capped[j] && alloc[j] > AVS3_MC_MAX_CHANNEL_BYTES) {
                k = j;
                break;
            }
        if (k < 0) break;
        const int32_t excess = alloc[k] - AVS3_MC_MAX_CHANNEL_BYTES;
        alloc[k] = AVS3_MC_MAX_CHANNEL_BYTES;
        capped[k] = true;
        // From here sum covers only the uncapped channels, whose ratios divide the excess; it can
        // reach 0, hence the test before dividing.
        sum -= ratio[k];
        int32_t given = 0;
        for (int j = 0; j < n; ++j) {
            if (capped[j]) continue;
            const int32_t more = sum != 0 ? excess * ratio[j] / sum : 0;
            alloc[j] += more;
            given += more;
        }
        alloc[m] += excess - given;
    }
    if (hasLfe) {
        // The LFE's share goes in at place 3 (behind fewer channels it is
        // never read back).
        for (int j = n; j > kLfeCore; --j) alloc[j] = alloc[j - 1];
        // With fewer than three other channels the added last entry of out would otherwise be
        // copied from uninitialised memory.
        for (int j = n; j < kLfeCore; ++j) alloc[j] = 0;
        if (n >= kLfeCore) alloc[kLfeCore] = lfeBytes;
        ++n;
    }
    for (int j = 0; j < n; ++j) out[j] = static_cast<int16_t>(alloc[j]);
}

void McBitsAllocationHasSiL(int32_t availableBits, const int16_t* ratioCodes, int16_t n, int16_t* bytes,
                            const int16_t* silentFlags, int16_t hasLfe, int16_t lfeBytes) {
    int active = 0;
    for (int i = 0; i < n; ++i)
        if (silentFlags[i] == 0) ++active;
    int16_t alloc[AVS3_MAX_CHANNELS + 4] = {};
    // Silent channels cost a fixed 64 bits each, taken off first. The active count includes the
    // LFE, whose flag DecodeMcSideBits leaves at 0.
    McBitsAllocation(availableBits - 64 * (n - active), ratioCodes, static_cast<int16_t>(active), alloc, hasLfe,
                     lfeBytes);
    int next = 0;
    for (int i = 0; i < n; ++i) {
        if (hasLfe && i == kLfeCore) {
            bytes[i] = lfeBytes;
        } else if (silentFlags[i] != 0) {
            bytes[i] = 8;
        } else {
            // The compact list has the LFE's share at place 3 whatever channels are silent. If
            // core 1 of six is silent, cores 0, 2, 4 and 5 take places 0, 1, 2 and 4.
            if (hasLfe && next == kLfeCore) ++next;
            bytes[i] = alloc[next++];
        }
    }
}

void Avs3McacDec(Avs3McData* mc) {
    // Pairs are undone in reverse because a later pair may contain the result of an earlier one.
    for (int p = mc->numPairs - 1; p >= 0; --p) {
        float* x = mc->spectra[mc->pairs[p][0]];
        float* y = mc->spectra[mc->pairs[p][1]];
        for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) {
            const float a = x[k], b = y[k];
            x[k] = (a + b) * kInvSqrt2;
            y[k] = (a - b) * kInvSqrt2;
        }
    }
    // Runs after the pairs are undone, and covers only the slots before the LFE, so a level code
    // read for the LFE or an object has no effect.
    for (int i = 0; i < mc->numCodedBed; ++i) {
        const int16_t code = mc->ildIndex[i];
        if (code < 0 || code >= AVS3_MC_ILD_NONE) continue;
        const float f = mcIldCodebook[code];
        float* x = mc->spectra[i];
        for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) x[k] *= f;
    }
}

int16_t Avs3McDec(Avs3Decoder* d, float* out) {
    Avs3McData* mc = d->mcData;
    if (!mc) return -1;
    const int n = CodedChannels(mc);
    if (n <= 0 || n > AVS3_MAX_CHANNELS || n != d->numChannels) return -1;
    Avs3Bitstream* bs = d->bitstream;
    // The stream holds the core side bits of all channels before the group bits of the first, so
    // these two loops cannot be merged.
    for (int i = 0; i < n; ++i)
        if (!d->cores[i] || DecodeCoreSideBits(d->cores[i], bs)) return -1;
    int16_t groups[AVS3_MAX_CHANNELS];
    for (int i = 0; i < n; ++i) {
        if (DecodeGroupBits(d->cores[i], bs)) return -1;
        groups[i] = d->cores[i]->windowGroupCount;
    }
    int16_t ratioCodes[AVS3_MAX_CHANNELS] = {};
    if (DecodeMcSideBits(mc, bs, ratioCodes)) return -1;
    // Needs bitPos just behind the side information; moving this call earlier would change the
    // budget and misplace the channels' data.
    const int32_t available =
        GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(bs->bitPos), groups, static_cast<int16_t>(n), d->nnType);
    int16_t bytes[AVS3_MAX_CHANNELS];
    McBitsAllocationHasSiL(available, ratioCodes, static_cast<int16_t>(n), bytes, mc->silentFlags, mc->hasLfe,
                           mc->lfeBytes);
    for (int i = 0; i < n; ++i)
        if (DecodeQcBits(d->cores[i], d->nnType, bs, bytes[i])) return -1;
    if (Avs3InverseQC(d, static_cast<int16_t>(n))) return -1;
    Avs3McacDec(mc);
    for (int j = 0; j < n; ++j)
        Avs3PostSynthesis(d->cores[j], out + static_cast<size_t>(j) * AVS3_FRAME_LENGTH,
                          static_cast<int16_t>(IsLfe(mc, j) ? 1 : 0));
    return 0;
}

// Objects need no path of their own: InitMcData already counts them and places their spectra
// behind the bed.
int16_t Avs3MixDec(Avs3Decoder* d, float* out) { return Avs3McDec(d, out); }

void CalcChannelEnergies(float* const* spectra, float* out, int16_t n) {
    for (int c = 0; c < n; ++c) {
        float e = 0.0f;
        for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) e += spectra[c][k] * spectra[c][k];
        // The result is the root of the energy, so GetChRatio shares by amplitude rather than by
        // power.
        out[c] = static_cast<float>(std::sqrt(static_cast<double>(e)));
    }
}

void GetChRatio(int16_t n, float* const* spectra, int16_t* codes, int16_t bytes, int16_t flag) {
    float norms[AVS3_MAX_CHANNELS];
    if (n <= 0 || n > AVS3_MAX_CHANNELS) return;
    CalcChannelEnergies(spectra, norms, n);
    float total = 0.0f;
    for (int c = 0; c < n; ++c) total += norms[c];
    for (int c = 0; c < n; ++c) {
        // An all-zero frame is shared equally, which also avoids dividing by zero.
        float r = total > 0.0f ? norms[c] / total : 1.0f / static_cast<float>(n);
        if (flag && bytes > 0 && r * static_cast<float>(bytes) > 5461.0f) r = 5461.0f / static_cast<float>(bytes);
        // Rounds to 64ths: norms 3 and 1 give codes 48 and 16. The clamp keeps the code within the
        // 6 bits DecodeMcSideBits reads, so a lone channel with ratio 1 gets 63, and a silent one
        // still gets 1.
        int code = static_cast<int>(64.0f * r + 0.5f);
        codes[c] = static_cast<int16_t>(code < 1 ? 1 : (code > 63 ? 63 : code));
    }
}

}  // extern "C"
