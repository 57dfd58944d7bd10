// orvia-host decode for AVS3 (Audio Vivid) streams: files of concatenated
// frames (header and payload each), split with the decoder library's own
// header parser and decoded frame by frame through "libav3adec"; raw PCM or
// a WAV file out, and the frames' metadata records printed on request.
#pragma once

#include <string>
#include <vector>

#include <orvia_platform/decoder_driver.h>

struct AVDictionary;

namespace orvia_host {

struct Av3aDecodeRequest {
    const FFExternalDecoder* decoder = nullptr;
    AVDictionary** options = nullptr;  // "av3a_model" is added when missing
    std::vector<std::string> plugins;
    std::string input;
    std::string output;
    bool wav = false;       // a 16-bit PCM WAV file instead of raw samples
    bool metadata = false;  // print each frame's metadata record
};

bool isAv3aDecoder(const FFExternalDecoder* decoder);

// The whole command for an AVS3 stream; returns an exit code.
int decodeAv3a(const Av3aDecodeRequest& request);

}  // namespace orvia_host
