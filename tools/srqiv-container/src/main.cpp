// srqiv-container: writes an SR model container from network files and a
// configuration (see writer_config.h).
//
//   srqiv-container --config <config.json> --output <model.kbm> [--key-file <file>]
//
// The key (16 characters) comes from --key-file, else from the environment
// variable SRQIV_MODEL_KEY; it is never taken on the command line, where other
// users could read it, and never printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "srqiv/container_writer.h"
#include "srqiv/model_key.h"
#include "writer_config.h"

namespace {

// Returns the exit status for wrong arguments, so callers can return it directly. Failures after
// argument parsing exit with 1 instead.
int usage(const char* self) {
    std::fprintf(stderr, "usage: %s --config <config.json> --output <model.kbm> [--key-file <file>]\n", self);
    return 2;
}

// A key file takes precedence with no fallback: if it cannot be opened the result is empty, even
// when the environment variable is set.
std::optional<srqiv::ModelKey> key_from(const std::string& key_file) {
    if (key_file.empty()) {
        const char* setting = std::getenv("SRQIV_MODEL_KEY");
        return setting ? srqiv::parse_model_key(setting, std::strlen(setting)) : std::nullopt;
    }
    std::ifstream in(key_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Passes the complete file contents, including any trailing newline, so parse_model_key alone
    // decides what is accepted.
    return srqiv::parse_model_key(text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string config, output, key_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Each option needs a value, so a last argument standing alone is an error. This check
        // also keeps argv[++i] in range. When an option is repeated, the last value wins.
        if (i + 1 >= argc) return usage(argv[0]);
        if (arg == "--config") config = argv[++i];
        else if (arg == "--output") output = argv[++i];
        else if (arg == "--key-file") key_file = argv[++i];
        else return usage(argv[0]);
    }
    if (config.empty() || output.empty()) return usage(argv[0]);

    // Resolved before the configuration is loaded, so a missing key is reported without reading
    // any network file.
    std::optional<srqiv::ModelKey> key = key_from(key_file);
    if (!key) {
        std::fprintf(stderr, "srqiv-container: no key: give --key-file or set SRQIV_MODEL_KEY "
                             "(exactly 16 characters)\n");
        return 1;
    }
    srqiv::PackageContents contents;
    std::string error;
    if (!srqiv_tool::load_writer_config(config, &contents, &error)) {
        std::fprintf(stderr, "srqiv-container: %s\n", error.c_str());
        return 1;
    }
    try {
        std::vector<uint8_t> container =
            srqiv::seal_model_container(srqiv::build_model_payload(contents), *key);
        // The container is written beside the target and then renamed, so a failed write does not
        // touch an existing output file. Being in the same directory normally keeps both names on
        // one file system, which rename needs.
        std::string partial = output + ".partial";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(container.data()),
                      static_cast<std::streamsize>(container.size()));
            // Flushing pushes buffered bytes out before the test; a failed open or write shows up
            // here as well. The stream then closes at the end of the block, before the rename.
            if (!out.flush()) throw std::runtime_error("cannot write " + partial);
        }
        if (std::rename(partial.c_str(), output.c_str()) != 0)
            throw std::runtime_error("cannot rename " + partial + " to " + output);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "srqiv-container: %s\n", e.what());
        return 1;
    }
    return 0;
}
