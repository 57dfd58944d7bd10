// orvia-host decode for AVS3 (Audio Vivid) streams: files of concatenated
// frames (header and payload each), split with the decoder library's own
// header parser and decoded frame by frame through "libav3adec"; raw PCM or
// a WAV file out, and the frames' metadata records printed on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <orvia_platform/decoder_driver.h>

struct AVDictionary;
struct Avs3Decoder;
struct AVFrame;
struct AVPacket;

namespace orvia_host {

struct Av3aDecodeRequest {
    const FFExternalDecoder* decoder = nullptr;
    AVDictionary** options = nullptr;  // "av3a_model" is added when missing
    std::vector<std::string> plugins;
    std::string input;
    std::string output;
    bool wav = false;       // a 16-bit PCM WAV file instead of raw samples
    bool discard = false;   // decode and count only: no file, no MD5 (the road without its output)
    bool metadata = false;  // print each frame's metadata record
};

bool isAv3aDecoder(const FFExternalDecoder* decoder);

// An AVS3 stream file cut into frames, the one way decode, filter and play
// read it. Every frame of a stream has the configuration (and so the size)
// of its first; a span where no such header can be read (a damaged header,
// bytes lost or inserted) is skipped up to the next header that starts a run
// of frames, and the frames it held are kept as lost frames, so the audio
// after them keeps its time. Bytes too few for a frame are only counted.
struct Av3aSplit {
    struct Range {
        size_t offset, size;  // size 0: a frame lost in a span without a header
    };
    struct Gap {
        size_t firstFrame, frames;  // the lost frames' places in `frames`
        size_t offset, bytes;       // the span in the file
    };
    std::vector<Range> frames;
    std::vector<Gap> gaps;
    size_t skipped = 0;     // bytes in spans too short to have held a frame
    size_t frameBytes = 0;  // the size of each frame (0: no frame found)
    bool ambisonic = false;
    std::string content;    // its channels in words
    // A last frame the file cuts short (left out): its offset and the size
    // its header gives; a size of 0 when the file ends on a whole frame.
    std::pair<size_t, size_t> cut{0, 0};
    size_t decodable() const {
        size_t k = 0;
        for (const Range& r : frames) k += r.size > 0;
        return k;
    }
};
Av3aSplit splitAv3aStream(const std::vector<uint8_t>& stream,
                          int16_t (*parseHeader)(Avs3Decoder*, const uint8_t*, int16_t, uint16_t*));

// Whether a decoded AVS3 frame carries the decoder's metadata record.
bool carriesMetadataRecord(const AVFrame* frame);

// The whole command for an AVS3 stream; returns an exit code.
int decodeAv3a(const Av3aDecodeRequest& request);

// Decoded frames of an AVS3 stream file, one by one, as the player's decoder
// gives them: through "libav3adec" with the tree's default model, each frame
// carrying the decoder's metadata record as its opaque_ref. A frame the
// decoder refuses is lost alone (counted) and a frame of silence keeps its
// place, so the audio after it keeps its time.
class Av3aFrameSource {
public:
    ~Av3aFrameSource();
    // True when a loaded plug-in registers "libav3adec" and the file starts
    // with an AVS3 frame header it accepts.
    static bool isAv3aStream(const std::vector<std::string>& plugins, const std::string& path);
    bool open(const std::vector<std::string>& plugins, const std::string& path, std::string* error);
    // Null at the end, or on an error (*error then says which).
    AVFrame* next(std::string* error);
    size_t frames() const;
    size_t lost() const { return lost_; }
    // A last frame the file cuts short (left out): its offset in the file and
    // the size its header gives; a size of 0 when the file ends on a whole
    // frame.
    std::pair<size_t, size_t> cutShort() const { return split_.cut; }
    size_t bytes() const { return stream_.size(); }
    // Whether the stream is ambisonics, and what its channels are in words
    // ("a 2-channel bed and 2 objects").
    bool ambisonic() const { return split_.ambisonic; }
    const std::string& content() const { return split_.content; }

private:
    std::vector<uint8_t> stream_;
    Av3aSplit split_;
    size_t at_ = 0, lost_ = 0;
    size_t owed_ = 0;           // lost before any frame was decoded
    AVFrame* last_ = nullptr;   // the last decoded frame: the format of the silence
    int16_t (*parse_)(Avs3Decoder*, const uint8_t*, int16_t, uint16_t*) = nullptr;
    uint16_t (*crc16_)(const uint8_t*, int32_t) = nullptr;
    std::unique_ptr<tornel::DecoderSession> session_;
    AVPacket* packet_ = nullptr;
    std::vector<AVFrame*> ready_;
};

}  // namespace orvia_host
