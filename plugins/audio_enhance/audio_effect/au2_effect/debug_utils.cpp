/*
 * Debug helpers for audio code: they dump and read back PCM, WAV and text files, convert WAV files
 * and rearrange samples. The streaming calls share one table that maps a path to an open file, so
 * repeated calls with the same path carry on where the last one stopped until the path is closed.
 * A streamed WAV file is complete only after its finishing call, which writes the real header.
 * Whole-file conversions open and close their own files and bypass the table. The table has no
 * lock, so calls that use it must not overlap.
 */
#include "debug_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kSlots = 200;
// Counts the terminator, so the longest usable path has 511 characters.
constexpr size_t kPathSize = 512;
// 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
constexpr int kHeaderSize = 44;
// Bounds the stack array used when one value is written repeatedly.
constexpr size_t kMaxConstantCopies = 2112;

// State of one path between calls. An empty path marks the slot as free, and a free slot is all
// zeroes.
struct Slot {
    char path[kPathSize];
    // Owned by the slot; null while the path is claimed but not yet opened.
    FILE* file;
    // How often dbg_ReadLooped has started the file again.
    int32_t loops;
    // Sample bytes still unread according to the WAV header; set by dbg_OpenWav and used up by
    // dbg_ReadRemaining.
    int32_t remaining;
    // While a WAV file is being written, bytes 40 to 43 hold the running count of sample bytes.
    uint8_t header[kHeaderSize];
};

struct DebugFileTable {
    Slot slots[kSlots];
    // Paths that dbg_FileExists has found to exist; an empty entry ends the used part.
    char known[kSlots][kPathSize];
    // The same for paths found absent.
    char missing[kSlots][kPathSize];
    char base[256];  // prefix of the base-directory operations; nothing sets it
};

// Static storage starts zeroed, which already means free slots and empty lists; no setup call is
// needed.
DebugFileTable g_table;

// The length limit is what lets the strcpy into a slot fit.
bool usablePath(const char* path) { return path != nullptr && path[0] != '\0' && std::strlen(path) < kPathSize; }

// Paths are compared as text, so "a.pcm" and "./a.pcm" occupy two slots.
Slot* findSlot(const char* path) {
    if (!usablePath(path)) return nullptr;
    for (Slot& s : g_table.slots)
        if (s.path[0] != '\0' && std::strcmp(s.path, path) == 0) return &s;
    return nullptr;
}

// A newly claimed slot has no file yet. The caller must open one or give the slot back, or the
// path keeps occupying it.
Slot* claimSlot(const char* path) {
    if (Slot* s = findSlot(path)) return s;
    if (!usablePath(path)) return nullptr;
    for (Slot& s : g_table.slots) {
        if (s.path[0] == '\0') {
            std::memset(&s, 0, sizeof s);
            std::strcpy(s.path, path);
            return &s;
        }
    }
    return nullptr;
}

// Also works on a free slot, which dbg_CloseAll and dbg_ResetAll rely on. Zeroing drops the loop
// count, remaining bytes and WAV byte count along with the path.
void freeSlot(Slot* s) {
    if (s->file) std::fclose(s->file);
    std::memset(s, 0, sizeof *s);
}

// The slot of `path` with its file open (`mode` on first use); null when no
// slot is free or the file cannot be opened (the slot is given back).
Slot* openSlot(const char* path, const char* mode) {
    Slot* s = claimSlot(path);
    if (s == nullptr) return nullptr;
    // A file that is already open keeps its mode, so a path being written must be closed before it
    // can be read through its slot.
    if (s->file == nullptr) {
        s->file = std::fopen(path, mode);
        if (s->file == nullptr) {
            freeSlot(s);
            return nullptr;
        }
    }
    return s;
}

