// orvia-host filter -f vivid: the Audio Vivid filter renders only frames that
// carry the AVS3 decoder's metadata record, in blocks of the AVS3 frame length.
// A multichannel file has neither: its decoded audio is cut into blocks of 1024
// samples, and each block carries a record that places every channel at its
// loudspeaker, turned by the listener's head orientation.
#pragma once

#include <string>
#include <vector>

struct AVAudioFifo;
struct AVFrame;

namespace orvia_host {

bool isVividFilter(const std::string& name);

// A decoded AVS3 frame's metadata record turned by the head orientation (in
// degrees, as VividFeeder takes it): the positions of its objects and of its
// loudspeakers at given positions. A scene the tool cannot turn (a bed of a
// standard layout, ambisonics) fails with a message when an angle is not 0.
bool turnDecodedScene(AVFrame* frame, float yawDeg, float pitchDeg, float rollDeg, std::string* error);

// Whether a decoded AVS3 frame's metadata record describes the scene (carries
// static metadata). The Audio Vivid filter drops every frame until one does:
// it has nothing to place the channels with before.
bool describesScene(const AVFrame* frame);

// The filter reads a frame's channel layout as its low 32 bits, sign-extended
// (as every audio filter of the player does): a layout with loudspeakers
// beyond bit 30 (16 channels: hexadecagonal) comes out invalid and the
// filter cannot build its conversion. Such a frame is handed over without a
// layout, which the filter reads as the usual one of its channel count.
void fitLayoutForFilter(AVFrame* frame);

class VividFeeder {
public:
    // Head orientation in degrees: a positive yaw moves the sound field to the
    // left (the head turns right), a positive pitch moves it up, a positive
    // roll tilts it toward the left.
    VividFeeder(float yawDeg, float pitchDeg, float rollDeg);
    ~VividFeeder();
    VividFeeder(const VividFeeder&) = delete;
    VividFeeder& operator=(const VividFeeder&) = delete;

    // Takes `frame` (and frees it); appends the blocks now complete, which the
    // caller owns. False with a message on a frame it cannot use.
    bool add(AVFrame* frame, std::vector<AVFrame*>* blocks, std::string* error);
    // The rest, zero-padded to a whole block.
    bool finish(std::vector<AVFrame*>* blocks, std::string* error);

private:
    AVFrame* block(std::string* error);
    bool start(const AVFrame* first, std::string* error);

    float yaw, pitch, roll;
    AVAudioFifo* fifo = nullptr;
    AVFrame* layoutOf = nullptr;  // the first frame's format, without samples
    std::vector<unsigned char> record;
    int64_t pts = 0;
};

}  // namespace orvia_host
