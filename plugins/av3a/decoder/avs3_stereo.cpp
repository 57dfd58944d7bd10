/*
 * Decodes whole frames: Avs3Decode picks the path for the coding mode, and the mono and stereo
 * paths here parse side information, share out the remaining bytes, rebuild the spectra, undo the
 * stereo coding and synthesise. Stereo comes in two forms, mid/side with a level code, or a single
 * downmix that is rotated band by band into two channels. Planar float output, one frame length
 * per channel, is converted to PCM at the end. Encoder counterparts of both stereo forms sit
 * beside the decoders and have to stay their exact inverses in scaling and angle convention.
 */
#include "avs3_stereo.h"

#include <cmath>
#include <cstring>

#include "avs3_frame.h"
#include "avs3_hoa.h"
#include "avs3_multichannel.h"
#include "avs3_metadata.h"
#include "avs3_side_info.h"
#include "avs3_synthesis.h"
#include "avs3_internal.h"

extern "C" {

#include "avs3_mcr_tables.inc"

const int16_t mcr_sfb_table_fb[MCR_BANDS + 1] = {0,  4,  8,  12, 16,  22,  28,  34,  40, 48,
                                                 56, 64, 76, 88, 100, 116, 132, 154, 176};
// Band widths, equal to the differences of neighbouring edges above; change both tables together.
const int16_t mcr_sfb_len_fb[MCR_BANDS] = {4, 4, 4, 4, 6, 6, 6, 6, 8, 8, 8, 12, 12, 12, 16, 16, 22, 22};

}  // extern "C"

namespace {

using avs3_internal::kInvSqrt2;
using avs3_internal::kBufferBits;

// Whole bytes left for the coded strings, counted from the current bit position. Call it after the
// side information has been read and before DecodeQcBits moves the position on. Rounding is
// downwards, so 1001 bits give 125 bytes, and the result is clamped to the int16_t range.
int16_t AvailableBytes(const Avs3Decoder* d, const int16_t* groupCounts, int16_t channels) {
    const int32_t bits = GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(d->bitstream->bitPos), groupCounts,
                                          channels, d->nnType);
    const int32_t bytes = static_cast<int32_t>(std::floor(static_cast<float>(bits) * 0.125f));
    return static_cast<int16_t>(bytes < -32768 ? -32768 : (bytes > 32767 ? 32767 : bytes));
}

}  // namespace

