// orvia-host filter with a listenable result: an audio file through a named
// audio filter into a WAV file, with flags for the filters' main options.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <orvia_host/IAudioFilter.h>

struct AVFrame;

namespace orvia_host {

// A working instance of a registered audio filter for frames of `format`, the
// way the player starts one: cloned, events to stderr, the options in
// command-line order, initialised and switched on. kExitOk, or the exit code
// (said on stderr) when the filter cannot be cloned or refuses an option.
int startAudioFilter(Orvia::IAudioFilter* prototype, const IZTFrame::audioInfo& format, bool active,
                     const std::string& name, const std::vector<std::pair<std::string, std::string>>& options,
                     std::unique_ptr<Orvia::IAudioFilter>* filter);

// Gives a frame whose file names no channel layout (FFmpeg leaves a plain
// mono or stereo WAV's unset) the default layout of its channel count, as a
// player does before its filters see it: a filter reads the channel count
// from the layout, and would see none.
void withLayout(AVFrame* frame);

// True when the command line asks for this road: the output ends in ".wav"
// or a flag of this road is given.
bool audioFileRequested(int argc, char** argv);
int audio_file_filter_command(int argc, char** argv);

}  // namespace orvia_host
