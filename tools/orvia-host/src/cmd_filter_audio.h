// orvia-host filter with a listenable result: an audio file through a named
// audio filter into a WAV file, with flags for the filters' main options.
#pragma once

namespace orvia_host {

// True when the command line asks for this road: the output ends in ".wav"
// or a flag of this road is given.
bool audioFileRequested(int argc, char** argv);
int audio_file_filter_command(int argc, char** argv);

}  // namespace orvia_host
