#include "orvia_test/tree_paths.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace orvia_test {
namespace {

struct Trees {
    fs::path source;
    fs::path build;
};

// Found once per process. When the program lies outside any build tree the
// roots stay empty, the paths stay relative, and whatever opens them fails
// naming the file; the note on stderr says why.
Trees locate() {
    Trees trees;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            std::ifstream marker(dir / kSourceDirFile);
            std::string source;
            if (marker && std::getline(marker, source) && !source.empty()) {
                trees.build = dir;
                trees.source = source;
                return trees;
            }
            if (dir == dir.root_path()) break;
        }
    }
    std::fprintf(stderr, "%s: no build tree (a folder holding %s) above this program\n",
                 error ? "/proc/self/exe" : program.c_str(), kSourceDirFile);
    return trees;
}

const Trees& trees() {
    static const Trees found = locate();
    return found;
}

}  // namespace

std::string sourcePath(const std::string& relative) { return (trees().source / relative).string(); }

std::string buildPath(const std::string& relative) { return (trees().build / relative).string(); }

}  // namespace orvia_test
