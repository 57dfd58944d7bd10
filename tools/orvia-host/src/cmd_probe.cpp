// orvia-host probe <stream>: reads a VVC Annex B stream up to its slice data
// and prints what it holds, one key=value per line, in the manner of ffprobe.
#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "stream_scanner.h"

namespace orvia_host {

int probe_command(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvia-host probe <stream.bit>\n");
        return kExitUsage;
    }
    switch (vvc_probe(argv[1], stdout, stderr)) {
    case 0: return kExitOk;
    case 2: return kExitInput;        // the file cannot be read
    default: return kExitProcessing;  // refused or broken stream
    }
}

}  // namespace orvia_host
