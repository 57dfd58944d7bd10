/*
 * Builds, drives and tears down a decoder behind a C interface, and writes its PCM to WAV files.
 * Creation reads a first frame header, loads the model and allocates the state its coding mode
 * needs. After that each frame takes two calls: the header parse stores the checksum, size and
 * validity flag, and the processing call refuses a payload without them. The WAV functions also
 * have an order: open with zero sizes, append frames, then patch the sizes.
 */
#include "avs3_lib.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "avs3_frame.h"
#include "avs3_hoa.h"
#include "avs3_multichannel.h"
#include "avs3_metadata.h"
#include "avs3_neural.h"
#include "avs3_band_tools.h"
#include "avs3_stereo.h"
#include "avs3_tns.h"

namespace {

// Returns -1 so that a caller can report and leave in one statement; it frees nothing, which stays
// with the caller.
int16_t Fail(const char* message) {
    fputs(message, stderr);
    return -1;
}

// Rounds up to whole bytes, so a partly filled last byte counts: 1001 bits give 125.125 and so 126
// bytes.
int16_t BytesOf(int32_t bits) { return static_cast<int16_t>(std::ceil(static_cast<float>(bits) * 0.125f)); }

// Shifts the bytes out lowest first, so the file does not depend on the host's byte order: 0x1234
// in 2 bytes is written as 34 12.
bool PutLe(FILE* f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        if (fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f) == EOF) return false;
    return true;
}

// The sizes a WAV header carries are 32-bit: a file of more bytes cannot be
// described by one.
constexpr long long kMaxWavBytes = 0xFFFFFFFFll;

}  // namespace