extern "C" {

void InitMcrConfig(McrConfig* c) {
    // Set 0 serves the other transform types and set 1 eight short windows, which use the smaller
    // codebook. Index width and codebook size have to agree: 9 bits address 512 vectors, 8 bits
    // address 256.
    for (int r = 0; r < 2; ++r) {
        c->numBands[r] = MCR_BANDS;
        c->numVectors[r] = MCR_VECTORS;
        c->vectorDim[r] = 3;
    }
    c->indexBits[0] = 9;
    c->indexBits[1] = 8;
    c->codebookSize[0] = 512;
    c->codebookSize[1] = 256;
    c->codebook[0] = mcr_codebook_9bit;
    c->codebook[1] = mcr_codebook_8bit;
}

void InitMcrData(McrData* d) { std::memset(d, 0, sizeof(*d)); }

void StereoBitsAllocation(int32_t availableBits, int16_t bitsRatioCode, int16_t* bytes) {
    const int32_t total = static_cast<int32_t>(std::floor(static_cast<float>(availableBits) * 0.125f));
    // The first channel gets bitsRatioCode eighths of the bytes, with the eighth rounded down, and
    // the second gets the rest, so no byte is lost. For 1000 bits and code 4, total is 125, an
    // eighth is 15, and the shares are 60 and 65.
    const int32_t first = static_cast<int32_t>(std::floor(static_cast<float>(total) * 0.125f)) * bitsRatioCode;
    bytes[0] = static_cast<int16_t>(first);
    bytes[1] = static_cast<int16_t>(total - first);
}

// Inverse of StereoMsProcess, in place. The sum and difference come first and the level correction
// after them, because the encoder scaled the channels before it formed mid and side.
void StereoInvMsProcess(float* first, float* second, int16_t n, int16_t msCode) {
    for (int k = 0; k < n; ++k) {
        const float x = first[k], y = second[k];
        first[k] = (x + y) * kInvSqrt2;
        second[k] = (x - y) * kInvSqrt2;
    }
    // Code 0 means no level correction; returning here also avoids the division by zero below.
    if (msCode <= 0) return;
    // Code 4 gives f = 3 and the second channel is multiplied by 3; code 12 gives f = 1/3 and the
    // first is multiplied by 3; code 8 gives 1 and changes nothing. For codes 1 to 15 f stays
    // between 1/15 and 15.
    const float f = 16.0f / static_cast<float>(msCode) - 1.0f;
    if (f > 1.0f) {
        for (int k = 0; k < n; ++k) second[k] *= f;
    } else if (f < 1.0f) {
        const float inv = 1.0f / f;
        for (int k = 0; k < n; ++k) first[k] *= inv;
    }
}

// Expects the downmix in first and overwrites second. Both channels start as the downmix D, and
// each band is rotated by its angle a into D (cos a - sin a) and D (cos a + sin a). Angle 0 leaves
// two equal channels, and pi/4 puts all of the signal into second. Even and odd lines have
// separate angles.
void McrDecode(McrData* data, const McrConfig* config, float* first, float* second, int16_t isShort) {
    const int r = isShort ? 1 : 0;
    const int half = AVS3_FRAME_LENGTH / 2;
    float e1[AVS3_FRAME_LENGTH / 2], o1[AVS3_FRAME_LENGTH / 2], e2[AVS3_FRAME_LENGTH / 2], o2[AVS3_FRAME_LENGTH / 2];
    // Whatever second held is discarded; lines above the last band keep this copy and so are
    // identical in both channels.
    std::memcpy(second, first, sizeof(float) * AVS3_FRAME_LENGTH);
    for (int k = 0; k < half; ++k) {
        e1[k] = first[2 * k];
        o1[k] = first[2 * k + 1];
        e2[k] = second[2 * k];
        o2[k] = second[2 * k + 1];
    }
    // Each codebook vector holds the angles of three neighbouring bands: vector 2 fills bands 6, 7
    // and 8. This has to finish before the rotation loop reads data->angles.
    for (int i = 0; i < config->numVectors[r]; ++i)
        for (int j = 0; j < config->vectorDim[r]; ++j) {
            int idx0 = data->angleIndex[0][i], idx1 = data->angleIndex[1][i];
            // An index outside the codebook falls back to entry 0 instead of reading past the
            // table.
            if (idx0 < 0 || idx0 >= config->codebookSize[r]) idx0 = 0;
            if (idx1 < 0 || idx1 >= config->codebookSize[r]) idx1 = 0;
            data->angles[0][i * 3 + j] = config->codebook[r][idx0][j];
            data->angles[1][i * 3 + j] = config->codebook[r][idx1][j];
        }
    for (int b = 0; b < config->numBands[r]; ++b) {
        // The angle is negated so that the rotation formulas below give the minus sign to first
        // and the plus sign to second, as McrEncode assumes.
        const float c0 = static_cast<float>(std::cos(-static_cast<double>(data->angles[0][b])));
        const float s0 = static_cast<float>(std::sin(-static_cast<double>(data->angles[0][b])));
        const float c1 = static_cast<float>(std::cos(-static_cast<double>(data->angles[1][b])));
        const float s1 = static_cast<float>(std::sin(-static_cast<double>(data->angles[1][b])));
        for (int k = mcr_sfb_table_fb[b]; k < mcr_sfb_table_fb[b + 1]; ++k) {
            const float a = e1[k], bb = e2[k];
            e1[k] = a * c0 + bb * s0;
            e2[k] = bb * c0 - a * s0;
            const float c = o1[k], d = o2[k];
            o1[k] = c * c1 + d * s1;
            o2[k] = d * c1 - c * s1;
        }
    }
    for (int k = 0; k < half; ++k) {
        first[2 * k] = e1[k];
        first[2 * k + 1] = o1[k];
        second[2 * k] = e2[k];
        second[2 * k + 1] = o2[k];
    }
}

// Finds one angle per band and parity from the channel energies and their cross product, then
// quantises the angles in vectors. It only fills data and leaves both spectra alone; the downmix
// is not formed here.
void McrEncode(McrData* data, const McrConfig* config, const float* first, const float* second, int16_t isShort) {
    const int r = isShort ? 1 : 0;
    const double pi = 3.14159265358979323846;
    // The decoder makes first = D (cos a - sin a) and second = D (cos a + sin a)
    // from the downmix D, so that ((sum b^2 - sum a^2) / 2) / sum ab = tan 2a.
    for (int parity = 0; parity < 2; ++parity)
        for (int b = 0; b < config->numBands[r] && b < MCR_BANDS; ++b) {
            float ea = 0.0f, eb = 0.0f, eab = 0.0f;
            for (int k = mcr_sfb_table_fb[b]; k < mcr_sfb_table_fb[b + 1]; ++k) {
                const float x = first[2 * k + parity], y = second[2 * k + parity];
                ea += x * x;
                eb += y * y;
                eab += x * y;
            }
            double twice = 0.0;
            const double num = 0.5 * (static_cast<double>(eb) - static_cast<double>(ea)), den = eab;
            if (ea + eb < 1e-6f) {
                twice = 0.0;  // silent band: no rotation
            } else if (den != 0.0) {
                // Into (-pi, pi], so that the angle lies in (-pi/2, pi/2].
                twice = std::atan(num / den);
                // atan covers only half of the circle, so a negative cross product needs the shift
                // by pi. For x = 1, y = -1 num is 0 and den is -1, twice becomes pi and the angle
                // pi/2, which the decoder turns into -D and D.
                if (den < 0.0) twice += num >= 0.0 ? pi : -pi;
            } else {
                // With no correlation the sign of the energy difference decides: a band present
                // only in second gives pi/2 here, so an angle of pi/4.
                twice = num > 0.0 ? 0.5 * pi : (num < 0.0 ? -0.5 * pi : 0.0);
            }
            data->angles[parity][b] = static_cast<float>(0.5 * twice);
        }
    const int dim = config->vectorDim[r] < 3 ? config->vectorDim[r] : 3;  // codebook vectors hold 3
    for (int parity = 0; parity < 2; ++parity)
        for (int v = 0; v < config->numVectors[r] && (v + 1) * dim <= MCR_BANDS; ++v) {
            float* angles = &data->angles[parity][v * dim];
            int best = 0;
            float bestError = 0.0f;
            for (int i = 0; i < config->codebookSize[r]; ++i) {
                float e = 0.0f;
                for (int j = 0; j < dim; ++j) {
                    const float diff = config->codebook[r][i][j] - angles[j];
                    e += diff * diff;
                }
                // Full search for the smallest squared error; the strict comparison keeps the
                // lower index on a tie.
                if (i == 0 || e < bestError) best = i, bestError = e;
            }
            data->angleIndex[parity][v] = static_cast<int16_t>(best);
            // The quantised angles replace the exact ones, so data->angles ends up holding what
            // the decoder will look up for the chosen index.
            for (int j = 0; j < dim; ++j) angles[j] = config->codebook[r][best][j];
        }
}

// Reads the stereo parameters of either form. The MCR form needs the transform type of core 0, so
// DecodeCoreSideBits has to run on that core first.
int16_t DecodeStereoSideBits(Avs3Decoder* d, Avs3Bitstream* bs) {
    Avs3StereoData* st = d->stereoData;
    // A read that would pass the buffer end clears ok, and from then on every call returns 0
    // without moving the position.
    auto get = [&](int n, bool& ok) -> int16_t {
        if (!ok || bs->bitPos + static_cast<uint32_t>(n) > kBufferBits) {
            ok = false;
            return 0;
        }
        return static_cast<int16_t>(GetNextIndice(bs->data, &bs->bitPos, static_cast<int16_t>(n)));
    };
    bool ok = true;
    if (!st->isMcr) {
        st->isMs = get(1, ok);
        // Present only with mid/side on; otherwise msCode keeps its previous value, which is why
        // users test isMs first.
        if (st->isMs) st->msCode = get(4, ok);
        st->bitsRatioCode = get(3, ok);
    } else {
        const int r = d->cores[0]->transformType == AVS3_EIGHT_SHORT_WINDOW ? 1 : 0;
        for (int i = 0; i < st->mcrConfig.numVectors[r]; ++i) {
            // The indices alternate, even lines before odd lines for each vector, with 9 bits each
            // for long and 8 for eight short windows.
            st->mcrData.angleIndex[0][i] = get(st->mcrConfig.indexBits[r], ok);
            st->mcrData.angleIndex[1][i] = get(st->mcrConfig.indexBits[r], ok);
        }
    }
    return ok ? 0 : -1;
}

int16_t Avs3MonoDec(Avs3Decoder* d, float* out) {
    Avs3DecoderCore* core = d->cores[0];
    if (DecodeCoreSideBits(core, d->bitstream) || DecodeGroupBits(core, d->bitstream)) return -1;
    const int16_t groups[1] = {core->windowGroupCount};
    if (DecodeQcBits(core, d->nnType, d->bitstream, AvailableBytes(d, groups, 1))) return -1;
    if (Avs3InverseQC(d, 1)) return -1;
    Avs3PostSynthesis(core, out, 0);
    return 0;
}

int16_t Avs3StereoDec(Avs3Decoder* d, float* out) {
    Avs3DecoderCore* c0 = d->cores[0];
    Avs3DecoderCore* c1 = d->cores[1];
    Avs3Bitstream* bs = d->bitstream;
    // The chain of || fixes the bit-stream order: both cores' side bits, both cores' group bits,
    // then the stereo bits. The first failure stops the parsing.
    if (DecodeCoreSideBits(c0, bs) || DecodeCoreSideBits(c1, bs) || DecodeGroupBits(c0, bs) ||
        DecodeGroupBits(c1, bs) || DecodeStereoSideBits(d, bs))
        return -1;
    const int16_t groups[2] = {c0->windowGroupCount, c1->windowGroupCount};
    // Taken once, before either channel's strings are read, because DecodeQcBits moves the
    // position on which it depends.
    const int32_t bits = GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(bs->bitPos), groups, 2, d->nnType);
    int16_t shares[2];
    StereoBitsAllocation(bits, d->stereoData->bitsRatioCode, shares);
    if (DecodeQcBits(c0, d->nnType, bs, shares[0]) || DecodeQcBits(c1, d->nnType, bs, shares[1])) return -1;
    if (Avs3InverseQC(d, 2)) return -1;
    if (d->stereoData->isMs == 1) StereoInvMsProcess(c0->spectrum, c1->spectrum, c0->frameLength, d->stereoData->msCode);
    Avs3PostSynthesis(c0, out, 0);
    Avs3PostSynthesis(c1, out + AVS3_FRAME_LENGTH, 0);
    return 0;
}

