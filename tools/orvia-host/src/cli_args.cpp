/*
 * Checks and unpacks command-line arguments for the commands. The take functions share one
 * convention: they return false after printing the reason to stderr, and those that read a flag's
 * value move the caller's index onto it, so the caller's loop steps past it. takeNumber builds on
 * takeValue, and takeInputOutput ends in the same-file check of outputIsNotInput.
 */
#include "cli_args.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/opt.h>
}

namespace orvia_host {

// The first name the class has wins, so a decoder with both options gets only frame_threads. The
// search takes a class instead of a live object, which is why the address of the class pointer is
// passed with the fake-object flag.
bool setThreadOption(const AVClass* decoderClass, const std::string& threads, AVDictionary** options) {
    for (const char* candidate : {"frame_threads", "threads"}) {
        if (decoderClass != nullptr &&
            av_opt_find2(&decoderClass, candidate, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ, nullptr) != nullptr) {
            av_dict_set(options, candidate, threads.c_str(), 0);
            return true;
        }
    }
    return false;
}

// Only the first '=' splits: "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty value.
bool splitOption(const std::string& text, std::string* key, std::string* value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = text.substr(0, eq);
    *value = text.substr(eq + 1);
    return true;
}

bool takeValue(int argc, char** argv, int* i, std::string* value) {
    if (*i + 1 >= argc) {
        std::fprintf(stderr, "orvia-host: %s needs a value\n", argv[*i]);
        return false;
    }
    *value = argv[++*i];
    return true;
}

bool takeNumber(int argc, char** argv, int* i, std::string* value, bool positive) {
    if (!takeValue(argc, argv, i, value)) return false;
    const char* text = value->c_str();
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also reads "inf", "nan" and hexadecimal numbers: only plain
    // decimal digits, a sign, a point and an exponent are a number here.
    const bool plain = value->find_first_not_of("0123456789+-.eE") == std::string::npos;
    // The finite check still matters for plain digits: "1e999" passes the character test but
    // overflows to infinity.
    if (value->empty() || end == text || *end != '\0' || !plain || !std::isfinite(v) ||
        (positive && !(v > 0.0))) {
        // takeValue has already moved the index to the value, so the flag's name is one place
        // back.
        std::fprintf(stderr, "orvia-host: %s takes a%s number, not '%s'\n", argv[*i - 1],
                     positive ? " positive" : "", value->c_str());
        return false;
    }
    return true;
}

bool takePositional(const char* command, const std::string& arg, std::vector<std::string>* positional) {
    // A lone "-" counts as positional, while "-5" is reported as an unknown flag.
    if (arg.size() > 1 && arg[0] == '-') {
        std::fprintf(stderr, "orvia-host: %s: unknown flag '%s'\n", command, arg.c_str());
        return false;
    }
    positional->push_back(arg);
    return true;
}

bool takeInputOutput(const std::vector<std::string>& positional, const std::string& filter, const char* usage,
                     std::string* input, std::string* output) {
    if (filter.empty() || positional.size() != 2) {
        std::fprintf(stderr, "%s", usage);
        return false;
    }
    *input = positional[0];
    *output = positional[1];
    return outputIsNotInput("filter", *input, *output);
}

bool sameFile(const std::string& input, const std::string& output) {
    struct stat a {}, b {};
    // An output that does not exist yet fails stat and so counts as a different file, as does an
    // empty name.
    if (input.empty() || output.empty() || stat(input.c_str(), &a) != 0 || stat(output.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool outputIsNotInput(const char* command, const std::string& input, const std::string& output) {
    if (!sameFile(input, output)) return true;
    std::fprintf(stderr, "orvia-host: %s: the output %s is the input file; writing it would destroy the input\n",
                 command, output.c_str());
    return false;
}

}  // namespace orvia_host
