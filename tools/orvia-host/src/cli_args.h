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

}  // namespace orvia_host
