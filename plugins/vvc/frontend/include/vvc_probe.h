// What a host tool uses of the VVC front end: the stream report and the
// library's log callback. Plain C linkage.
#pragma once

#include <cstdarg>
#include <cstdio>

extern "C" {

// Levels follow FFmpeg: 16 error, 24 warning, 32 info, 40 verbose, 48 debug, 56 trace.
typedef void (*vvcd_log_callback)(int level, const char* format, va_list args);

// Installs the callback through which every message of the library passes;
// null removes it (then messages are dropped and no lock is taken).
void vvcd_set_log_callback(vvcd_log_callback callback);

// Prints one key=value per line about the VVC Annex B stream at `path` to
// `out`, diagnostics to `err`. 0 for a readable stream the decoder accepts,
// 1 for a refused or broken stream, 2 when the file cannot be read.
int vvc_probe(const char* path, FILE* out, FILE* err);
}
