#include "cli_args.h"

#include <cstdio>

namespace orvia_host {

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

}  // namespace orvia_host