// prefix + name + suffix into out; false when it does not fit.
bool joinPath(char (&out)[kPathSize], const char* prefix, const char* name, const char* suffix) {
    if (name == nullptr) return false;
    // snprintf returns the length the full text needs, so a result of 512 or more reveals that it
    // was cut.
    const int n = std::snprintf(out, sizeof out, "%s%s%s", prefix, name, suffix);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The format must take three integers: hour, minute and second. With "%02d-%02d-%02d-", 09:05:07
// becomes "09-05-07-", which fits in 16 bytes.
void clockText(char (&out)[16], const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(out, sizeof out, format, local.tm_hour, local.tm_min, local.tm_sec);
}

// Assembling single bytes works for any alignment and host byte order: 44 AC 00 00 in hex gives
// 44100.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Lays out the header of a 16-bit PCM file. With 2 channels, 48000 Hz and 192000 data bytes, the
// RIFF size is 192036, the byte rate 192000 and the frame size 4.
void fillHeader(uint8_t* h, int channels, int sampleRate, uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own tag and size field, so it is the data plus 44 - 8 = 36.
    put32(h + 4, dataBytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, static_cast<uint32_t>(channels));
    put32(h + 24, static_cast<uint32_t>(sampleRate));
    put32(h + 28, static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * 2);
    put16(h + 32, static_cast<uint32_t>(channels) * 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

// Values as the header declares them; dataBytes may exceed what the file really holds.
struct WavInfo {
    int channels = 0, sampleRate = 0, bits = 0;
    int32_t dataBytes = 0;
};

// Reads the header of the WAV file at f's start and leaves f at its samples.
// Chunks before the samples are skipped by seeking, whatever their size.
int parseWav(FILE* f, WavInfo& info) {
    // Returns the declared number of sample bytes, or a negative code for the check that failed.
    // The info fields are filled before the checks, so they can be set even on failure.
    uint8_t h[kHeaderSize];
    if (std::fread(h, 1, kHeaderSize, f) != kHeaderSize) return -20;
    info.channels = le16(h + 22);
    // Dropping the top bit keeps the rate from turning negative in an int.
    info.sampleRate = static_cast<int>(le32(h + 24) & 0x7FFFFFFF);
    info.bits = le16(h + 34);
    // The frame size must agree with the other fields: 2 channels of 16 bits need 4. This runs
    // before the tag checks, so a file of another kind may fail with -2 instead of a tag code.
    if (le16(h + 32) != info.channels * info.bits / 8) return -2;
    const uint16_t format = le16(h + 20);
    // 1 is integer PCM, 3 is float and 0xFFFE is the extensible form.
    if (format != 1 && format != 0xFFFE && format != 3) return -3;
    // The code names the first wrong byte: "RIFX" differs at index 3 and returns -7. The next two
    // loops do the same from -8 and -12.
    for (int i = 0; i < 4; ++i) {
        if (h[i] != "RIFF"[i]) return -4 - i;
    }
    for (int i = 0; i < 4; ++i) {
        if (h[8 + i] != "WAVE"[i]) return -8 - i;
    }
    for (int i = 0; i < 4; ++i) {
        if (h[12 + i] != "fmt "[i]) return -12 - i;
    }
    const uint32_t fmtBytes = le32(h + 16);
    uint8_t chunk[8];
    // With a 16-byte format chunk the next chunk header starts at byte 36 and has already been
    // read.
    std::memcpy(chunk, h + 36, 8);
    if (fmtBytes > 16) {
        // The format data begins at byte 20, so a chunk of 18 bytes puts the next header at 38.
        // The clamp keeps the sum within a positive 32-bit long.
        if (std::fseek(f, static_cast<long>(std::min<uint32_t>(fmtBytes, 0x7FFFFFF0u - 20) + 20), SEEK_SET) != 0 ||
            std::fread(chunk, 1, 8, f) != 8)
            return -20;
    }
    if (std::memcmp(chunk, "data", 4) != 0) {
        // One other chunk may come first.
        if (std::fseek(f, static_cast<long>(std::min<uint32_t>(le32(chunk + 4), 0x7FFFFFFF)), SEEK_CUR) != 0 ||
            std::fread(chunk, 1, 8, f) != 8)
            return -20;
        if (std::memcmp(chunk, "data", 4) != 0) return -16;
    }
    // Capping at INT32_MAX keeps a huge size from turning negative and being taken for an error
    // code.
    info.dataBytes = static_cast<int32_t>(std::min<uint32_t>(le32(chunk + 4), INT32_MAX));
    return info.dataBytes;
}

size_t writePcmTo(const char* path, const void* data, size_t size, size_t count, short value) {
    // Null data asks for copies of value, which are 16-bit, so the element size must be 2.
    // Checking before opening avoids creating a file for a refused call.
    if (data == nullptr && size != 2) return 0;
    Slot* s = openSlot(path, "wb");
    if (s == nullptr) return 0;
    if (data != nullptr) return std::fwrite(data, size, count, s->file);
    short copies[kMaxConstantCopies];
    // A request for 5000 copies writes 2112 and returns 2112, so the caller has to look at the
    // result.
    const size_t n = std::min(count, kMaxConstantCopies);
    std::fill_n(copies, n, value);
    return std::fwrite(copies, 2, n, s->file);
}

// A dated name gets the time and an extension: "mic" at 09:05:07 becomes "mic09-05-07.pcm". The
// time is taken on every call, so calls in different seconds go to different files, each holding a
// slot until closed.
size_t writePcm(const char* name, const void* data, size_t size, size_t count, short value, bool dated) {
    char path[kPathSize];
    if (dated) {
        char clock[16];
        clockText(clock, "%02d-%02d-%02d");
        if (!joinPath(path, name, clock, ".pcm")) return 0;
    } else if (!joinPath(path, "", name, "")) {
        return 0;
    }
    return writePcmTo(path, data, size, count, value);
}

// type selects the action: 0 refuses with -321, 1 writes to the path, 2 adds the time to the name.
// -1 and -2 act like 1 and 2, but only when the probed file exists.
long dumpTo(const char* path, const void* data, size_t size, size_t count, short value, int type) {
    char probe[kPathSize];
    switch (type) {
        case 0: return -321;
        case 1: return static_cast<long>(writePcm(path, data, size, count, value, false));
        case 2: return static_cast<long>(writePcm(path, data, size, count, value, true));
        case -1:
        case -2:
            // The answer comes through the cache in dbg_FileExists, so a probe file created after
            // the first check goes unnoticed until dbg_ResetAll.
            if (!joinPath(probe, g_table.base, path, "") || !dbg_FileExists(probe)) return 0;
            return static_cast<long>(writePcm(path, data, size, count, value, type == -2));
        default: return 0;
    }
}

// A whole WAV file written at once: header, then the samples.
bool writeWavFile(const char* path, int channels, int sampleRate, const void* data, size_t bytes) {
    // The RIFF size field has 32 bits and must hold bytes + 36.
    if (bytes > 0xFFFFFFFFu - 36) return false;
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    uint8_t h[kHeaderSize];
    fillHeader(h, channels, sampleRate, static_cast<uint32_t>(bytes));
    // An empty vector may hand over a null pointer, so nothing is written for zero bytes.
    const bool ok = std::fwrite(h, 1, kHeaderSize, f) == kHeaderSize &&
                    (bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes);
    // fclose stands first so that the file is closed even after a failed write; its result also
    // reports errors from the final flush.
    return std::fclose(f) == 0 && ok;
}

// The samples of a WAV file (at most what the file holds); false when it is
// not one.
bool readWavFile(const char* path, WavInfo& info, std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    bool ok = parseWav(f, info) >= 0;
    if (ok) {
        // The samples do not start at a fixed offset, so the position parseWav left is remembered
        // while the file's end is measured.
        const long start = std::ftell(f);
        ok = start >= 0 && std::fseek(f, 0, SEEK_END) == 0;
        const long end = ok ? std::ftell(f) : -1;
        ok = ok && end >= start && std::fseek(f, start, SEEK_SET) == 0;
        if (ok) {
            // If the header declares 1000 bytes and only 600 follow, 600 are read.
            data.resize(std::min<size_t>(static_cast<size_t>(info.dataBytes), static_cast<size_t>(end - start)));
            ok = data.empty() || std::fread(data.data(), 1, data.size(), f) == data.size();
        }
    }
    std::fclose(f);
    return ok;
}

}  // namespace

// ---- slots

size_t dbg_WriteFile(const void* data, size_t size, size_t count, const char* path) {
    // The first call for a path truncates the file and later ones append to it, until the path is
    // closed.
    if (data == nullptr) return 0;
    Slot* s = openSlot(path, "wb");
    return s ? std::fwrite(data, size, count, s->file) : 0;
}

// Each call continues after the previous one. Once the end is reached, the path must be closed to
// read from the start again.
size_t dbg_ReadFile(void* buffer, size_t size, size_t count, const char* path) {
    if (buffer == nullptr) return 0;
    Slot* s = openSlot(path, "rb");
    return s ? std::fread(buffer, size, count, s->file) : 0;
}

// The next use of the path starts afresh, so a write then truncates the file. An unknown path is
// ignored.
void dbg_CloseFile(const char* path) {
    if (Slot* s = findSlot(path)) freeSlot(s);
}

// Hands buffered output to the system while the slots stay open, so other readers can see it.
void dbg_FlushAll() {
    for (Slot& s : g_table.slots)
        if (s.file) std::fflush(s.file);
}

void dbg_CloseAll() {
    dbg_FlushAll();
    for (Slot& s : g_table.slots) freeSlot(&s);
}

// Unlike dbg_CloseAll, this also forgets which files were found or missing, so existence is
// checked anew.
void dbg_ResetAll() {
    for (Slot& s : g_table.slots) freeSlot(&s);
    std::memset(g_table.known, 0, sizeof g_table.known);
    std::memset(g_table.missing, 0, sizeof g_table.missing);
}

// ---- PCM

size_t dbg_WritePcm(const void* data, size_t size, size_t count, const char* name, short value, int dated) {
    // Only the value 1 asks for a dated name.
    return writePcm(name, data, size, count, value, dated == 1);
}

// Returns the number of elements written, 0 on failure, or -321 when type is 0.
long dbg_DumpToSdcard(const void* data, size_t size, size_t count, const char* name, short value, int type) {
    char path[kPathSize];
    if (!joinPath(path, "/sdcard/", name, "")) return 0;
    return dumpTo(path, data, size, count, value, type);
}

long dbg_DumpToBaseDir(const void* data, size_t size, size_t count, const char* name, short value, int type) {
    char path[kPathSize];
    if (!joinPath(path, g_table.base, name, "")) return 0;
    return dumpTo(path, data, size, count, value, type);
}

size_t dbg_DumpDated(const void* data, size_t size, size_t count, const char* name, short value) {
    char path[kPathSize];
    if (!joinPath(path, g_table.base, name, "")) return 0;
    // Writes without the existence check that dbg_DumpToBaseDir makes for negative types.
    return writePcm(path, data, size, count, value, true);
}

size_t dbg_ReadFromBaseDir(void* buffer, size_t size, size_t count, const char* name) {
    char path[kPathSize];
    return joinPath(path, g_table.base, name, "") ? dbg_ReadFile(buffer, size, count, path) : 0;
}

int dbg_ReadLoopedFromBaseDir(void* buffer, size_t size, size_t count, const char* name, int loops, int skipHeader) {
    char path[kPathSize];
    return joinPath(path, g_table.base, name, "") ? dbg_ReadLooped(buffer, size, count, path, loops, skipHeader) : 0;
}

int dbg_BaseFileExists(const char* name) {
    char path[kPathSize];
    return joinPath(path, g_table.base, name, "") ? dbg_FileExists(path) : 0;
}

// ---- reading

int dbg_ReadLooped(void* buffer, size_t size, size_t count, const char* path, int loops, int skipHeader) {
    // Fills the buffer, starting the file again at its end. Returns the path's total number of
    // restarts so far, not the elements read; loops of 0 or less means no limit. When the limit is
    // reached, the rest of the buffer is left as it was.
    if (buffer == nullptr || size == 0) return 0;
    Slot* s = claimSlot(path);
    if (s == nullptr) return 0;
    auto reopen = [&]() -> bool {
        if (skipHeader == 1) {
            int channels, rate, bits;
            // dbg_OpenWav looks up the same path and so reuses this slot: it replaces the file and
            // leaves it at the samples, keeping the loop count. If it fails, it frees the slot.
            return dbg_OpenWav(&channels, &rate, &bits, path) >= 0;
        }
        if (s->file) std::fclose(s->file);
        s->file = std::fopen(path, "rb");
        return s->file != nullptr;
    };
    if (s->file == nullptr && !reopen()) {
        // A failed dbg_OpenWav has already freed the slot, but a failed plain fopen has not, hence
        // the fresh lookup.
        if (Slot* left = findSlot(path)) freeSlot(left);
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t got = std::fread(bytes, size, count, s->file);
    // With a plain file of 100 elements, a count of 250 and no limit, this reads 100, 100 and 50
    // and adds 2 to the loop count.
    while (got < count && (loops <= 0 || s->loops < loops)) {
        if (!reopen()) break;
        ++s->loops;
        const size_t more = std::fread(bytes + got * size, size, count - got, s->file);
        // A file with nothing to read would otherwise be reopened for ever.
        if (more == 0) break;
        got += more;
    }
    return s->loops;
}

size_t dbg_ReadRemaining(void* buffer, size_t size, size_t count, const char* path) {
    // Works only after dbg_OpenWav has opened the path, as nothing else sets the remaining bytes.
    Slot* s = findSlot(path);
    if (s == nullptr || s->file == nullptr || buffer == nullptr || size == 0) return 0;
    // All or nothing: with 1000 bytes left, 480 shorts take 960, and the next request for 480
    // returns 0 with 40 bytes unread. Dividing avoids overflow in count * size.
    if (count > static_cast<size_t>(s->remaining) / size) return 0;
    const size_t got = std::fread(buffer, size, count, s->file);
    s->remaining -= static_cast<int32_t>(got * size);
    return got;
}

size_t dbg_Read24As16(short* out, size_t count, const char* path) {
    if (out == nullptr) return 0;
    Slot* s = openSlot(path, "rb");
    if (s == nullptr) return 0;
    // Converts in blocks of 512 samples, so the stack use does not depend on count.
    uint8_t chunk[3 * 512];
    size_t done = 0;
    while (done < count) {
        const size_t want = std::min<size_t>(count - done, 512);
        const size_t got = std::fread(chunk, 3, want, s->file);
        dbg_Take24Bit(chunk, out + done, static_cast<int>(got));
        done += got;
        // A short block means the end of the file or a read error.
        if (got < want) break;
    }
    return done;
}

size_t dbg_ReadFloatAsInt16(short* out, size_t count, const char* path) {
    if (out == nullptr) return 0;
    Slot* s = openSlot(path, "rb");
    if (s == nullptr) return 0;
    // Input values are expected on the int16 scale, not between -1 and 1: 1000.7 becomes 1000 and
    // 0.5 becomes 0.
    float chunk[512];
    size_t done = 0;
    while (done < count) {
        const size_t want = std::min<size_t>(count - done, 512);
        const size_t got = std::fread(chunk, sizeof(float), want, s->file);
        for (size_t i = 0; i < got; ++i) {
            float v = chunk[i];
            if (!(v == v)) v = 0.f;  // no int16 stands for a NaN
            // The clamp has to precede the cast, because converting a float outside the range of
            // short is undefined.
            v = std::min(std::max(v, -32768.f), 32767.f);
            out[done + i] = static_cast<short>(v);
        }
        done += got;
        if (got < want) break;
    }
    return done;
}

// ---- WAV

int dbg_OpenWav(int* channels, int* sampleRate, int* bits, const char* path) {
    Slot* s = claimSlot(path);
    if (s == nullptr) return -1;
    // Opening always starts over, even when the path is already open; dbg_ReadLooped uses this to
    // rewind.
    if (s->file) std::fclose(s->file);
    s->file = std::fopen(path, "rb");
    if (s->file == nullptr) {
        freeSlot(s);
        return -20;
    }
    WavInfo info;
    const int result = parseWav(s->file, info);
    // Filled even when the header was rejected, so the caller can report what was found.
    if (channels) *channels = info.channels;
    if (sampleRate) *sampleRate = info.sampleRate;
    if (bits) *bits = info.bits;
    if (result < 0) {
        freeSlot(s);
        return result;
    }
    // The loop count is deliberately not touched here, since dbg_ReadLooped counts across
    // reopenings.
    s->remaining = info.dataBytes;
    return result;
}

size_t dbg_WriteWavData(const short* samples, size_t count, const char* path) {
    if (samples == nullptr) return 0;
    Slot* s = claimSlot(path);
    if (s == nullptr) return 0;
    if (s->file == nullptr) {
        s->file = std::fopen(path, "wb");
        if (s->file == nullptr) {
            freeSlot(s);
            return 0;
        }
        put32(s->header + 40, 0);
        // Reserves the first 44 bytes so the samples land in their final place. dbg_FinishWav must
        // be called later to put the real header there.
        if (std::fwrite(s->header, 1, kHeaderSize, s->file) != kHeaderSize) return 0;
    }
    const size_t written = std::fwrite(samples, 2, count, s->file);
    // Counts bytes over all channels: two calls with 480 shorts each make 1920.
    put32(s->header + 40, le32(s->header + 40) + static_cast<uint32_t>(2 * written));
    return written;
}

size_t dbg_WriteWavConstant(short value, size_t count, const char* path) {
    short copies[1024];
    std::fill_n(copies, 1024, value);
    size_t done = 0;
    while (done < count) {
        // 2500 samples go out as 1024, 1024 and 452; a count of 0 does not even create the file.
        const size_t n = std::min<size_t>(count - done, 1024);
        const size_t written = dbg_WriteWavData(copies, n, path);
        done += written;
        if (written < n) break;
    }
    return done;
}

size_t dbg_WriteWavDated(const short* samples, size_t count, const char* name) {
    char clock[16], path[kPathSize];
    // The time goes in front of the name: "mic.wav" at 09:05:07 becomes "09-05-07-mic.wav". A name
    // with a directory would therefore have its directory changed.
    clockText(clock, "%02d-%02d-%02d-");
    return joinPath(path, clock, name, "") ? dbg_WriteWavData(samples, count, path) : 0;
}

void dbg_FinishWav(int channels, int sampleRate, const char* path) {
    // Completes a file made by dbg_WriteWavData and frees its slot. Channels and rate are needed
    // only now, because the samples are stored the same way whatever they are.
    Slot* s = findSlot(path);
    if (s == nullptr) return;
    if (s->file) {
        // The byte count is read from the header as an argument, before fillHeader overwrites it.
        fillHeader(s->header, channels, sampleRate, le32(s->header + 40));
        if (std::fseek(s->file, 0, SEEK_SET) == 0) std::fwrite(s->header, 1, kHeaderSize, s->file);
    }
    freeSlot(s);
}

// ---- conversions

int dbg_WavToPcm(const char* name) {
    char out[kPathSize];
    WavInfo info;
    std::vector<uint8_t> data;
    // The suffix is added to the full name, so "a.wav" gives "a.wav.pcm". Reading comes before the
    // output is opened, so an unreadable input creates no file.
    if (!joinPath(out, "", name, ".pcm") || !readWavFile(name, info, data)) return 0;
    FILE* f = std::fopen(out, "wb");
    if (f == nullptr) return 0;
    const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok ? 1 : 0;
}

int dbg_PcmToWav(const char* name, int channels, int sampleRate) {
    char out[kPathSize];
    // The header has 16 bits for the channel count, hence the upper limit. The raw data is taken
    // to be 16-bit samples.
    if (!joinPath(out, "", name, ".wav") || channels < 1 || channels > 0xFFFF || sampleRate < 1) return 0;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return 0;
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
    std::fclose(f);
    return writeWavFile(out, channels, sampleRate, data.data(), data.size()) ? 1 : 0;
}

int dbg_SplitStereoWav(const char* name, int right) {
    char out[kPathSize];
    WavInfo info;
    std::vector<uint8_t> data;
    if (!joinPath(out, "", name, right ? "R.wav" : "L.wav") || !readWavFile(name, info, data)) return 0;
    if (info.channels != 2) {
        std::printf("error:channel = %d\n", info.channels);
        return 0;
    }
    if (info.bits != 16) return 0;
    // A frame is two 16-bit samples, 4 bytes; 10 bytes of data give 2 frames and the last 2 bytes
    // are dropped.
    const size_t frames = data.size() / 4;
    std::vector<uint8_t> mono(2 * frames);
    // The left sample is at offset 0 of each frame and the right one at offset 2. Copying bytes
    // keeps the file's byte order.
    for (size_t i = 0; i < frames; ++i) std::memcpy(&mono[2 * i], &data[4 * i + (right ? 2 : 0)], 2);
    return writeWavFile(out, 1, info.sampleRate, mono.data(), mono.size()) ? 1 : 0;
}

int dbg_MonoToStereoWav(const char* name) {
    char out[kPathSize];
    WavInfo info;
    std::vector<uint8_t> data;
    if (!joinPath(out, "", name, "2stereo.wav") || !readWavFile(name, info, data)) return 0;
    if (info.channels != 1) {
        std::printf("error:channel = %d\n", info.channels);
        return 0;
    }
    if (info.bits != 16) return 0;
    const size_t frames = data.size() / 2;
    std::vector<uint8_t> stereo(4 * frames);
    // Each sample is written to both channels, so the data doubles in size.
    for (size_t i = 0; i < frames; ++i) {
        std::memcpy(&stereo[4 * i], &data[2 * i], 2);
        std::memcpy(&stereo[4 * i + 2], &data[2 * i], 2);
    }
    return writeWavFile(out, 2, info.sampleRate, stereo.data(), stereo.size()) ? 1 : 0;
}

int dbg_CutWav(const char* name, const char* outName, int seconds) {
    char out[kPathSize];
    if (outName ? !joinPath(out, "", outName, "") : !joinPath(out, "", name, "cut.wav")) return 0;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return 0;
    WavInfo info;
    if (parseWav(f, info) < 0) {
        std::fclose(f);
        return 0;
    }
    if (info.bits != 16) {
        std::printf("error bit = %d\n", info.bits);
        std::fclose(f);
        return 0;
    }
    const int64_t perSecond = static_cast<int64_t>(info.sampleRate) * info.channels;
    // One second is perSecond * 2 bytes, so 26 * perSecond limits the cut to 13 seconds: at 48000
    // Hz mono, asking for 20 seconds skips 1248000 bytes. Negative seconds count as 0.
    const int64_t skip = std::min<int64_t>(static_cast<int64_t>(seconds > 0 ? seconds : 0) * perSecond * 2, 26 * perSecond);
    // What the file really holds after the skipped part, whatever its header says.
    const long start = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    const long end = std::ftell(f);
    const int64_t held = std::min<int64_t>(info.dataBytes, start >= 0 && end >= start ? end - start : 0);
    // Skipping past the end leaves zero bytes, and the result is a WAV file without samples.
    const int64_t len = held > skip ? held - skip : 0;
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len > 0 ? len : 1)));
    if (buffer == nullptr) {
        std::printf("malloc failed at %s ...len=%d\n", "dbg_CutWav", static_cast<int>(len));
        std::fclose(f);
        return 0;
    }
    const bool ok = std::fseek(f, start + static_cast<long>(skip), SEEK_SET) == 0 &&
                    std::fread(buffer, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len);
    std::fclose(f);
    const bool written = ok && writeWavFile(out, info.channels, info.sampleRate, buffer, static_cast<size_t>(len));
    std::free(buffer);
    return written ? 1 : 0;
}

