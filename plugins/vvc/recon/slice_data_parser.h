// Parsing of one slice segment's data: the CTU loop over the slice's CABAC
// substreams (tiles, wavefront rows), the end-of-slice and end-of-substream
// checks, and the publication of each parsed CTU.
#pragma once

#include <cstdint>

#include "aps_payload.h"
#include "decoder_ctx.h"

namespace vvc {
class VvcSlice;
}

// Points the thread's parse context at the slice: its SPS, PPS and picture
// header (from the slice record), its ALF APS records by id (8 entries, may
// be null) and the parse state of its picture. For the first slice of a
// picture the picture-wide maps are reset. 0, or -3 for a missing record.
int setupParserThread(VVCD_DECODER_Ctx* ctx, const vvc::VvcSlice& slice, VVCD_ParseState* ps,
                      const VVCD_ApsRecord* const* alfApsById, bool firstSliceOfPicture);

// Parses the slice data (size bytes of RBSP at data, starting at the first
// byte of slice_data()) into the CTU records of the picture. Every parsed CTU
// has its ctuParsePending byte cleared (release). 0, or: -3 null argument;
// -5 a substream's data ran out; -19 a terminating bin of 0 where the slice,
// a tile or a wavefront row must end; -26 entry points that do not fit the
// slice data or the slice's CTUs, or a value out of range in the CTU syntax.
// ctx->report tells how far the parse went.
int decparser_parse_slice(VVCD_DECODER_Ctx* ctx, const vvc::VvcSlice& slice, const uint8_t* data,
                          uint32_t size);