// Both cores have their own side bits, but group bits and coded strings exist for core 0 alone.
// Inverse quantisation therefore covers one core, and McrDecode produces the spectrum of core 1
// from it before both are synthesised.
int16_t Avs3StereoMcrDec(Avs3Decoder* d, float* out) {
    Avs3DecoderCore* c0 = d->cores[0];
    Avs3DecoderCore* c1 = d->cores[1];
    Avs3Bitstream* bs = d->bitstream;
    if (DecodeCoreSideBits(c0, bs) || DecodeCoreSideBits(c1, bs) || DecodeGroupBits(c0, bs) ||
        DecodeStereoSideBits(d, bs))
        return -1;
    const int16_t groups[1] = {c0->windowGroupCount};
    if (DecodeQcBits(c0, d->nnType, bs, AvailableBytes(d, groups, 1))) return -1;
    if (Avs3InverseQC(d, 1)) return -1;
    Avs3StereoData* st = d->stereoData;
    McrDecode(&st->mcrData, &st->mcrConfig, c0->spectrum, c1->spectrum,
              static_cast<int16_t>(c0->transformType == AVS3_EIGHT_SHORT_WINDOW));
    Avs3PostSynthesis(c0, out, 0);
    Avs3PostSynthesis(c1, out + AVS3_FRAME_LENGTH, 0);
    return 0;
}

