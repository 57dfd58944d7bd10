// Files of the source tree and of the build tree, found at run time from where
// the running program lies rather than compiled in. A compiled-in absolute
// path differs between two checkouts of the project, so every object that
// carried one missed the compiler cache in every fresh clone; the build now
// passes paths relative to a tree's root (see orvia_source_path and
// orvia_build_path in cmake/Testing.cmake) and the program resolves them here.
//
// The build tree is the nearest directory above the program (under qemu-user
// too, which shows the emulated program as /proc/self/exe) that holds the file
// "orvia-source-dir", which the configuration writes; the file names the
// source tree the build was configured from.
#pragma once

#include <string>

namespace orvia_test {

// `relative` under the source tree's root; an absolute path stays as it is.
std::string sourcePath(const std::string& relative);

// `relative` under the build tree's root (bin/, lib/, generated data);
// an absolute path stays as it is.
std::string buildPath(const std::string& relative);

// The name of the file in the build tree's root that names the source tree.
constexpr const char* kSourceDirFile = "orvia-source-dir";

}  // namespace orvia_test
