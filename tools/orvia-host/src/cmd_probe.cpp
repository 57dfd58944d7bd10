// orvia-host probe <stream>: reads a VVC Annex B stream and prints what it
// holds, one key=value per line, in the manner of ffprobe: the sequence, and
// (with the decoder instance built in) the parsed CTUs of every picture and
// whether every slice ended where it should.
#include <cstdio>

#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "stream_scanner.h"
#if ORVIA_HOST_HAVE_SLICE_PARSE
#include "decoder_probe.h"
#endif

namespace orvia_host {

int probe_command(int argc, char** argv) {
    const char* stream = nullptr;
    int streams = 0;
    for (int i = 1; i < argc; ++i)
        if (!takeVerboseFlag(argv[i])) {
            stream = argv[i];
            ++streams;
        }
    if (streams != 1) {
        std::fprintf(stderr, "usage: orvia-host probe [-v] <stream.bit>\n");
        return kExitUsage;
    }
#if ORVIA_HOST_HAVE_SLICE_PARSE
    const int result = vvc_probe_parse(stream, stdout, stderr, 0);
#else
    const int result = vvc_probe(stream, stdout, stderr);
#endif
    switch (result) {
    case 0: return kExitOk;
    case 2: return kExitInput;        // the file cannot be read
    default: return kExitProcessing;  // refused or broken stream
    }
}

}  // namespace orvia_host
