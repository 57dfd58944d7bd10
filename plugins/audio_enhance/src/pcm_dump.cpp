// PCM dumps of what goes into and comes out of the effect: raw interleaved
// S16 files named by a random session id, in the host's dump directory.
//
// The directory comes from the host, so it is checked (an absolute path to an
// existing directory, without ".." components), and the files are created
// new (O_EXCL), never through a symbolic link (O_NOFOLLOW), readable by this
// user only: a dump never follows or overwrites a path it did not create.
#include <orvia_host/globalSettings.h>
#include <orvia_host/zt_log.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio_enhance_filter.h"

#define ALOG(level, ...) __log_print(level, "AudioEnhanceFilter", __VA_ARGS__)

namespace Orvia {

namespace {

constexpr const char* kDumpProperty = "protected.network.cache.local.saveDir";
constexpr const char* kDefaultDumpDir = "/data/local/tmp";

// Compares whole path components, so "/data/../x" is refused while "/data/a..b" passes. The loop
// also runs for the part after the last slash, which catches a trailing "..". stat follows links,
// so a link to a directory is accepted.
bool usableDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return false;
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        if (dir.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives for example audioEnhance_surround_input_12345678.pcm. The input and output files of a
// session differ only in that one word.
std::string fileName(const std::string& effect, bool input, const std::string& id) {
    return "audioEnhance_" + effect + "_" + (input ? "input" : "output") + "_" + id + ".pcm";
}

int openNew(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::string audioEnhanceFilter::getDumpDirectory() {
    std::string dir = globalSettings::GetInstance()->getProperty(kDumpProperty);
    return dir.empty() ? kDefaultDumpDir : dir;
}

// The range starts at 10000000, so the id has eight digits without any padding.
std::string audioEnhanceFilter::generateSessionId() {
    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> digits(10000000, 99999999);
    return std::to_string(digits(generator));
}

void audioEnhanceFilter::dumpPCMData(const short* samples, int channels, int samplesPerChannel,
                                     const std::string& effect, bool input) {
    if (samples == nullptr || effect.empty() || channels < 1 || samplesPerChannel < 1) return;
    const std::string dir = getDumpDirectory();
    // Checked on each call, even when the files are already open, because the host can change the
    // property at any time.
    if (!usableDirectory(dir)) {
        ALOG(ZT_LOG_ERROR, "audioEnhance: dump directory %s is not an absolute path to a directory", dir.c_str());
        return;
    }
    if (sessionId.empty()) {
        sessionId = generateSessionId();
        std::string path = dir + "/" + fileName(effect, true, sessionId);
        // Looks only for the input file's name and gives up after ten new ids. That is enough to
        // avoid most clashes; a remaining one, or one on the output name, makes openNew fail with
        // EEXIST.
        for (int tries = 0; tries < 10 && ::access(path.c_str(), F_OK) == 0; ++tries) {
            ALOG(ZT_LOG_INFO, "audioEnhance: dump file %s already exists, regenerating session ID", path.c_str());
            sessionId = generateSessionId();
            path = dir + "/" + fileName(effect, true, sessionId);
        }
        ALOG(ZT_LOG_INFO, "audioEnhance: using session ID: %s", sessionId.c_str());
    }
    // The open files are keyed by name without directory, so a changed directory takes effect only
    // once closeDumps has run.
    const std::string name = fileName(effect, input, sessionId);
    auto found = dumpFds.find(name);
    if (found == dumpFds.end()) {
        const std::string path = dir + "/" + name;
        const int fd = openNew(path);
        if (fd < 0) {
            // Saved at once, since the logging call may itself change errno before it is tested
            // below.
            const int error = errno;
            ALOG(ZT_LOG_ERROR, "audioEnhance: failed to open dump file %s, errno=%d (%s)", path.c_str(), error,
                 std::strerror(error));
            if (error == EEXIST) {
                // Someone else's file under our name: this session's id is
                // spent; the next dump draws a new one.
                closeDumps();
            }
            return;
        }
        found = dumpFds.emplace(name, fd).first;
        dumpSizes[name] = 0;
        dumpPaths[name] = path;
        ALOG(ZT_LOG_INFO, "audioEnhance: dump file opened - path: %s, effect: %s, stage: %s, channels: %d, samples: %d",
             path.c_str(), effect.c_str(), input ? "input" : "output", channels, samplesPerChannel);
    }
    const int fd = found->second;
    const size_t bytes = static_cast<size_t>(channels) * samplesPerChannel * 2;
    const char* p = reinterpret_cast<const char*>(samples);
    size_t written = 0;
    while (written < bytes) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated; another error ends the loop and the bytes written so far
        // still count.
        const ssize_t n = ::write(fd, p + written, bytes - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ALOG(ZT_LOG_ERROR, "audioEnhance: write failed for %s, errno=%d (%s)", name.c_str(), error,
                 std::strerror(error));
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Waits until the data has reached storage, on each dump, and FilterLoop waits with it.
    // Dumping therefore slows down the audio path.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ALOG(ZT_LOG_WARNING, "audioEnhance: fsync failed for %s, errno=%d (%s)", name.c_str(), error,
             std::strerror(error));
    }
    dumpSizes[name] += written;
    ALOG(ZT_LOG_INFO, "audioEnhance: dumped %zd bytes to %s (total: %llu bytes, channels: %d, samples: %d)",
         static_cast<ssize_t>(written), dumpPaths[name].c_str(), static_cast<unsigned long long>(dumpSizes[name]),
         channels, samplesPerChannel);
}

// Clearing the session id together with the maps makes the next dump draw a new id and open new
// files, rather than meet its own old names and fail on them.
void audioEnhanceFilter::closeDumps() {
    for (const auto& [name, fd] : dumpFds) {
        if (fd == -1) continue;
        ::close(fd);
        ALOG(ZT_LOG_INFO, "audioEnhance: closed dump file %s, total size: %llu bytes", name.c_str(),
             static_cast<unsigned long long>(dumpSizes[name]));
    }
    dumpFds.clear();
    dumpSizes.clear();
    dumpPaths.clear();
    sessionId.clear();
}

}  // namespace Orvia

#undef ALOG
