// A scripted stand-in for libSRQIV's three calls the filter makes: tests set
// the result codes and how long a frame call takes on the host's manual
// clock, and read back every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_srqiv {

struct InitCall {
    const void* unused1;
    const void* unused2;
    std::string model_path;
    int update_interval_s;
    int selector;
};

struct FrameCall {
    uint64_t handle;
    int32_t width, height;
    uint32_t input_texture;
    int32_t is_external;
    const float* texture_transform;
    uint32_t output_texture;
    uint8_t add_watermark;
};

struct Script {
    int init_code = 0;
    uint64_t handle = 0x5E5E;
    int frame_code = 0;
    // Every frame call moves the manual clock on by this much.
    int64_t frame_ms = 0;
};

// The script, and what the calls recorded; reset() restores the defaults.
void reset();
void set_script(const Script& script);
std::vector<InitCall> init_calls();
std::vector<FrameCall> frame_calls();
std::vector<uint64_t> released_handles();

// A frame call with code 0 hands out this texture (input + kTextureStep) at
// twice the size.
constexpr uint32_t kTextureStep = 1000;

}  // namespace fake_srqiv
