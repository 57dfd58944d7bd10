// Binaural surround renderer: mono, stereo, 5.1, 7.1 and first-order
// ambisonic input rendered to headphone stereo, turned with the listener's
// head. The subset of the Resonance Audio interface the spatial audio filter
// uses, built here over libspatialaudio (encoding and HRTF binauralisation)
// with a SOFA HRTF read through libmysofa.
#pragma once

#include <cstddef>

namespace vraudio {

class BinauralSurroundRenderer {
public:
    // Channel counts per format: 1, 2, 6, 4, 9, 16, 6, 11, 18 and 8 for
    // formats 1 to 10. This renderer takes kSurroundMono, kSurroundStereo,
    // kSurroundFiveDotOne, kFirstOrderAmbisonics and kSurroundSevenDotOne;
    // Create refuses the others.
    enum SurroundFormat {
        kInvalid = 0,
        kSurroundMono = 1,
        kSurroundStereo = 2,
        kSurroundFiveDotOne = 3,
        kFirstOrderAmbisonics = 4,
        kSecondOrderAmbisonics = 5,
        kThirdOrderAmbisonics = 6,
        kFirstOrderAmbisonicsWithNonDiegeticStereo = 7,
        kSecondOrderAmbisonicsWithNonDiegeticStereo = 8,
        kThirdOrderAmbisonicsWithNonDiegeticStereo = 9,
        kSurroundSevenDotOne = 10,
    };

    // Null for a refused format, a frame count of 0, or an HRTF that cannot be
    // loaded. The HRTF is the SOFA file named by ORVIA_RESONANCE_SOFA, or
    // Debian's MIT KEMAR set.
    static BinauralSurroundRenderer* Create(size_t frames_per_buffer, int sample_rate_hz,
                                            SurroundFormat format);
    static size_t ChannelCount(int format);

    virtual ~BinauralSurroundRenderer() = default;

    // Input of exactly frames_per_buffer frames of the format's channel count;
    // false (input ignored) otherwise.
    virtual bool AddInterleavedInput(const float* input_buffer, size_t num_channels,
                                     size_t num_frames) = 0;
    // The stereo block rendered from the last input: num_frames (which must be
    // frames_per_buffer), or 0 when no input is waiting.
    virtual size_t GetInterleavedStereoOutput(float* output_buffer, size_t num_frames) = 0;
    // Head orientation as a quaternion in the renderer's frame (+x right,
    // +y up, +z backwards).
    virtual void SetHeadRotation(float x, float y, float z, float w) = 0;
    // Position of virtual source `id` (a loudspeaker of the format) in the
    // renderer's frame; the source's direction is what matters.
    virtual void SetSourcePosition(int source_id, float x, float y, float z) = 0;
};

// The renderer with the system's additions.
class BinauralSurroundRendererImpl : public BinauralSurroundRenderer {
public:
    // Yaw about the vertical axis (negated), then pitch about the lateral axis,
    // then roll about the forward axis, in degrees.
    virtual void SetHeadRotationDegrees(float yaw, float pitch, float roll);
    virtual void SetSourcePositionById(int source_id, float x, float y, float z);
};

}  // namespace vraudio