int dbg_IsDualMono(const char* name) {
    // Returns 1 when the first two channels match, 0 when they differ, 2 for a mono file and -1
    // when the file cannot be used.
    FILE* f = name ? std::fopen(name, "rb") : nullptr;
    if (f == nullptr) return -1;
    WavInfo info;
    if (parseWav(f, info) < 0 || info.bits != 16 || info.channels < 1) {
        std::fclose(f);
        return -1;
    }
    if (info.channels == 1) {
        std::printf("mono file %s\n", name);
        std::fclose(f);
        return 2;
    }
    const size_t frameBytes = 2 * static_cast<size_t>(info.channels);
    std::vector<short> chunk(480 * static_cast<size_t>(info.channels));
    size_t left = static_cast<size_t>(info.dataBytes) / frameBytes;
    while (left > 0) {
        const size_t got = std::fread(chunk.data(), frameBytes, std::min<size_t>(left, 480), f);
        for (size_t i = 0; i < got; ++i) {
            const int d = chunk[i * info.channels] - chunk[i * info.channels + 1];
            // Small deviations are tolerated: a difference of 3 gives 9 and passes, 4 gives 16 and
            // does not.
            if (d * d > 9) {
                std::printf("%s lr not same\n", name);
                std::fclose(f);
                return 0;
            }
        }
        // Ends the loop when the file holds fewer frames than its header declares.
        if (got == 0) break;
        left -= got;
    }
    std::fclose(f);
    std::printf("%s lr same\n", name);
    return 1;
}