int16_t Avs3Decode(Avs3Decoder* d, int16_t* pcm) {
    // Every read of this frame stays inside its payload.
    const int32_t bits = d->bitsPerFrame;
    // Rounded up so that a partly used last byte still belongs to the payload: 1001 bits make 126
    // bytes.
    const uint32_t bytes = bits <= 0 ? 0u : (static_cast<uint32_t>(bits) + 7u) / 8u;
    // A named object rather than a temporary, so it lives until this function returns and covers
    // every decoding call below.
    const avs3_internal::FramePayload payload(d->bitstream->data,
                                              bytes < AVS3_MAX_PAYLOAD_BYTES ? bytes : AVS3_MAX_PAYLOAD_BYTES);
    float buffer[AVS3_MAX_CHANNELS * AVS3_FRAME_LENGTH];
    Avs3MetadataDec(d);
    // Starts as failure, so a missing core, missing stereo data or an unknown coding mode ends in
    // -1 with pcm unwritten.
    int16_t r = -1;
    switch (d->codingMode) {
    case AVS3_MONO:
        if (d->cores[0]) r = Avs3MonoDec(d, buffer);
        break;
    case AVS3_STEREO:
        if (d->cores[0] && d->cores[1] && d->stereoData)
            r = d->stereoData->isMcr ? Avs3StereoMcrDec(d, buffer) : Avs3StereoDec(d, buffer);
        break;
    case AVS3_MULTICHANNEL:
        r = Avs3McDec(d, buffer);
        break;
    case AVS3_HOA:
        r = Avs3HoaDec(d, buffer);
        break;
    case AVS3_MIXED:
        r = Avs3MixDec(d, buffer);
        break;
    default:
        break;
    }
    if (r != 0) return -1;
    Avs3SynthOutput(buffer, d->frameLength, d->numChannels, pcm);
    return 0;
}

