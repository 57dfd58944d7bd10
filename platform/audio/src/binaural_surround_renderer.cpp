// The renderer places one virtual loudspeaker per input channel and renders
// each straight through the SOFA HRTF's measured pair for its direction
// relative to the head (SpeakerHrirs); a turning head fades from the old
// responses to the new ones across a block, so it does not click.
//
// A first-order field is taken as it comes, turned by the inverse of the head
// rotation (moving linearly across a block) and rendered with
// libspatialaudio's binauraliser, which derives from the HRTF one filter per
// ambisonic channel and ear. The renderer reads those filters off it once and
// applies them itself over FFTW (AmbisonicEarFilters): four forward
// transforms and two inverse ones a block, and no allocation while rendering.
#include <vraudio/binaural_surround_renderer.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <spatialaudio/AmbisonicBinauralizer.h>
#include <spatialaudio/BFormat.h>

#include <orvia_audio/ambisonic_ear_filters.h>
#include <orvia_audio/speaker_hrirs.h>

namespace vraudio {
namespace {

constexpr const char* kDefaultSofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
constexpr float kPiF = 3.1415925f;

struct Vec3 {
    double x, y, z;
};
using Mat3 = double[3][3];

// Directions are kept in the ambisonic frame: +x front, +y left, +z up. The
// interface's frame is +x right, +y up, +z backwards.
Vec3 fromInterfaceFrame(double x, double y, double z) { return {-z, -x, y}; }
Vec3 toInterfaceFrame(const Vec3& v) { return {-v.y, v.z, -v.x}; }

Vec3 mul(const Mat3 m, const Vec3& v) {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

// World to head rotation in the ambisonic frame, from the head's quaternion.
void worldToHead(const float q[4], Mat3 out) {
    double x = q[0], y = q[1], z = q[2], w = q[3];
    double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (n == 0.0) {
        x = y = z = 0.0;
        w = 1.0;
    } else {
        x /= n, y /= n, z /= n, w /= n;
    }
    // Head to world in the interface frame.
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    // out = C^T r^T C with v_interface = C v_ambisonic.
    for (int col = 0; col < 3; ++col) {
        Vec3 e{col == 0 ? 1.0 : 0.0, col == 1 ? 1.0 : 0.0, col == 2 ? 1.0 : 0.0};
        Vec3 v = toInterfaceFrame(e);
        Vec3 t{r[0][0] * v.x + r[1][0] * v.y + r[2][0] * v.z, r[0][1] * v.x + r[1][1] * v.y + r[2][1] * v.z,
               r[0][2] * v.x + r[1][2] * v.y + r[2][2] * v.z};
        Vec3 a = fromInterfaceFrame(t.x, t.y, t.z);
        out[0][col] = a.x;
        out[1][col] = a.y;
        out[2][col] = a.z;
    }
}

Vec3 direction(double azimuthDeg, double elevationDeg) {
    double a = azimuthDeg * M_PI / 180.0, e = elevationDeg * M_PI / 180.0;
    return {std::cos(a) * std::cos(e), std::sin(a) * std::cos(e), std::sin(e)};
}

class Renderer final : public BinauralSurroundRendererImpl {
public:
    bool configure(size_t frames, int rate, SurroundFormat format) {
        frames_ = frames;
        format_ = format;
        channels_ = ChannelCount(format);
        static const double kMono[] = {0};
        static const double kStereo[] = {30, -30};
        static const double k51[] = {30, -30, 0, 0, 110, -110};
        static const double k71[] = {30, -30, 0, 0, 90, -90, 150, -150};
        const double* azimuths = nullptr;
        switch (format) {
            case kSurroundMono: azimuths = kMono; break;
            case kSurroundStereo: azimuths = kStereo; break;
            case kSurroundFiveDotOne: azimuths = k51; break;
            case kSurroundSevenDotOne: azimuths = k71; break;
            case kFirstOrderAmbisonics: break;
            default: return false;
        }
        const char* env = std::getenv("ORVIA_RESONANCE_SOFA");
        std::string sofa = env && *env ? env : kDefaultSofa;
        left_.assign(frames, 0.f);
        right_.assign(frames, 0.f);
        if (azimuths) {
            for (size_t s = 0; s < channels_; ++s) speakers_.push_back(direction(azimuths[s], 0.0));
            // Every loudspeaker adds its share; keep the sum of uncorrelated
            // channels near the level of one.
            gain_ = static_cast<float>(1.0 / std::sqrt(static_cast<double>(channels_)));
            planePointers_.resize(channels_);
            planes_.assign(channels_ * frames, 0.f);
            for (size_t c = 0; c < channels_; ++c) planePointers_[c] = &planes_[c * frames];
            headRelative_.resize(channels_);
            if (!hrirs_.configure(sofa.c_str(), rate, channels_, frames)) return false;
            updateTargets();
            return true;
        }
        // The binauraliser's filters: its response to a unit impulse on each
        // channel. It keeps one block of overlap, so it is measured in a
        // block at least as long as its filters (it renders nothing else).
        unsigned tail = 0;
        unsigned block = 2048;
        for (;;) {
            if (!field_.Configure(order_, true, block)) return false;
            if (!binauralizer_.Configure(order_, true, static_cast<unsigned>(rate), block, tail, sofa)) return false;
            if (tail <= block) break;
            while (block < tail) block *= 2;
        }
        const size_t taps = tail > 0 ? tail : 1;
        planes_.assign(shChannels_ * frames, 0.f);
        planePointers_.resize(shChannels_);
        for (size_t c = 0; c < shChannels_; ++c) planePointers_[c] = &planes_[c * frames];
        if (!ears_.measure(binauralizer_, field_, shChannels_, block, taps, frames)) return false;
        updateTargets();
        std::memcpy(currentRotation_, targetRotation_, sizeof(Mat3));
        return true;
    }

    bool AddInterleavedInput(const float* input, size_t numChannels, size_t numFrames) override {
        if (input == nullptr || numChannels != channels_ || numFrames != frames_) return false;
        updateTargets();
        const size_t n = frames_;
        std::fill(planes_.begin(), planes_.end(), 0.f);
        const float step = 1.f / static_cast<float>(n);
        if (format_ == kFirstOrderAmbisonics) {
            // ACN: 0 W, 1 Y (left), 2 Z (up), 3 X (front); the first-order
            // channels turn like the direction vector.
            float* w = &planes_[0];
            float* yP = &planes_[n];
            float* zP = &planes_[2 * n];
            float* xP = &planes_[3 * n];
            for (size_t i = 0; i < n; ++i) {
                const float* f = input + 4 * i;
                float t = static_cast<float>(i + 1) * step;
                Vec3 v{f[3], f[1], f[2]};
                Mat3 m;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        m[r][c] = currentRotation_[r][c] + (targetRotation_[r][c] - currentRotation_[r][c]) * t;
                Vec3 o = mul(m, v);
                w[i] = f[0];
                xP[i] = static_cast<float>(o.x);
                yP[i] = static_cast<float>(o.y);
                zP[i] = static_cast<float>(o.z);
            }
            std::memcpy(currentRotation_, targetRotation_, sizeof(Mat3));
            ears_.process(planePointers_.data(), left_.data(), right_.data());
        } else {
            for (size_t s = 0; s < channels_; ++s) {
                float* plane = &planes_[s * n];
                for (size_t i = 0; i < n; ++i) plane[i] = input[i * channels_ + s];
            }
            hrirs_.process(planePointers_.data(), gain_, left_.data(), right_.data());
        }
        pending_ = true;
        return true;
    }

    size_t GetInterleavedStereoOutput(float* output, size_t numFrames) override {
        if (output == nullptr || !pending_ || numFrames != frames_) return 0;
        const float gain = speakers_.empty() ? gain_ : 1.f;  // loudspeakers are scaled on the way in
        for (size_t i = 0; i < numFrames; ++i) {
            output[2 * i] = left_[i] * gain;
            output[2 * i + 1] = right_[i] * gain;
        }
        pending_ = false;
        return numFrames;
    }

    void SetHeadRotation(float x, float y, float z, float w) override {
        head_[0] = x, head_[1] = y, head_[2] = z, head_[3] = w;
    }

    void SetSourcePosition(int id, float x, float y, float z) override {
        if (id < 0 || static_cast<size_t>(id) >= speakers_.size()) return;
        Vec3 v = fromInterfaceFrame(x, y, z);
        double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        if (n == 0.0 || !std::isfinite(n)) return;
        speakers_[id] = {v.x / n, v.y / n, v.z / n};
    }

    const float* headRotation() const { return head_; }

private:
    void updateTargets() {
        worldToHead(head_, targetRotation_);
        if (speakers_.empty()) return;
        for (size_t s = 0; s < speakers_.size(); ++s) {
            const Vec3 d = mul(targetRotation_, speakers_[s]);
            headRelative_[s] = {d.x, d.y, d.z};
        }
        hrirs_.setDirections(headRelative_.data());
    }

    size_t frames_ = 0;
    SurroundFormat format_ = kInvalid;
    size_t channels_ = 0;
    unsigned order_ = 1;
    size_t shChannels_ = 4;
    float gain_ = 1.f;
    std::vector<Vec3> speakers_;  // loudspeaker formats: one per input channel
    std::vector<orvia_audio::Direction> headRelative_;
    orvia_audio::SpeakerHrirs hrirs_;
    Mat3 currentRotation_ = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Mat3 targetRotation_ = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    float head_[4] = {0.f, 0.f, 0.f, 1.f};
    CBFormat field_;
    CAmbisonicBinauralizer binauralizer_;
    orvia_audio::AmbisonicEarFilters ears_;
    std::vector<float> planes_, left_, right_;
    std::vector<const float*> planePointers_;
    bool pending_ = false;
};

}  // namespace

size_t BinauralSurroundRenderer::ChannelCount(int format) {
    static const size_t kCounts[] = {0, 1, 2, 6, 4, 9, 16, 6, 11, 18, 8};
    return format >= 0 && format <= 10 ? kCounts[format] : 0;
}

BinauralSurroundRenderer* BinauralSurroundRenderer::Create(size_t frames, int rate, SurroundFormat format) {
    if (frames == 0 || rate <= 0) return nullptr;
    std::unique_ptr<Renderer> renderer(new (std::nothrow) Renderer());
    if (!renderer || !renderer->configure(frames, rate, format)) return nullptr;
    return renderer.release();
}

void BinauralSurroundRendererImpl::SetHeadRotationDegrees(float yaw, float pitch, float roll) {
    const float hy = -yaw * kPiF / 360.f, hp = pitch * kPiF / 360.f, hr = roll * kPiF / 360.f;
    const float cy = std::cos(hy), sy = std::sin(hy);
    const float cp = std::cos(hp), sp = std::sin(hp);
    const float cr = std::cos(hr), sr = std::sin(hr);
    const float x = cy * sp * cr + sy * cp * sr;
    const float y = sy * cp * cr - cy * sp * sr;
    const float z = cy * cp * sr - sy * sp * cr;
    const float w = cy * cp * cr + sy * sp * sr;
    SetHeadRotation(x, y, z, w);
}

void BinauralSurroundRendererImpl::SetSourcePositionById(int id, float x, float y, float z) {
    SetSourcePosition(id, x, y, z);
}

}  // namespace vraudio
