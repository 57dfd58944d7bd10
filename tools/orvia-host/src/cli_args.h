// Small helpers shared by the commands' argument parsers.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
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

// The value after a flag; prints a message and returns false when missing.
bool takeValue(int argc, char** argv, int* i, std::string* value);

// The value after a flag that takes a number: a finite decimal number (above
// zero when `positive`). Prints a message naming the flag and returns false
// when the value is missing or is not such a number ("abc", "", "3x", "nan").
bool takeNumber(int argc, char** argv, int* i, std::string* value, bool positive = false);

}  // namespace orvia_host