// ---- samples

void dbg_DeinterleaveInt16(const short* interleaved, int total, short** planes, int channels) {
    if (channels < 1 || total < 1) return;
    // total counts samples over all channels: 10 samples in 4 channels make 2 frames, and the last
    // 2 samples are ignored. Each plane needs room for that many frames.
    const int frames = total / channels;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) planes[c][i] = interleaved[i * channels + c];
}

void dbg_InterleaveInt16(short* interleaved, int total, short* const* planes, int channels) {
    if (channels < 1 || total < 1) return;
    // Reverses dbg_DeinterleaveInt16; samples beyond the last whole frame are left unchanged.
    const int frames = total / channels;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) interleaved[i * channels + c] = planes[c][i];
}

void dbg_DeinterleaveFloat(const float* interleaved, int total, float** planes, int channels) {
    if (channels < 1 || total < 1) return;
    const int frames = total / channels;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) planes[c][i] = interleaved[i * channels + c];
}

void dbg_InterleaveFloat(float* interleaved, int total, float* const* planes, int channels) {
    if (channels < 1 || total < 1) return;
    const int frames = total / channels;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i) interleaved[i * channels + c] = planes[c][i];
}

namespace {
// The order of a and b picks the direction: a < b splits stereo into left and right, otherwise,
// also when they are equal, left and right are merged into stereo.
template <typename T>
void splitOrMerge(int a, int b, T* stereo, T* left, T* right, int frames) {
    for (int i = 0; i < frames; ++i) {
        if (a < b) {
            left[i] = stereo[2 * i];
            right[i] = stereo[2 * i + 1];
        } else {
            stereo[2 * i] = left[i];
            stereo[2 * i + 1] = right[i];
        }
    }
}
}  // namespace

