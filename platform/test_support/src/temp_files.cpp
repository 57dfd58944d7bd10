/*
 * Creates scratch files, folders and streams through mkstemp and mkdtemp, which choose an unused
 * name and create it in one step. tempDir() reads the environment on every call, so a changed
 * variable counts from the next file on.
 */
#include "orvia_test/temp_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvia_test {

std::string tempDir() {
  for (const char* variable : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == 0) continue;
    std::string dir = value;
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  return "/tmp/";
}

std::string makeTempFile(const std::string& stem) {
  std::string path = tempDir() + stem + "XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  return path;
}

std::string makeTempDir(const std::string& stem) {
  std::string path = tempDir() + stem + "XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return "";
  return path;
}

std::string writeTempFile(const std::string& stem, const void* data, size_t size) {
  std::string path = tempDir() + stem + "XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  const char* bytes = static_cast<const char*>(data);
  bool ok = true;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    // A short write moves `done` on and the loop writes the rest; EINTR tries again.
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      if (n == 0) errno = EIO;
      ok = false;
    }
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // unlink may change errno, so the cause of the failure is kept across it.
    const int error = errno;
    unlink(path.c_str());
    errno = error;
    return "";
  }
  return path;
}

FILE* tempStream() {
  std::string path = tempDir() + "orvia_stream_XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return nullptr;
  unlink(path.c_str());
  FILE* stream = fdopen(fd, "w+b");
  // fdopen takes over the descriptor only when it succeeds.
  if (stream == nullptr) close(fd);
  return stream;
}

}  // namespace orvia_test