// Share of a in the summed amplitudes, from 0 to 1: energies 9 and 1 give 3 / (3 + 1) = 0.75. Two
// silent channels return -1, which callers have to treat as no ratio; this also avoids 0 / 0.
float CalculateEnergyRatio(const float* a, const float* b, int16_t n) {
    float ea = 0.0f, eb = 0.0f;
    for (int k = 0; k < n; ++k) {
        ea += a[k] * a[k];
        eb += b[k] * b[k];
    }
    if (ea == 0.0f && eb == 0.0f) return -1.0f;
    const float ra = static_cast<float>(std::sqrt(static_cast<double>(ea)));
    const float rb = static_cast<float>(std::sqrt(static_cast<double>(eb)));
    return ra / (ra + rb);
}

void ComputeBitsRatio(const float* a, const float* b, int16_t n, int16_t flag, int16_t* out) {
    const float r = CalculateEnergyRatio(a, b, n);
    if (r < 0.0f) {
        *out = 4;
        return;
    }
    // Rounds the ratio to eighths. With flag 0 the result moves one step towards the even split at
    // 4, so 0.75 gives 6 and then 5. The clamp to 1..7 fits the three-bit field and keeps a
    // nonzero code for both channels.
    int d = static_cast<int>(8.0f * r + 0.5f);
    if (flag == 0) d = d <= 3 ? d + 1 : (d > 4 ? d - 1 : d);
    *out = static_cast<int16_t>(d < 1 ? 1 : (d > 7 ? 7 : d));
}

// Evens out the channel levels, then replaces a by mid and b by side in place. The code is
// returned and also stored through msCode.
int16_t StereoMsProcess(float* a, float* b, int16_t n, int16_t* msCode) {
    const float r = CalculateEnergyRatio(a, b, n);
    // Silence takes 8, the code for equal levels. The clamp to 1..15 fits four bits and avoids
    // code 0, which the decoder reads as no scaling.
    int c = r < 0.0f ? 8 : static_cast<int>(16.0f * r + 0.5f);
    c = c < 1 ? 1 : (c > 15 ? 15 : c);
    *msCode = static_cast<int16_t>(c);
    // The decoder multiplies the second channel by f = 16/c - 1 when f > 1
    // and the first by 1/f when f < 1; scale the louder one down to match.
    const float f = 16.0f / static_cast<float>(c) - 1.0f;
    // For amplitudes 3 and 1 the ratio 0.75 gives code 12 and f = 1/3, so a is scaled down to the
    // level of b.
    if (f > 1.0f) {
        const float inv = 1.0f / f;
        for (int k = 0; k < n; ++k) b[k] *= inv;
    } else if (f < 1.0f) {
        for (int k = 0; k < n; ++k) a[k] *= f;
    }
    for (int k = 0; k < n; ++k) {
        const float x = a[k], y = b[k];
        a[k] = (x + y) * kInvSqrt2;
        b[k] = (x - y) * kInvSqrt2;
    }
    return static_cast<int16_t>(c);
}

}  // extern "C"