void dbg_SplitOrMergeInt16(int a, int b, short* stereo, short* left, short* right, int frames) {
    splitOrMerge(a, b, stereo, left, right, frames);
}

void dbg_SplitOrMergeInt32(int a, int b, int32_t* stereo, int32_t* left, int32_t* right, int frames) {
    splitOrMerge(a, b, stereo, left, right, frames);
}

void dbg_Take24Bit(const uint8_t* in, short* out, int count) {
    // Keeps the upper two of three little-endian bytes: 56 34 12 in hex becomes 0x1234.
    for (int i = 0; i < count; ++i) out[i] = static_cast<short>(in[3 * i + 1] | in[3 * i + 2] << 8);
}

int dbg_PeakAbs(const short* samples, int count) {
    int peak = 0;
    // Looks at every second sample, which in interleaved stereo is the first channel. The int
    // result can hold 32768, the magnitude of the lowest short.
    for (int i = 0; i < count; i += 2) peak = std::max(peak, samples[i] < 0 ? -samples[i] : +samples[i]);
    return peak;
}

void dbg_MinMax(const short* samples, int count, short* minimum, short* maximum) {
    // Starting from the opposite extremes makes the first sample replace both. Like dbg_PeakAbs,
    // the loop steps by two.
    short lo = SHRT_MAX, hi = SHRT_MIN;
    for (int i = 0; i < count; i += 2) {
        lo = std::min(lo, samples[i]);
        hi = std::max(hi, samples[i]);
    }
    if (count < 1) lo = hi = 0;
    if (minimum) *minimum = lo;
    if (maximum) *maximum = hi;
}

