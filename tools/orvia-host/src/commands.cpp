#include "commands.h"

namespace orvia_host {

// To add a command: declare its entry point (int (int argc, char** argv),
// argv[0] being the command's name) in commands.h or a header of its own,
// compile its source into the tool, and add one line here.
const Command kCommands[] = {
    {"list", "<plugin.so>...",
     "load plug-in libraries and print what each registered", list_command},
    {"decode",
     "[-p plugin.so]... -d decoder [-O key=value]... [-t threads] [--annexb] [--md5 | --discard] "
     "[--wav] [--metadata] <input> [<output>]",
     "decode a file with a registered decoder; write raw output (planar, cropped, output order; "
     "samples above 8 bits as 16-bit little endian) and print its MD5 (--md5: the output file "
     "may be left out; --discard: frames are only counted, for timing a decoder)",
     decode_command},
    {"filter",
     "[-p plugin.so]... -f filter [--yaw deg] [--pitch deg] [--roll deg] [--sofa file] "
     "[--effect surround|megabass|dialogue|normalizer] [--mode 1|2|3] [--voice v>=1] [--json text] "
     "[--fps n] [--speed s] [-O key=value]... [--inline] [--s16] <input> <output>",
     "push the audio of a file through a registered filter; write a WAV file (32-bit float, --s16: "
     "16-bit PCM) when the output ends in .wav or a spatial or effect option is given, else write "
     "raw output and print its MD5",
     filter_command},
#ifdef ORVIA_HOST_HAVE_SR
    {"sr", "[--filter NAME] [-p plugin.so]... [input-image] [-o output.png] [--warm-up SECONDS]",
     "push one picture (default: the built-in test card) through a super-resolution "
     "filter as a texture frame; write the result as a PNG",
     sr_command},
    {"play",
     "[-p plugin.so]... [-d decoder] [-f filter] [-t threads] [--fps n] [--frames n] "
     "[--png N before_after.png] [--seek N] [--warm-up SECONDS] [--real-time] <input> <output.y4m|output.wav>",
     "play a stream the way the player does: decoder, filter, file (VVC through sr or normal_sr to "
     "Y4M, with a before/after picture of frame N; AVS3 through vivid, zel or audioEnhance to WAV)",
     play_command},
#endif
#ifdef ORVIA_HOST_HAVE_PROBE
    {"probe", "<stream.bit>",
     "read a VVC Annex B stream up to its slice data and print what it holds, key=value",
     probe_command},
#endif
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace orvia_host
