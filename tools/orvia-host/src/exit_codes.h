// Exit codes of the host tool: each says what failed.
#pragma once

namespace orvia_host {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,          // bad command line
    kExitPluginLoad = 2,     // a plug-in library is missing, cannot load or registers nothing
    kExitUnknownName = 3,    // no registered filter or decoder of that name
    kExitInput = 4,          // the input cannot be opened or read
    kExitOption = 5,         // an option does not exist, is out of range or is refused
    kExitProcessing = 6,     // decoding or filtering failed
    kExitOutput = 7,         // the output cannot be written
};

}  // namespace orvia_host