// ---- files

long dbg_FileSize(const char* path) {
    // Uses its own handle, so an open slot keeps its position; output still buffered in a slot is
    // not counted until it is flushed.
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) return -1;
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    std::fclose(f);
    return size;
}

int dbg_FileExists(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // Answers are remembered both ways, so a file created or deleted later is not noticed until
    // dbg_ResetAll. Longer paths do not fit the lists and are checked on every call.
    const bool listable = std::strlen(path) < kPathSize;
    if (listable) {
        for (const char* known : g_table.known)
            if (std::strcmp(known, path) == 0) return 1;
        for (const char* missing : g_table.missing)
            if (std::strcmp(missing, path) == 0) return 0;
    }
    const bool exists = access(path, F_OK) == 0;
    if (listable) {
        auto& list = exists ? g_table.known : g_table.missing;
        // When the list is full the answer is simply not stored, and the path is looked up on disk
        // each time.
        for (char* entry : list) {
            if (entry[0] == '\0') {
                std::strcpy(entry, path);
                break;
            }
        }
    }
    return exists ? 1 : 0;
}

// ---- text logs

namespace {

int logTo(const char* path, const char* mode, const char* file, const char* function, int line, bool tagged,
          const char* format, va_list args) {
    if (format == nullptr) return -1;
    // The slot stays open between messages, so the mode takes effect only on the first one.
    Slot* s = openSlot(path, mode);
    if (s == nullptr) return -1;
    int n = 0;
    if (tagged) {
        n = std::fprintf(s->file, "[%s][%s][%d]", file ? file : "", function ? function : "", line);
        if (n < 0) return -1;
    }
    const int m = std::vfprintf(s->file, format, args);
    // The result includes the tag: "[a.cpp][run][12]" is 16 characters, so a 3-character message
    // returns 19.
    return m < 0 ? -1 : n + m;
}

}  // namespace

