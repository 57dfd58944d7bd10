// The effect library's debug toolkit: raw PCM and WAV files addressed by
// path, WAV conversions and sample routines, for inspecting audio during
// development. Within the library only the two float channel routines are
// called (by the mix stage).
//
// Files are kept in a process-wide table of 200 slots: the first use of a
// path claims the first free slot, opens the file and keeps it open until it
// is closed. With every slot taken an operation on a new path does nothing and
// returns 0 (-1 for dbg_OpenWav). Paths longer than 511 bytes are refused the
// same way (never cut short, so two long names cannot meet in one slot).
// Frame i of an interleaved buffer holds channel c at i x channels + c.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- slots
size_t dbg_WriteFile(const void* data, size_t size, size_t count, const char* path);  // fwrite, "wb" on first use
size_t dbg_ReadFile(void* buffer, size_t size, size_t count, const char* path);       // fread, "rb" on first use
void dbg_CloseFile(const char* path);
void dbg_FlushAll();
void dbg_CloseAll();  // flush, close and free every slot
void dbg_ResetAll();  // close every file and clear all tables (slots and the existence lists)

// ---- PCM
// Writes `count` items of `size` bytes to `name` (dated == 1: to name +
// "HH-MM-SS" of the local time + ".pcm"). Null data with size 2 writes `count`
// copies of `value` (at most 2112). Returns the items written.
size_t dbg_WritePcm(const void* data, size_t size, size_t count, const char* name, short value, int dated);
// "/sdcard/" + name, or the base-directory prefix + name. type 0 returns -321;
// 1 writes plainly, 2 dated; -1 and -2 do the same only when the base prefix +
// path exists; other types do nothing (0).
long dbg_DumpToSdcard(const void* data, size_t size, size_t count, const char* name, short value, int type);
long dbg_DumpToBaseDir(const void* data, size_t size, size_t count, const char* name, short value, int type);
size_t dbg_DumpDated(const void* data, size_t size, size_t count, const char* name, short value);
size_t dbg_ReadFromBaseDir(void* buffer, size_t size, size_t count, const char* name);
int dbg_ReadLoopedFromBaseDir(void* buffer, size_t size, size_t count, const char* name, int loops, int skipHeader);
int dbg_BaseFileExists(const char* name);

// ---- reading
// Reads count items; on a short read closes, reopens (skipping the WAV header
// when skipHeader is 1) and reads on, while loops <= 0 or fewer than `loops`
// reopenings have happened. Returns the number of reopenings of this slot.
int dbg_ReadLooped(void* buffer, size_t size, size_t count, const char* path, int loops, int skipHeader);
// Reads only when the slot's remaining WAV data (dbg_OpenWav) covers the
// request; lowers it. Returns the items read.
size_t dbg_ReadRemaining(void* buffer, size_t size, size_t count, const char* path);
// count 24-bit little-endian samples, their upper 16 bits. Returns samples read.
size_t dbg_Read24As16(short* out, size_t count, const char* path);
// count floats on the int16 scale, clamped to -32768..32767 and truncated.
size_t dbg_ReadFloatAsInt16(short* out, size_t count, const char* path);

// ---- WAV
// Opens the WAV file of `path` in its slot and leaves it at the start of the
// samples. Returns the data chunk's size, or -1 (no slot), -20 (a read
// failed), -2 (block align is not channels x bits / 8), -3 (format not 1,
// 0xFFFE or 3), -4..-7 ("RIFF"), -8..-11 ("WAVE"), -12..-15 ("fmt "),
// -16 (no "data" chunk where expected).
int dbg_OpenWav(int* channels, int* sampleRate, int* bits, const char* path);
// 16-bit samples after a 44-byte header written as a placeholder on first
// use; the header's data size counts the bytes written.
size_t dbg_WriteWavData(const short* samples, size_t count, const char* path);
size_t dbg_WriteWavConstant(short value, size_t count, const char* path);
// Into "HH-MM-SS-" + name (local time).
size_t dbg_WriteWavDated(const short* samples, size_t count, const char* name);
// Fills in the header (PCM, 16 bits), writes it at the start, closes the file
// and frees the slot. A path with no slot: nothing.
void dbg_FinishWav(int channels, int sampleRate, const char* path);

// ---- conversions (1 done, 0 refused or failed)
int dbg_WavToPcm(const char* name);                               // data to name + ".pcm"
int dbg_PcmToWav(const char* name, int channels, int sampleRate);  // name + ".wav"
int dbg_SplitStereoWav(const char* name, int right);              // name + "L.wav" / "R.wav"
int dbg_MonoToStereoWav(const char* name);                        // name + "2stereo.wav"
// Skips min(seconds x rate x channels x 2, 26 x rate x channels) bytes of
// samples; into outName, or name + "cut.wav" when it is null.
int dbg_CutWav(const char* name, const char* outName, int seconds);
// 2 for a mono file; 1 when every frame's (left - right)^2 is at most 9,
// else 0; -1 for a file that cannot be read as WAV.
int dbg_IsDualMono(const char* name);

