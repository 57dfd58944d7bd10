// Channel routines of the effect library's debug toolkit that the mix stage
// uses. Frame i of an interleaved buffer holds channel c at i x channels + c.
#pragma once

// Splits `total` interleaved values into `channels` planes of total/channels.
void dbg_DeinterleaveFloat(const float* interleaved, int total, float** planes, int channels);
// Joins `channels` planes of total/channels values into `total` interleaved values.
void dbg_InterleaveFloat(float* interleaved, int total, float* const* planes, int channels);
