/* The decoder library's exported interface: six functions with C linkage over an opaque
 * handle. Every input is a plain record (see records.h), every result an int, and decoded
 * pictures leave through the caller's output callback on the calling thread. */
#pragma once

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 only after filling `stride` and `plane` of the record for a buffer at least the
 * cropped picture size; any other value means no buffer (the picture is not delivered). */
typedef int (*kemvvc_output_callback)(vvc_decode_frame* frame);

const char* kemvvc_decode_get_version(void);

/* 0 and a new handle in *handle, or 1 and a null handle. `text` is not read.
 * `threads` outside 0..16 is logged and clamped; a negative count decodes on the calling
 * thread exactly as 0 does (one frame context, `frameContexts` not read). */
int kemvvc_decode_api_init(const vvc_decode_params* params, const char* text,
                           kemvvc_output_callback output, void** handle);

int kemvvc_decode_api_extradata(void* handle, vvc_stream_info* info);
int kemvvc_decode_api_decode(void* handle, vvc_decode_frame* frame);
/* A seek: the pictures in flight are finished and dropped, the picture buffer is emptied, and
 * decoding starts again at the next random-access point as at the stream's start (parameter
 * sets are kept). 0, or 1 for a null handle. */
int kemvvc_decode_api_flush(void* handle);

/* 0, or 1 for a null handle or when decoded picture hashes did not match. */
int kemvvc_decode_api_close(void* handle);

#ifdef __cplusplus
}
#endif
