// Small helpers shared by the commands' argument parsers.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace orvia_host {

// Splits "key=value"; false when there is no '=' or the key is empty.
bool splitOption(const std::string& text, std::string* key, std::string* value);

// Owns an AVDictionary.
struct OptionDict {
    AVDictionary* dict = nullptr;
    OptionDict() = default;
    OptionDict(const OptionDict&) = delete;
    OptionDict& operator=(const OptionDict&) = delete;
    ~OptionDict() { av_dict_free(&dict); }
};

// Sets a decoder's own thread-count option ("frame_threads" as the VVC
// decoder names it, else "threads") in `options`; false when the decoder's
// class (`decoderClass`, its private AVClass) has neither.
bool setThreadOption(const AVClass* decoderClass, const std::string& threads, AVDictionary** options);

// The value after a flag; prints a message and returns false when missing.
bool takeValue(int argc, char** argv, int* i, std::string* value);

// The value after a flag that takes a number: a finite decimal number (above
// zero when `positive`). Prints a message naming the flag and returns false
// when the value is missing or is not such a number ("abc", "", "3x", "nan").
bool takeNumber(int argc, char** argv, int* i, std::string* value, bool positive = false);

// An argument that none of the command's flags took: kept as a positional
// argument, or, when it looks like a flag, said to be unknown (false).
bool takePositional(const char* command, const std::string& arg, std::vector<std::string>* positional);

// Whether writing `output` would overwrite `input`: the two name one file
// (the same device and inode, whatever the names: a link, "./in.wav", a
// path through another folder). False when either does not exist.
bool sameFile(const std::string& input, const std::string& output);

// Refuses (false, with a message on stderr) an output that is the input,
// before anything is opened for writing.
bool outputIsNotInput(const char* command, const std::string& input, const std::string& output);

// The "<input> <output>" of a filter command: false, with the usage text on
// stderr, when the filter is not named or the two names are not both given;
// false with a message when the output is the input.
bool takeInputOutput(const std::vector<std::string>& positional, const std::string& filter, const char* usage,
                     std::string* input, std::string* output);

// How long `sr` and `play` keep sending a picture while the SR engine builds
// its network, unless --warm-up says otherwise (a loaded machine builds
// slower), and the most --warm-up takes.
constexpr int kDefaultWarmUpSeconds = 20;
constexpr int kMaxWarmUpSeconds = 3600;

}  // namespace orvia_host