extern "C" {

// Clears the core before filling it, so it must not already own a coreConfig. On failure the core
// stays with the caller, whose Avs3DecoderDestroy releases it.
int16_t InitCoreDecoder(Avs3DecoderCore* core, int16_t frameLength, int16_t modeArgument, int64_t totalBitrate,
                        int16_t divisor) {
    std::memset(core, 0, sizeof(*core));
    core->frameLength = frameLength;
    // The limit applies to each divisor's share and includes 32000 itself: 64000 over 2 channels
    // is low rate, 96000 over 2 is not.
    core->isLowRate = static_cast<float>(totalBitrate) / static_cast<float>(divisor) <= 32000.0f ? 1 : 0;
    TnsParaInit(&core->tnsData);
    core->bwePresent = GetBwePresent(modeArgument, static_cast<int32_t>(totalBitrate), divisor);
    if (core->bwePresent == 1) {
        // A rate without a configuration runs without bandwidth extension.
        if (BweGetConfig(&core->bweConfig, modeArgument, static_cast<int32_t>(totalBitrate), divisor) != 0)
            core->bwePresent = 0;
        InitBweDecData(&core->bweDecData);
    }
    InitNeuralQcData(&core->neuralQcData);
    core->coreConfig = static_cast<Avs3CoreConfig*>(calloc(1, sizeof(Avs3CoreConfig)));
    if (!core->coreConfig) return Fail("Can not allocate memory for AVS3 decoder Core configure structure.\n");
    InitCoreConfig(core->coreConfig, frameLength);
    return 0;
}

// Any failure returns at once and leaves d partly built and the model file possibly open;
// Avs3DecoderLibCreate closes the file and destroys d.
int16_t Avs3InitDecoder(Avs3Decoder* d, FILE** modelFile, const char* modelPath) {
    d->bitsPerFrame = Avs3BitsPerFrame(d);
    d->useHyperCodec = 1;
    *modelFile = modelPath ? fopen(modelPath, "rb") : nullptr;
    if (!*modelFile) return Fail("Can not open model file.\n");
    if (InitNeuralCodec(*modelFile, &d->neuralCodec, &d->neuralHyperCodec, static_cast<int16_t>(d->useHyperCodec)))
        return Fail("Invalid model file.\n");
    d->bitstream = static_cast<Avs3Bitstream*>(calloc(1, sizeof(Avs3Bitstream)));
    if (!d->bitstream) return Fail("Can not allocate memory for AVS3 bitstream data structure.\n");
    for (auto& core : d->cores) core = nullptr;
    switch (d->codingMode) {
    case AVS3_MONO:
    case AVS3_STEREO: {
        const int channels = d->codingMode == AVS3_MONO ? 1 : 2;
        for (int c = 0; c < channels; ++c) {
            d->cores[c] = static_cast<Avs3DecoderCore*>(calloc(1, sizeof(Avs3DecoderCore)));
            if (!d->cores[c]) return Fail("Can not allocate memory for AVS3 decoder core data structure.\n");
            if (InitCoreDecoder(d->cores[c], d->frameLength, static_cast<int16_t>(d->codingMode), d->totalBitrate,
                                static_cast<int16_t>(channels)))
                return -1;
        }
        if (d->codingMode == AVS3_STEREO) {
            d->stereoData = static_cast<Avs3StereoData*>(calloc(1, sizeof(Avs3StereoData)));
            if (!d->stereoData) return Fail("Can not allocate memory for AVS3 Stereo decoder data structure.\n");
            // This limit is on the total rate, not a channel's share as in InitCoreDecoder: stereo
            // at 48000 has low-rate cores (24000 each) but isMcr 0.
            d->stereoData->isMcr = d->totalBitrate < 32001 ? 1 : 0;
            if (d->stereoData->isMcr) {
                InitMcrConfig(&d->stereoData->mcrConfig);
                InitMcrData(&d->stereoData->mcrData);
            }
        }
        break;
    }
    case AVS3_MULTICHANNEL:
    case AVS3_MIXED: {
        const int channels = d->numChannels;
        // Checked before the loop, because the count indexes d->cores.
        if (channels <= 0 || channels > AVS3_MAX_CHANNELS) return Fail("Unsupported AVS3 coding mode.\n");
        for (int c = 0; c < channels; ++c) {
            d->cores[c] = static_cast<Avs3DecoderCore*>(calloc(1, sizeof(Avs3DecoderCore)));
            if (!d->cores[c]) return Fail("Can not allocate memory for AVS3 decoder core data structure.\n");
            // An LFE channel is left out of the divisor, so six channels with one share the rate
            // by five.
            if (InitCoreDecoder(d->cores[c], d->frameLength, static_cast<int16_t>(d->codingMode), d->totalBitrate,
                                static_cast<int16_t>(channels - (d->hasLfe ? 1 : 0))))
                return -1;
        }
        d->mcData = static_cast<Avs3McData*>(calloc(1, sizeof(Avs3McData)));
        if (!d->mcData) return Fail("Can not allocate memory for AVS3 Mc decoder data structure.\n");
        if (InitMcData(d->mcData, d)) return Fail("Unsupported AVS3 coding mode.\n");
        break;
    }
    case AVS3_HOA: {
        auto* config = static_cast<Avs3HoaConfig*>(calloc(1, sizeof(Avs3HoaConfig)));
        d->hoaData = static_cast<Avs3HoaData*>(calloc(1, sizeof(Avs3HoaData)));
        // Up to here only the local pointer holds config, so it is freed by hand; hoaData already
        // hangs on d and goes with it.
        if (!config || !d->hoaData) {
            free(config);
            return Fail("Can not allocate memory for AVS3 HOA decoder data structure.\n");
        }
        InitHoaData(d->hoaData, config);
        // A bitrate outside the order's table has already been reported.
        if (Avs3HoaInitConfig(config, d->numChannels, d->frameLength, 0, d->totalBitrate)) return -1;
        for (int c = 0; c < d->numChannels; ++c) {
            d->cores[c] = static_cast<Avs3DecoderCore*>(calloc(1, sizeof(Avs3DecoderCore)));
            if (!d->cores[c]) return Fail("Can not allocate memory for AVS3 decoder core data structure.\n");
            // The bandwidth extension mode and the divisor come from config, so Avs3HoaInitConfig
            // has to run before the cores are set up.
            if (InitCoreDecoder(d->cores[c], d->frameLength, config->bweMode, d->totalBitrate,
                                config->numCodedChannels))
                return -1;
        }
        // Replaces the bwePresent that InitCoreDecoder chose with the group's own setting. Group g
        // covers channels groupStart[g] up to, but not including, groupStart[g + 1].
        for (int g = 0; g < config->numGroups; ++g)
            for (int c = config->groupStart[g]; c < config->groupStart[g + 1]; ++c)
                // A group with extension but no configuration for this rate runs without.
                d->cores[c]->bwePresent =
                    static_cast<int16_t>(config->groupBwe[g] == 1 && d->cores[c]->bweConfig.startLine > 0 ? 1 : 0);
        break;
    }
    default:
        return Fail("Unsupported AVS3 coding mode.\n");
    }
    // The cores share one generator inside d. Their pointers stay valid when
    // Avs3DecoderLibParseHeader assigns a whole decoder over *d, since d's address does not
    // change.
    Avs3RandomInit(&d->random);
    for (Avs3DecoderCore* core : d->cores)
        if (core) core->random = &d->random;
    // Cleared, so that fields no frame has carried yet read as zero.
    d->metadata = static_cast<Avs3MetaDataStructure*>(calloc(1, sizeof(Avs3MetaDataStructure)));
    if (!d->metadata) return Fail("Can not allocate memory for AVS3 metadata structure.\n");
    return 0;
}

// Also takes a decoder whose setup stopped halfway: it came from calloc, so members not reached
// are null and free ignores them. Nested blocks go before the struct that points to them.
void Avs3DecoderDestroy(Avs3Decoder* d) {
    if (!d) return;
    for (auto& core : d->cores) {
        if (!core) continue;
        free(core->coreConfig);
        free(core);
        core = nullptr;
    }
    free(d->stereoData);
    if (d->hoaData) free(d->hoaData->config);
    free(d->hoaData);
    free(d->mcData);
    free(d->metadata);
    DestroyNeuralCodec(&d->neuralCodec, &d->neuralHyperCodec);
    free(d->bitstream);
    free(d);
}

// *out stays null unless everything succeeded, so a failed call leaves the caller nothing to
// close.
int16_t Avs3DecoderLibCreate(Avs3DecoderLibHandle** out, const uint8_t* header, const char* modelPath) {
    *out = nullptr;
    auto* h = static_cast<Avs3DecoderLibHandle*>(calloc(1, sizeof(Avs3DecoderLibHandle)));
    auto* d = static_cast<Avs3Decoder*>(calloc(1, sizeof(Avs3Decoder)));
    if (!h || !d) {
        free(h);
        free(d);
        return Fail("Can not allocate memory for AVS3 decoder.\n");
    }
    h->decoder = d;
    // Parses straight into d and takes no checksum. headerValid therefore stays 0, and even the
    // first frame's header must go through Avs3DecoderLibParseHeader before its payload is
    // accepted.
    if (!Avs3ParseBsFrameHeader(d, header, 1, nullptr)) {
        Avs3DecoderDestroy(d);
        free(h);
        return Fail("Invalid AVS3 frame header.\n");
    }
    FILE* model = nullptr;
    const int16_t r = Avs3InitDecoder(d, &model, modelPath);
    // Closed before the result is looked at, so both outcomes release it.
    if (model) fclose(model);
    if (r != 0) {
        Avs3DecoderDestroy(d);
        free(h);
        return -1;
    }
    *out = h;
    return 0;
}

// Parses into a copy, so a rejected header leaves the decoder as it was. Shift and size are
// written in either case; after a rejection they describe the last accepted state.
int16_t Avs3DecoderLibParseHeader(Avs3DecoderLibHandle* h, const uint8_t* header, int16_t* shift,
                                  int16_t* bytesPerFrame) {
    Avs3Decoder* d = h->decoder;
    Avs3Decoder next = *d;
    uint16_t crc = 0;
    // Cores, stereo, multichannel and HOA state were allocated for one layout, so a header that
    // changes the layout is refused and needs a new handle.
    const bool accepted = Avs3ParseBsFrameHeader(&next, header, 0, &crc) == 1 && next.codingMode == d->codingMode &&
                          next.numChannels == d->numChannels && next.isMixedContent == d->isMixedContent &&
                          next.soundBedType == d->soundBedType;
    if (accepted) {
        *d = next;
        h->crc = crc;
        h->bytes_per_frame = BytesOf(d->bitsPerFrame);
    }
    // A rejection also clears the flag, so a payload following a bad header is not decoded with
    // the previous header's size and checksum.
    h->headerValid = accepted ? 1 : 0;
    *shift = static_cast<int16_t>(!d->isMixedContent ? 2 : (d->soundBedType == 0 ? 1 : 0));
    *bytesPerFrame = h->bytes_per_frame;
    return accepted ? 0 : -1;
}

// The payload must hold bytes_per_frame bytes and metadataOut a whole Avs3MetaDataStructure. The
// metadata is copied out only after a successful decode.
int16_t Avs3DecoderLibProcess(Avs3DecoderLibHandle* h, const uint8_t* payload, int16_t* pcm, uint8_t* metadataOut) {
    Avs3Decoder* d = h->decoder;
    // The upper limit keeps the copy below within the bit-stream buffer.
    if (!h->headerValid || h->bytes_per_frame <= 0 || h->bytes_per_frame > AVS3_MAX_PAYLOAD_BYTES) return -1;
    if (Crc16(payload, h->bytes_per_frame) != h->crc) return -1;
    ResetBitstream(d->bitstream);
    MvByte2Byte(payload, d->bitstream->data, h->bytes_per_frame);
    const int16_t r = Avs3Decode(d, pcm);
    if (r == 0) std::memcpy(metadataOut, d->metadata, sizeof(Avs3MetaDataStructure));
    // Done after failures too, so the next frame does not start from this one's position.
    ResetBitstream(d->bitstream);
    return r == 0 ? 0 : -1;
}

int16_t Avs3DecoderLibGetConfig(const Avs3DecoderLibHandle* h, Avs3DecoderLibConfig* config) {
    config->sampleRate = static_cast<int32_t>(h->decoder->sampleRate);
    config->numChsOutput = h->decoder->numChannels;
    return 0;
}

// Nulls the caller's pointer, which makes a second close do nothing.
int16_t Avs3DecoderLibClose(Avs3DecoderLibHandle** h) {
    if (*h) {
        Avs3DecoderDestroy((*h)->decoder);
        free(*h);
        *h = nullptr;
    }
    return 0;
}

// Writes the 44-byte header for 16-bit PCM with both size fields 0; SynthWavHeader fills them in
// later. Two channels at 48000 give a byte rate of 48000 * 2 * 2 = 192000.
FILE* WriteWavHeader(const char* path, int16_t channels, int32_t sampleRate) {
    FILE* f = fopen(path, "wb+");
    if (!f) {
        fputs("Open wave file error!\n", stderr);
        return nullptr;
    }
    const bool ok = fwrite("RIFF", 1, 4, f) == 4 && PutLe(f, 0, 4) && fwrite("WAVEfmt ", 1, 8, f) == 8 &&
                    PutLe(f, 16, 4) && PutLe(f, 1, 2) && PutLe(f, static_cast<uint32_t>(channels), 2) &&
                    PutLe(f, static_cast<uint32_t>(sampleRate), 4) &&
                    PutLe(f, static_cast<uint32_t>(sampleRate * channels * 2), 4) &&
                    PutLe(f, static_cast<uint32_t>(channels * 2), 2) && PutLe(f, 16, 2) &&
                    fwrite("data", 1, 4, f) == 4 && PutLe(f, 0, 4) && fflush(f) == 0;
    if (!ok) {
        // Nothing of a header that did not reach the file is handed out.
        fputs("Write wave file error!\n", stderr);
        fclose(f);
        return nullptr;
    }
    return f;
}

// Writes channels * frameLength samples. The cast to uint16_t keeps the two's complement bits, so
// -2 is stored as FE FF.
int16_t WriteSynthData(const int16_t* pcm, FILE* file, int16_t channels, int16_t frameLength) {
    if (!file) {
        fputs("Output file open error!\n", stderr);
        return -1;
    }
    const int n = channels * frameLength;
    for (int i = 0; i < n; ++i)
        if (!PutLe(file, static_cast<uint16_t>(pcm[i]), 2)) return Fail("Write wave file error!\n");
    // Flushed here, so that a full disk is reported with the frame that did
    // not fit rather than never.
    if (fflush(file) != 0) return Fail("Write wave file error!\n");
    return 0;
}

// The file position must be at the end of the data, as that is taken for the length. With 4096
// data bytes the end is 4140, so 4132 goes to offset 4 and 4096 to offset 40. The position then
// returns to the end, where more frames can follow.
int16_t SynthWavHeader(FILE* file) {
    if (!file) {
        fputs("Output file open error!\n", stderr);
        return -1;
    }
    const long end = ftell(file);
    // Catches ftell's -1 as well as a file shorter than its header.
    if (end < 44) return Fail("Wave file position error!\n");
    if (static_cast<long long>(end) - 8 > kMaxWavBytes) return Fail("Wave file too large for its header!\n");
    const bool ok = fseek(file, 4, SEEK_SET) == 0 && PutLe(file, static_cast<uint32_t>(end - 8), 4) &&
                    fseek(file, 40, SEEK_SET) == 0 && PutLe(file, static_cast<uint32_t>(end - 44), 4) &&
                    fseek(file, end, SEEK_SET) == 0 && fflush(file) == 0;
    return ok ? 0 : Fail("Write wave file error!\n");
}

FILE* Avs3DecoderLibOpenWavFile(const Avs3DecoderLibHandle* h, const char* path) {
    return WriteWavHeader(path, h->decoder->numChannels, static_cast<int32_t>(h->decoder->sampleRate));
}

int16_t Avs3DecoderLibWriteWavData(const Avs3DecoderLibHandle* h, const int16_t* pcm, FILE* file) {
    return WriteSynthData(pcm, file, h->decoder->numChannels, h->decoder->frameLength);
}

int16_t Avs3DecoderLibUpdateWavHeader(FILE* file) { return SynthWavHeader(file); }

// The test matters because a negative n would become a huge size_t; memmove allows the two ranges
// to overlap.
void MvByte2Byte(const uint8_t* src, uint8_t* dst, int16_t n) {
    if (n > 0) std::memmove(dst, src, static_cast<size_t>(n));
}

// Changes the text in place, so it must be writable and null-terminated; characters outside a to z
// are kept.
void toUpper(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

}  // extern "C"
