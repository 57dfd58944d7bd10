// orvia-host: loads plug-in libraries the way the player does and runs them on
// real files. Progress and errors go to standard error; results to standard
// output. The plug-ins' own log lines are shown from warnings up; -v (before
// the command or among its arguments) shows all of them.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "console.h"
#include "exit_codes.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out, "usage: orvia-host [-v] <command> [arguments]\n\n"
                      "  -v, --verbose  also show the plug-ins' informational and debug log lines\n"
                      "                 (by default only their warnings and errors)\n\ncommands:\n");
    for (const orvia_host::Command* c = orvia_host::kCommands; c->name != nullptr; ++c)
        std::fprintf(out, "  %s %s\n      %s\n", c->name, c->usage, c->summary);
    std::fprintf(out,
                 "\nexit codes: 0 ok, 1 usage, 2 plug-in load, 3 unknown filter or decoder,\n"
                 "4 input, 5 option, 6 processing, 7 output\n");
}

void commandUsage(const orvia_host::Command& c, FILE* out) {
    std::fprintf(out, "usage: orvia-host [-v] %s %s\n\n  %s\n", c.name, c.usage, c.summary);
}

}  // namespace

int main(int argc, char** argv) {
    orvia_host::setVerbose(false);
    if (argc >= 2 && orvia_host::takeVerboseFlag(argv[1])) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        usage(stderr);
        return orvia_host::kExitUsage;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        usage(stdout);
        return orvia_host::kExitOk;
    }
    for (const orvia_host::Command* c = orvia_host::kCommands; c->name != nullptr; ++c) {
        if (std::strcmp(argv[1], c->name) != 0) continue;
        // "<command> --help" (anywhere among its arguments) shows that
        // command's usage, whatever else is on the line.
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                commandUsage(*c, stdout);
                return orvia_host::kExitOk;
            }
        return c->run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "orvia-host: unknown command '%s'\n\n", argv[1]);
    usage(stderr);
    return orvia_host::kExitUsage;
}
