// The probe of a VVC stream with the slice data parsed: the front end's
// key=value report, then the decoder instance's parse of every picture.
#pragma once

#include <cstdio>

extern "C" {
// Prints what vvc_probe prints, then for every picture in decoding order a
// line "picture=<n> poc <poc> ctus <parsed>/<total> slices <ok>/<count> ok|failed"
// and the totals parsed_pictures, failed_pictures and slices_ended
// ("yes" when every slice of every picture ended at its last CTU). `threads`
// pool threads parse (0: on the calling thread). 0 for a stream whose
// pictures all parsed, 1 for a refused or broken stream, 2 when the file
// cannot be read.
int vvc_probe_parse(const char* path, FILE* out, FILE* err, int threads);
}
