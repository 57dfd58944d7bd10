// The host tool's commands. Each command lives in its own source file and is
// entered with (argc, argv) where argv[0] is the command's name.
#pragma once

namespace orvia_host {

struct Command {
    const char* name;
    const char* usage;    // arguments, shown after "orvia-host <name>"
    const char* summary;  // one line
    int (*run)(int argc, char** argv);
};

int list_command(int argc, char** argv);
int decode_command(int argc, char** argv);
int filter_command(int argc, char** argv);
// Built where the headless EGL context is (ORVIA_HOST_HAVE_SR).
int sr_command(int argc, char** argv);
// The player's road: a decoder into a filter into a file (video with the
// headless EGL context, like sr).
int play_command(int argc, char** argv);
// Built where the VVC front end is (ORVIA_HOST_HAVE_PROBE).
int probe_command(int argc, char** argv);

// The command table, terminated by an entry with a null name.
extern const Command kCommands[];

}  // namespace orvia_host
