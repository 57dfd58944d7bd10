// The FFmpeg adapter over the decoder library: private data, callbacks and the
// byte-stream conversions, visible to the plug-in's registration and its tests.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <orvia_host/tornelffmpeg.h>

#include "records.h"

// The decoder's private data; FFmpeg zero-fills it and sets the class pointer.
struct VvcPluginContext {
    const AVClass* av_class;
    vvc_decode_frame frame;  // reused for every call into the library
    void* handle;            // null when no decoder exists
    int32_t frame_threads;
    int32_t extra_frames;
    int32_t out_bitdepth;
    int32_t lengthPrefixed;  // packets carry NAL unit lengths (vvcC extradata)
    const uint8_t* lastExtradata;
    // Bytes of each NAL unit length in length-prefixed packets (from the vvcC
    // record: 1, 2 or 4).
    int32_t lengthSize;
    // Where length-prefixed packets are rewritten with start codes: the
    // packet itself belongs to the caller and may be shared.
    uint8_t* annexb;
    int32_t annexbCapacity;
};

// The decoder record registered with the host's FFmpeg build.
const FFExternalDecoder* vvc_plugin_decoder_record();

// vvcC record to Annex B: *out (av_malloc'ed, 64 zero bytes of padding after
// *outSize) and its size; 1 when the record holds no parameter sets (nothing
// allocated, the raw record is to be passed on); a negative AVERROR on failure
// (logged with `logctx`). *lengthSize receives the record's NAL unit length size.
int vvc_extradata_to_annexb(void* logctx, const uint8_t* in, int size, uint8_t** out,
                            int* outSize, int* lengthSize);

// Length-prefixed NAL units (each length `lengthSize` bytes, big-endian) to
// start codes, written into `out` (room for 4 bytes per unit more than `size`
// when lengths are shorter than 4; `size` bytes otherwise). Returns the output
// size, or AVERROR_INVALIDDATA (logged) for a bad length.
int vvc_framedata_toannexb(const uint8_t* in, int size, int lengthSize, uint8_t* out);

// The pixel format of a bit depth (8, 9 or 10) and chroma_format_idc (0..3);
// AV_PIX_FMT_NONE for other depths; `current` for a chroma format above 3.
// The FFmpeg code for a status of the decoder library's decode call:
// syntax and decode failures AVERROR_INVALIDDATA, an unimplemented feature
// AVERROR_PATCHWELCOME, a missing handle or record AVERROR(EINVAL); FFmpeg
// codes of the output road pass unchanged. FFmpeg names each of them, where
// AVERROR_UNKNOWN said only "Unknown error occurred".
int vvc_plugin_error_code(int status);

// One line for the log that says why a decode call failed, from the first
// failure line the library logged during it ("[kemvvc] function is F, line
// is L, status is S"), or from the call's status alone (null line).
void vvc_plugin_failure_reason(const char* traceLine, int status, char* out, size_t size);

AVPixelFormat vvc_plugin_pixel_format(int bitDepth, int chromaFormat, AVPixelFormat current);

// The sample aspect ratio of a VUI aspect_ratio_idc (ITU-T H.273 Table 1,
// 255 taking the explicit width and height); 0:1 and false for unknown values.
bool vvc_plugin_sample_aspect_ratio(int idc, int sarWidth, int sarHeight, AVRational* sar);
