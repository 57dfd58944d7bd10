// orvia-host probe <stream>: reads a VVC Annex B stream and prints what it
// holds, one key=value per line, in the manner of ffprobe: the sequence, and
// (with the decoder instance built in) the parsed CTUs of every picture and
// whether every slice ended where it should. Pictures the decoder discards
// (a stream that does not start at a random access point) are reported on
// standard error, and a stream of which no picture was parsed fails.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "annexb.h"
#include "commands.h"
#include "console.h"
#include "exit_codes.h"
#include "vvc_probe.h"
#if ORVIA_HOST_HAVE_SLICE_PARSE
#include "decoder_probe.h"
#endif

namespace orvia_host {
namespace {

bool g_discarded = false;

// The decoder's log: the random-access warning is remembered (and said once
// at the end); with -v every line is shown.
void probeLog(int level, const char* format, va_list args) {
    if (std::strstr(format, "discarded until the first CRA") != nullptr) g_discarded = true;
    if (verbose()) {
        std::vfprintf(stderr, format, args);
        const size_t n = std::strlen(format);
        if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
    }
}

// Why the file at `path` is not a VVC Annex B stream, from its first bytes;
// empty when it may be one or cannot be read (the probe then says why).
std::string notVvcStream(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return "";
    uint8_t head[4096];
    const size_t n = std::fread(head, 1, sizeof(head), file);
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) return "";
    const char* why = notVvcAnnexB(head, n);
    return why != nullptr ? why : "";
}

// The value of `key` in a key=value report; empty when absent.
std::string reportValue(const std::string& report, const std::string& key) {
    const std::string tag = key + "=";
    size_t at = report.compare(0, tag.size(), tag) == 0 ? 0 : report.find("\n" + tag);
    if (at == std::string::npos) return "";
    if (at != 0) ++at;
    const size_t begin = at + tag.size();
    return report.substr(begin, report.find('\n', begin) - begin);
}

// `report` without its `key`=... lines.
std::string withoutKey(const std::string& report, const std::string& key) {
    const std::string tag = key + "=";
    std::string kept;
    for (size_t at = 0; at < report.size();) {
        size_t end = report.find('\n', at);
        end = end == std::string::npos ? report.size() : end + 1;
        if (report.compare(at, tag.size(), tag) != 0) kept.append(report, at, end - at);
        at = end;
    }
    return kept;
}

}  // namespace

int probe_command(int argc, char** argv) {
    const char* stream = nullptr;
    int streams = 0;
    for (int i = 1; i < argc; ++i)
        if (!takeVerboseFlag(argv[i])) {
            stream = argv[i];
            ++streams;
        }
    if (streams != 1) {
        std::fprintf(stderr, "usage: orvia-host probe [-v] <stream.bit>\n");
        return kExitUsage;
    }
    // A file of another kind (a picture, a container, another codec's
    // stream) is said in one line, not in a parse error per byte.
    const std::string notVvc = notVvcStream(stream);
    if (!notVvc.empty()) {
        std::fprintf(stderr, "orvia-host: %s is not a VVC stream: %s\n", stream, notVvc.c_str());
        return kExitInput;
    }
    g_discarded = false;
    vvcd_set_log_callback(probeLog);
    // The report is kept to read its totals, then written out as it is.
    char* report = nullptr;
    size_t reportSize = 0;
    FILE* out = open_memstream(&report, &reportSize);
    if (out == nullptr) out = stdout;
#if ORVIA_HOST_HAVE_SLICE_PARSE
    const int result = vvc_probe_parse(stream, out, stderr, 0);
#else
    const int result = vvc_probe(stream, out, stderr);
#endif
    vvcd_set_log_callback(nullptr);
    std::string text;
    if (out != stdout) {
        std::fclose(out);
        text.assign(report, reportSize);
        std::free(report);
        // The decoder's failure trace (which of its functions failed, at
        // which line) is for developers: shown with -v only.
        const std::string shown = verbose() ? text : withoutKey(text, "message");
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
    }
    const std::string refused = reportValue(text, "refused");
    if (!refused.empty()) sayRefused(stream, refused);
    const bool none = text.compare(0, 16, "parsed_pictures=0") == 0 ||
                      text.find("\nparsed_pictures=0\n") != std::string::npos;
    if (g_discarded)
        std::fprintf(stderr,
                     "orvia-host: %s does not start at a picture the decoder can start from (an IDR "
                     "or CRA picture; for example it starts at a GDR picture): %s\n",
                     stream,
                     none ? "no IDR or CRA picture follows, so every picture was discarded"
                          : "its pictures were discarded until the first CRA picture");
    if (result == 0 && none) {
        std::fprintf(stderr, "orvia-host: no picture parsed from %s: %s\n", stream,
                     g_discarded ? "every picture was discarded before a random access point"
                                 : "the stream holds no picture the decoder could parse");
        return kExitProcessing;
    }
    switch (result) {
    case 0: return kExitOk;
    case 2: return kExitInput;        // the file cannot be read
    default: return kExitProcessing;  // refused or broken stream
    }
}

}  // namespace orvia_host
