// Writes decoded frames as raw bytes and keeps the MD5 of everything written:
// video planes cropped to the frame's size, one sample per byte up to 8 bits
// and 16-bit little-endian above (the formats' own layout); audio interleaved.
// 16-bit audio can go into a WAV file instead, written as the frames come.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct AVFrame;
struct AVMD5;

namespace orvia_host {

class RawOutput {
public:
    RawOutput() = default;
    ~RawOutput();
    RawOutput(const RawOutput&) = delete;
    RawOutput& operator=(const RawOutput&) = delete;

    // Opens the file for writing (an empty path: no file, the MD5 only);
    // false with a message in *error. Without `hash` frames are only
    // counted (no file, no MD5), for timing a decoder.
    bool open(const std::string& path, std::string* error, bool hash = true);
    // Opens a 16-bit PCM WAV file: its canonical 44-byte header goes out
    // before the first samples (the first frame gives the channels and the
    // rate), the samples as they come, and close() fills in the header's
    // sizes. The MD5 and bytes() count the samples alone. Audio beyond
    // `maxData` bytes (what the header's 32-bit sizes can describe) is
    // refused.
    bool openWav(const std::string& path, std::string* error, uint64_t maxData = kWavMaxData);
    static constexpr uint64_t kWavMaxData = 0xFFFFFFFFull - 36;
    // Appends one frame; false with a message in *error.
    bool writeVideo(const AVFrame* frame, std::string* error);
    bool writeAudio(const AVFrame* frame, std::string* error);
    // Closes the file; false when the data could not be written completely.
    bool close(std::string* error);
    // Closes the file and removes it (the output of a run that failed: no
    // partial file is left behind). Only a regular file this writer made
    // is removed, never a device or pipe it was pointed at.
    void discard();

    // Empty when frames were only counted.
    std::string md5Hex();
    int64_t bytes() const { return bytes_; }
    int64_t frames() const { return frames_; }

private:
    bool write(const uint8_t* data, size_t size, std::string* error);
    bool writeWavHeader(const AVFrame* first, std::string* error);
    bool finishWav(std::string* error);

    FILE* file_ = nullptr;
    std::string path_;
    AVMD5* md5_ = nullptr;
    int64_t bytes_ = 0;
    int64_t frames_ = 0;
    std::string buffer_;
    bool regular_ = false;  // the file is a regular file (removable by discard)
    bool wav_ = false;
    bool headerWritten_ = false;
    int wavChannels_ = 0, wavRate_ = 0;  // what the header describes
    uint64_t maxData_ = 0;
};

}  // namespace orvia_host