// ---- samples
void dbg_DeinterleaveInt16(const short* interleaved, int total, short** planes, int channels);
void dbg_InterleaveInt16(short* interleaved, int total, short* const* planes, int channels);
// Splits `total` interleaved values into `channels` planes of total/channels.
void dbg_DeinterleaveFloat(const float* interleaved, int total, float** planes, int channels);
// Joins `channels` planes of total/channels values into `total` interleaved values.
void dbg_InterleaveFloat(float* interleaved, int total, float* const* planes, int channels);
// Stereo `frames` frames into left and right when a < b, else left and right
// into stereo.
void dbg_SplitOrMergeInt16(int a, int b, short* stereo, short* left, short* right, int frames);
void dbg_SplitOrMergeInt32(int a, int b, int32_t* stereo, int32_t* left, int32_t* right, int frames);
// The upper 16 bits of `count` 24-bit little-endian samples.
void dbg_Take24Bit(const uint8_t* in, short* out, int count);
// Over the even-indexed samples (the first channel of stereo).
int dbg_PeakAbs(const short* samples, int count);
void dbg_MinMax(const short* samples, int count, short* minimum, short* maximum);

// ---- files
long dbg_FileSize(const char* path);  // -1 when it cannot be opened
// Existence, remembered in a list of known and a list of missing paths.
int dbg_FileExists(const char* path);

// ---- text logs
// printf-style text appended to the slot of `path` ("at" on first use), or
// written anew ("w" on first use), or either by `append` (1: "at", else "w").
// The tagged forms put "[file][function][line]" in front. Each returns the
// characters written, or -1 (no slot, or the file cannot be opened).
int dbg_LogToFile(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
int dbg_LogToNewFile(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
int dbg_LogToFileMode(const char* path, int append, const char* format, ...) __attribute__((format(printf, 3, 4)));
int dbg_LogToFileTagged(const char* path, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int dbg_LogToFileTaggedMode(const char* path, int append, const char* file, const char* function, int line,
                            const char* format, ...) __attribute__((format(printf, 6, 7)));

// ---- dumps named after an object
// Writes like dbg_DumpDated into the base prefix + name + "%p" of `pointer`
// (one file per object) when `force` is 1 or when the marker file (the base
// prefix + name) exists; returns the items written, or -54321 when neither
// holds.
long dbg_DumpWithPointerName(const void* data, size_t size, size_t count, const char* name, short value,
                             const void* pointer, int force);

// ---- WAV pieces
// Cuts the 16-bit WAV file `name`, after skipping `skipFrames` frames, into
// pieces of `seconds` seconds: name + "0.wav", name + "1.wav", ... (at most
// `maxPieces`; no limit when it is 0 or less), copied in chunks of 20 ms. A
// shorter last piece is written only when `keepLast` is 1. The path of every
// finished piece is appended, one a line, to "outfile.txt" in the folder of
// `name`. Returns the pieces written, or -1 (not readable as 16-bit WAV, or
// seconds below 1).
int dbg_SplitWavByDuration(const char* name, int seconds, int skipFrames, int keepLast, int maxPieces);

// ---- strings (every output is bounded by its size and always terminated)
// The text of `in` before the first `c` (at most 500 characters); its length,
// or -1 when `in` has no `c` (out is then empty).
int dbg_CopyUntilChar(char* out, size_t outSize, const char* in, char c);
int dbg_CopyUntilDot(char* out, size_t outSize, const char* in);
// `in` up to its last "." (all of it when it has none); `ext` put in place of
// the extension. Return the length, or -1 when the result does not fit.
int dbg_StripExtension(char* out, size_t outSize, const char* in);
int dbg_ReplaceExtension(char* out, size_t outSize, const char* in, const char* ext);
// In place: ":" and " " to "_"; the second form also "*".
void dbg_SanitizeName(char* s);
void dbg_SanitizeName2(char* s);
// Finds `key` among `count` strings: returns its position (-1 when absent).
// dbg_FindArgValue copies the entry after it with "=" turned into " " and one
// " " appended, or " " when there is no such entry.
int dbg_HasArg(const char* const* args, int count, const char* key);
int dbg_FindArgValue(const char* const* args, int count, const char* key, char* out, size_t outSize);
// vsnprintf into out; the length, or -1 when it does not fit.
int dbg_Format(char* out, size_t outSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The whole file as a terminated text the caller frees with free(); null
// (and a message) when it cannot be read.
char* dbg_ReadTextFile(const char* path);

// ---- shell
// Runs the caller's command: its words (split at blanks and tabs) are the
// program and its arguments, started directly, with no shell in between, so
// that nothing in the text is interpreted (no ";", "|", "$", redirections or
// quotes). quiet == 1 sends the program's output and errors to /dev/null.
// A command of 600 bytes or more (what the quiet form's buffer holds with its
// redirection) is refused. Returns the program's exit code, -1 when it is
// refused or cannot be started, 128 + n when signal n ended it.
int dbg_RunCommand(const char* command, int quiet);