int dbg_LogToFile(const char* path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = logTo(path, "at", nullptr, nullptr, 0, false, format, args);
    va_end(args);
    return n;
}

int dbg_LogToNewFile(const char* path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Truncates the file only when the path is first opened; later messages follow one another
    // until it is closed.
    const int n = logTo(path, "w", nullptr, nullptr, 0, false, format, args);
    va_end(args);
    return n;
}

int dbg_LogToFileMode(const char* path, int append, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Any append value other than 1 starts a new file.
    const int n = logTo(path, append == 1 ? "at" : "w", nullptr, nullptr, 0, false, format, args);
    va_end(args);
    return n;
}

int dbg_LogToFileTagged(const char* path, const char* file, const char* function, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = logTo(path, "at", file, function, line, true, format, args);
    va_end(args);
    return n;
}

int dbg_LogToFileTaggedMode(const char* path, int append, const char* file, const char* function, int line,
                            const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = logTo(path, append == 1 ? "at" : "w", file, function, line, true, format, args);
    va_end(args);
    return n;
}

// ---- dumps named after an object

long dbg_DumpWithPointerName(const void* data, size_t size, size_t count, const char* name, short value,
                             const void* pointer, int force) {
    if (name == nullptr) return 0;
    char marker[kPathSize];
    // Unless forced, the dump is enabled by a file with the base name. -54321 tells a disabled
    // dump apart from 0 elements written.
    if (force != 1 && (!joinPath(marker, g_table.base, name, "") || !dbg_FileExists(marker))) return -54321;
    char named[kPathSize];
    char address[32];
    std::snprintf(address, sizeof address, "%p", pointer);
    // The address in the name keeps dumps of different objects apart; dbg_DumpDated then adds the
    // base prefix and the time.
    if (!joinPath(named, "", name, address)) return 0;
    return static_cast<long>(dbg_DumpDated(data, size, count, named, value));
}

// ---- WAV pieces

int dbg_SplitWavByDuration(const char* name, int seconds, int skipFrames, int keepLast, int maxPieces) {
    WavInfo info;
    std::vector<uint8_t> data;
    if (name == nullptr || seconds < 1 || !readWavFile(name, info, data) || info.bits != 16 || info.channels < 1 ||
        info.sampleRate < 1)
        return -1;
    const size_t frameBytes = static_cast<size_t>(info.channels) * 2;
    const size_t frames = data.size() / frameBytes;
    const size_t skip = skipFrames > 0 ? std::min(frames, static_cast<size_t>(skipFrames)) : 0;
    const size_t pieceFrames = static_cast<size_t>(seconds) * static_cast<size_t>(info.sampleRate);
    // 20 ms of frames per copy (at least one frame).
    const size_t chunkFrames = std::max<size_t>(1, static_cast<size_t>(info.sampleRate) / 50);
    std::string list(name);
    const size_t slash = list.find_last_of('/');
    // The list goes next to the input: "/tmp/a.wav" leads to "/tmp/outfile.txt".
    list = (slash == std::string::npos ? std::string() : list.substr(0, slash + 1)) + "outfile.txt";
    int pieces = 0;
    for (size_t start = skip; start < frames; start += pieceFrames) {
        if (maxPieces > 0 && pieces >= maxPieces) break;
        const size_t n = std::min(pieceFrames, frames - start);
        // A 10-second file cut into 3-second pieces gives three full ones; the last second becomes
        // a fourth only when keepLast is 1.
        if (n < pieceFrames && keepLast != 1) break;
        char path[kPathSize];
        char index[16];
        std::snprintf(index, sizeof index, "%d", pieces);
        // Pieces are numbered from 0 after the full input name, as in "a.wav0.wav".
        if (!joinPath(path, name, index, ".wav")) return pieces;
        FILE* f = std::fopen(path, "wb");
        if (f == nullptr) return pieces;
        uint8_t h[kHeaderSize];
        fillHeader(h, info.channels, info.sampleRate, static_cast<uint32_t>(n * frameBytes));
        bool ok = std::fwrite(h, 1, kHeaderSize, f) == kHeaderSize;
        for (size_t done = 0; ok && done < n; done += chunkFrames) {
            const size_t c = std::min(chunkFrames, n - done);
            ok = std::fwrite(data.data() + (start + done) * frameBytes, frameBytes, c, f) == c;
        }
        // fclose is tested first so the file is closed even after a failed write. The return value
        // counts only the pieces completed before.
        if (std::fclose(f) != 0 || !ok) return pieces;
        ++pieces;
        // Opened for appending, so repeated runs add to the list. A list that cannot be opened
        // does not stop the splitting.
        if (FILE* l = std::fopen(list.c_str(), "a")) {
            std::fprintf(l, "%s\n", path);
            std::fclose(l);
        }
    }
    return pieces;
}

// ---- strings

int dbg_CopyUntilChar(char* out, size_t outSize, const char* in, char c) {
    if (out == nullptr || outSize == 0) return -1;
    out[0] = '\0';
    if (in == nullptr) return -1;
    const char* end = std::strchr(in, c);
    // strchr also finds the terminator, so a search for '\0' has to be refused separately.
    if (end == nullptr || c == '\0') return -1;
    const size_t n = static_cast<size_t>(end - in);
    // At most 500 characters are copied, however large the buffer, and one byte must remain for
    // the terminator.
    if (n > 500 || n >= outSize) return -1;
    std::memcpy(out, in, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

// Stops at the first dot, whereas dbg_StripExtension cuts at the last: "a.b.wav" gives "a" here
// and "a.b" there.
int dbg_CopyUntilDot(char* out, size_t outSize, const char* in) { return dbg_CopyUntilChar(out, outSize, in, '.'); }

int dbg_StripExtension(char* out, size_t outSize, const char* in) {
    return dbg_ReplaceExtension(out, outSize, in, "");
}

int dbg_ReplaceExtension(char* out, size_t outSize, const char* in, const char* ext) {
    if (out == nullptr || outSize == 0) return -1;
    out[0] = '\0';
    if (in == nullptr || ext == nullptr) return -1;
    const char* dot = std::strrchr(in, '.');
    // Without a dot the whole input is the stem and ext is appended. ext brings its own dot:
    // "a.b.wav" with ".pcm" gives "a.b.pcm" and returns 7.
    const size_t stem = dot ? static_cast<size_t>(dot - in) : std::strlen(in);
    const size_t extLength = std::strlen(ext);
    if (stem + extLength >= outSize) return -1;
    std::memcpy(out, in, stem);
    std::memcpy(out + stem, ext, extLength + 1);
    return static_cast<int>(stem + extLength);
}

namespace {
// from is a set of characters, not a substring. The text is changed in place and keeps its length:
// "a: b" becomes "a__b" for the set ": ".
void replaceAll(char* s, const char* from) {
    if (s == nullptr) return;
    for (; *s != '\0'; ++s)
        if (std::strchr(from, *s) != nullptr) *s = '_';
}
}  // namespace

void dbg_SanitizeName(char* s) { replaceAll(s, ": "); }
void dbg_SanitizeName2(char* s) { replaceAll(s, " *:"); }

int dbg_HasArg(const char* const* args, int count, const char* key) {
    if (args == nullptr || key == nullptr) return -1;
    for (int i = 0; i < count; ++i)
        if (args[i] != nullptr && std::strcmp(args[i], key) == 0) return i;
    return -1;
}

int dbg_FindArgValue(const char* const* args, int count, const char* key, char* out, size_t outSize) {
    if (out == nullptr || outSize < 2) return -1;
    const int at = dbg_HasArg(args, count, key);
    const char* value = at >= 0 && at + 1 < count ? args[at + 1] : nullptr;
    const size_t n = value ? std::strlen(value) : 0;
    // The value needs two more bytes, for the trailing space and the terminator.
    if (value == nullptr || n + 2 > outSize) {
        std::strcpy(out, " ");
        // A key in last place has no value but still returns its index; a missing key and a value
        // that is too long both return -1.
        return value == nullptr ? at : -1;
    }
    // Turns "a=b" into "a b ", with the space after it added below.
    for (size_t i = 0; i < n; ++i) out[i] = value[i] == '=' ? ' ' : value[i];
    out[n] = ' ';
    out[n + 1] = '\0';
    return at;
}

int dbg_Format(char* out, size_t outSize, const char* format, ...) {
    if (out == nullptr || outSize == 0 || format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, outSize, format, args);
    va_end(args);
    // Text that does not fit returns -1, though out then still holds the terminated beginning of
    // it.
    return n < 0 || static_cast<size_t>(n) >= outSize ? -1 : n;
}

char* dbg_ReadTextFile(const char* path) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        std::printf("打开文件%s错误\n", path ? path : "");
        return nullptr;
    }
    std::vector<char> text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.insert(text.end(), buffer, buffer + n);
    std::fclose(f);
    // The result comes from malloc and belongs to the caller, who must release it with free. The
    // extra byte is for the terminator.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// ---- shell

extern char** environ;

int dbg_RunCommand(const char* command, int quiet) {
    // The quiet form once built "<command> > /dev/null 2>&1" in 600 bytes:
    // longer commands are refused rather than cut.
    constexpr size_t kCommandBuffer = 600;
    if (command == nullptr || std::strlen(command) >= kCommandBuffer) return -1;
    // strtok_r writes terminators into its input, so it works on a copy.
    char words[kCommandBuffer];
    std::strcpy(words, command);
    // 599 characters hold at most 300 words separated by single blanks; one more entry takes the
    // closing null.
    char* argv[kCommandBuffer / 2 + 1];
    size_t argc = 0;
    char* save = nullptr;
    // The command is split only at spaces and tabs and no shell runs it, so quotes, pipes and
    // wildcards reach the program as plain text.
    for (char* w = strtok_r(words, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save)) argv[argc++] = w;
    argv[argc] = nullptr;
    if (argc == 0) return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (quiet == 1) {
        // Output must be redirected first, because the next action makes the error stream a copy
        // of it.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so it is repeated.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 9 returns 137, following the shell convention.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
