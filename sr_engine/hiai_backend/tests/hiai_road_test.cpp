// The HiAI road through libSRQIV's exports on Mesa and the NPU toolkit
// substitute: the first frames return 2 while slot A builds, then frames give
// the picture the known-weights networks compute; the two slots take turns
// as they grow old; flat frames and failed kernel runs postpone updates; a
// size change while an update runs is refused. Time is the test's clock.
#include <gtest/gtest.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "srqiv_test_support/expected_picture.h"
#include "srqiv_test_support/gl_picture.h"
#include "srqiv_test_support/known_weights_container.h"
#include "orvia_test/files.h"
#include "orvia_test/temp_files.h"
#include "srqiv/backend_factory.h"
#include "srqiv/container_writer.h"
#include "srqiv/hiai_backend.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/srqiv.h"
#include "srqiv/wall_clock.h"
#include "orvia_test/tree_paths.h"
#include "hnq_test_support/net_builder.h"

namespace srqiv_ext_test {
namespace {

// The test's clock. Threads other than the test's wait while the gate is
// closed: an update thread asks the time first, so a closed gate keeps an
// update running for as long as the test wants.
struct TestClock {
    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = true;
    std::atomic<uint64_t> now{1000000};
    std::thread::id test_thread;
};
TestClock g_clock;

uint64_t test_clock() {
    if (std::this_thread::get_id() != g_clock.test_thread) {
        std::unique_lock<std::mutex> lock(g_clock.mutex);
        g_clock.opened.wait(lock, [] { return g_clock.gate_open; });
    }
    return g_clock.now.load();
}

void set_gate(bool open) {
    {
        std::lock_guard<std::mutex> lock(g_clock.mutex);
        g_clock.gate_open = open;
    }
    g_clock.opened.notify_all();
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes = orvia_test::readFileBytes(path);
    EXPECT_FALSE(bytes.empty()) << path;
    return bytes;
}

// The byte offset of `values` (as 32-bit floats) in `bytes`; -1 when absent.
int32_t find_floats(const std::vector<uint8_t>& bytes, const std::vector<float>& values) {
    const size_t n = values.size() * 4;
    for (size_t at = 0; at + n <= bytes.size(); at += 4)
        if (std::memcmp(bytes.data() + at, values.data(), n) == 0) return int32_t(at);
    return -1;
}

struct HiAIContainer {
    int element_kind = 0;
    float kernel_input_scale = 0.5f;
    int32_t offset_shift = 0;  // moves the DCNN weights' offset
    int channels = 1;          // 4: the four-channel pair (main and second network)
    std::vector<uint8_t> kernel_network;  // replaces the known-weights one when set
};

// A HiAI entry (kind 5) of the known-weights networks whose main network
// carries zeros where the DCNN weights go: only weights the update writes
// make a picture. One channel: the main network alone (the second part is a
// stand-in nothing runs); four: the main network's 32 planes go through the
// second network, and only both together give the interpolation.
std::vector<uint8_t> hiai_container(const HiAIContainer& o) {
    const std::string dir = orvia_test::sourcePath(SRQIV_KNOWN_WEIGHTS_DIR);
    const bool four = o.channels == 4;
    srqiv::BackendContents entry;
    entry.kind = 5;
    entry.model_config->four_channel = four;
    entry.model_config->kernel_input_scale = o.kernel_input_scale;
    entry.model_config->model_pad = 0;
    entry.main_network = read_file(dir + (four ? "/main_hiai_c4.hnq" : "/main_c1.hnq"));
    entry.second_network = read_file(dir + (four ? "/second_hiai_c4.hnq" : "/second.net"));
    entry.kernel_network = !o.kernel_network.empty() ? o.kernel_network
                                                     : read_file(dir + (four ? "/kernel_c4.hnq" : "/kernel_c1.hnq"));
    const std::vector<float> kernel = bilinear_kernel(o.channels);
    const int32_t offset = find_floats(entry.main_network, kernel);
    EXPECT_GE(offset, 0);
    if (offset < 0) return {};
    std::memset(entry.main_network.data() + offset, 0, kernel.size() * 4);
    entry.dcnn->tensor_name = "dcnn.weight";
    entry.dcnn->byte_offset = offset + o.offset_shift;
    entry.dcnn->element_count = int32_t(kernel.size());
    entry.dcnn->element_kind = uint8_t(o.element_kind);
    return sealed_single_entry(entry);
}

// The known-weights picture is within half-float rounding of the model: the
// stage-1 YUV and the network output are binary16 (relative step 2^-11, a
// luma of 0.58 x 0.0005), the GPU's tanh and YUV arithmetic add their own;
// the largest difference seen on Mesa is 0.0011.
constexpr double kTolerance = 0.003;

class HiAIRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvia::platform::set_property("ro.build.version.sdk", "30");
        orvia::platform::set_property("ro.vendor.hiai.version", "100.500.010.011");
        orvia::platform::log_set_echo(getenv("SRQIV_TEST_ECHO") != nullptr);
        g_clock.test_thread = std::this_thread::get_id();
        g_clock.now.store(1000000);
        set_gate(true);
        srqiv::set_wall_clock_for_testing(test_clock);
        egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
        ASSERT_TRUE(egl_->ok()) << egl_->error();
        srqiv::set_backend_creators(
            [](const srqiv::BackendRequest& r) { return srqiv::create_hiai_backend(r.model_path, r.selector); },
            nullptr);
        orvia::platform::log_clear();
    }
    void TearDown() override {
        set_gate(true);
        for (uint64_t handle : handles_) release_instance(handle);
        if (egl_ && egl_->make_current()) {
            EGLContext context = egl_->context();
            srqiv::release_proxies_if([context](const EGLProxyKey& key) { return key.context == context; }, true);
            srqiv::drop_watermark_of_context(context);
            if (!textures_.empty()) glDeleteTextures(GLsizei(textures_.size()), textures_.data());
        }
        egl_.reset();
        for (const std::string& file : files_) std::remove(file.c_str());
        srqiv::set_wall_clock_for_testing(nullptr);
        orvia::platform::reset_properties();
    }

    srqiv::SRHiAIBackend* create(const HiAIContainer& options, int expected_code = 0) {
        const std::vector<uint8_t> sealed = hiai_container(options);
        const std::string path = orvia_test::writeTempFile("srqiv_hiai_model_", sealed.data(), sealed.size());
        EXPECT_FALSE(path.empty()) << "cannot write a model container in " << orvia_test::tempDir();
        if (path.empty()) return nullptr;
        files_.push_back(path);
        uint64_t handle = 0;
        EXPECT_EQ(init_instance(nullptr, nullptr, path.c_str(), &handle, 5, srqiv::kSelectBackendEntry), expected_code);
        if (handle == 0) return nullptr;
        handles_.push_back(handle);
        return dynamic_cast<srqiv::SRHiAIBackend*>(reinterpret_cast<SRBackend*>(handle));
    }
    GLuint texture(int w, int h, const std::vector<uint8_t>& rgba) {
        const GLuint t = make_rgba_texture(w, h, rgba);
        textures_.push_back(t);
        return t;
    }
    int frame(srqiv::SRHiAIBackend* backend, GLuint input, int w, int h, SRTextureParams* out = nullptr) {
        SRTextureParams params{};
        params.width = w;
        params.height = h;
        params.input_texture = input;
        const int code = do_super_resolution_with_texture(reinterpret_cast<uint64_t>(backend), &params);
        if (out != nullptr) *out = params;
        else if (code == 0) release_internal_texture(params.output_handle);
        return code;
    }
    static int count_logged(const std::string& text) {
        int n = 0;
        for (const auto& e : orvia::platform::log_captured())
            if (e.tag == "QIVJNI" && e.text == text) ++n;
        return n;
    }
    void expect_picture(srqiv::SRHiAIBackend* backend, GLuint input, int w, int h, const ExpectedRoad& road) {
        SRTextureParams params{};
        ASSERT_EQ(frame(backend, input, w, h, &params), 0);
        ASSERT_NE(params.output_texture, 0u);
        EXPECT_EQ(params.output_width, 2 * w);
        EXPECT_EQ(params.output_height, 2 * h);
        const Comparison result =
            compare_with_half_road(read_rgba_float(params.output_texture, 2 * w, 2 * h), road, w, h, kTolerance);
        EXPECT_EQ(result.bad, 0) << "largest difference " << result.worst << ";" << result.first_bad;
        std::printf("largest difference from the model: %.5f\n", result.worst);
        EXPECT_EQ(release_internal_texture(params.output_handle), 0);
    }

    std::unique_ptr<orvia::platform::HeadlessEgl> egl_;
    std::vector<GLuint> textures_;
    std::vector<uint64_t> handles_;
    std::vector<std::string> files_;
};

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

TEST_F(HiAIRoadTest, BuildsThenUpscalesWithTheKnownWeights) {
    const int w = 64, h = 32;
    srqiv::SRHiAIBackend* backend = create({});
    ASSERT_NE(backend, nullptr);
    const std::vector<uint8_t> rgba = make_input_picture(w, h);
    const GLuint input = texture(w, h, rgba);
    // The first frame starts the build of slot A; the update is held.
    set_gate(false);
    EXPECT_EQ(frame(backend, input, w, h), 2);
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kBuilding);
    EXPECT_EQ(backend->slot_state(1), srqiv::HiAIModelSlot::kEmpty);
    // Frames meanwhile wait; a frame of another size is refused.
    EXPECT_EQ(frame(backend, input, w, h), 2);
    EXPECT_EQ(count_logged("Wait model to be initialized.\n"), 1);
    EXPECT_EQ(frame(backend, input, w / 2, h), 2);
    EXPECT_EQ(count_logged("K-Model is during procession. Try later.\n"), 1);
    set_gate(true);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    EXPECT_EQ(backend->slot_state(1), srqiv::HiAIModelSlot::kEmpty);
    // Serial, then pipelined (frames follow closely on the standing clock):
    // the same picture, the pipelined one the previous frame's.
    const ExpectedRoad road = expect_half_road(rgba, w, h, kNoValue);
    expect_picture(backend, input, w, h, road);
    expect_picture(backend, input, w, h, road);
}

// The proxies a pipelined frame leaves in the cache carry the keys of the
// frame road's table: per stage bit, the format, the usage and the size as a
// multiple of stage 1's. The stage-4 copy of stage 1 has the bit of the
// fourth stage, 8 (1 << 3); releasing it names that bit in its log.
TEST_F(HiAIRoadTest, PipelinedFrameProxiesCarryTheTableKeys) {
    const int w = 64, h = 32;
    srqiv::SRHiAIBackend* backend = create({});
    ASSERT_NE(backend, nullptr);
    const GLuint input = texture(w, h, make_input_picture(w, h));
    EXPECT_EQ(frame(backend, input, w, h), 2);
    backend->wait_for_update();
    ASSERT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    ASSERT_EQ(frame(backend, input, w, h), 0);  // serial
    ASSERT_EQ(frame(backend, input, w, h), 0);  // pipelined: the stage-4 copy

    struct Row {
        uint32_t stage_bit, format;
        uint64_t usage;
        int scale;
    };
    // The HiAI back end's buffer format is 22 (four binary16 values).
    const Row table[] = {{1, 22, 0x203, 1}, {2, 22, 0x130, 1}, {4, 22, 0x300, 2}, {8, 22, 0x130, 1}};
    std::vector<EGLProxyKey> keys;
    srqiv::release_proxies_if(
        [&](const EGLProxyKey& k) {
            if (k.owner == backend) keys.push_back(k);
            return false;
        },
        false);
    const EGLProxyKey* stage1 = nullptr;
    for (const EGLProxyKey& k : keys)
        if (srqiv::stage_bit_of(k.format_stage) == 1) stage1 = &k;
    ASSERT_NE(stage1, nullptr);
    std::vector<uint32_t> bits;
    for (const EGLProxyKey& k : keys) {
        const uint32_t bit = srqiv::stage_bit_of(k.format_stage);
        bits.push_back(bit);
        const Row* row = nullptr;
        for (const Row& r : table)
            if (r.stage_bit == bit) row = &r;
        ASSERT_NE(row, nullptr) << "stage bit " << bit << " is not in the table";
        EXPECT_EQ(k.format_stage & 0xFFFFu, row->format) << bit;
        EXPECT_EQ(k.usage, row->usage) << bit;
        EXPECT_EQ(k.width, row->scale * stage1->width) << bit;
        EXPECT_EQ(k.height, row->scale * stage1->height) << bit;
    }
    std::sort(bits.begin(), bits.end());
    EXPECT_EQ(bits, (std::vector<uint32_t>{1, 2, 4, 8}));

    orvia::platform::log_clear();
    srqiv::release_proxies_if(
        [&](const EGLProxyKey& k) { return k.owner == backend && srqiv::stage_bit_of(k.format_stage) == 8; }, true);
    int decreased = 0;
    for (const auto& e : orvia::platform::log_captured())
        if (e.tag == "QIVJNI" && e.text.rfind("Decrease_ref proxy key:", 0) == 0) {
            ++decreased;
            EXPECT_EQ(e.text.rfind("Decrease_ref proxy key:8, refcount:", 0), 0u) << e.text;
        }
    EXPECT_EQ(decreased, 1);
    EXPECT_EQ(count_logged("Delte proxy indeed, key:8\n"), 1);
}

// The four-channel road: the frame folded into 2 x 2 blocks, the main
// network's output copied into the second network, its 16 planes unfolded
// into the picture; the border mirrors whole blocks.
TEST_F(HiAIRoadTest, FourChannelNetworksGiveTheKnownPicture) {
    const int w = 64, h = 32;
    HiAIContainer options;
    options.channels = 4;
    srqiv::SRHiAIBackend* backend = create(options);
    ASSERT_NE(backend, nullptr);
    const std::vector<uint8_t> rgba = make_input_picture(w, h);
    const GLuint input = texture(w, h, rgba);
    EXPECT_EQ(frame(backend, input, w, h), 2);
    backend->wait_for_update();
    ASSERT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    EXPECT_EQ(count_logged("second model error\n"), 0);
    const ExpectedRoad road = expect_half_road(rgba, w, h, kNoValue, 4);
    expect_picture(backend, input, w, h, road);  // serial
    expect_picture(backend, input, w, h, road);  // pipelined
}

TEST_F(HiAIRoadTest, SlotsTakeTurnsAsTheyGrowOld) {
    const int w = 32, h = 16;
    srqiv::SRHiAIBackend* backend = create({});
    ASSERT_NE(backend, nullptr);
    const std::vector<uint8_t> rgba = make_input_picture(w, h);
    const GLuint input = texture(w, h, rgba);
    const ExpectedRoad road = expect_half_road(rgba, w, h, kNoValue);
    const uint64_t t0 = g_clock.now.load();
    ASSERT_EQ(frame(backend, input, w, h), 2);
    backend->wait_for_update();
    ASSERT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    EXPECT_EQ(backend->slot_built_at(0), t0);
    // Not yet old: no update.
    g_clock.now.store(t0 + 4000);
    ASSERT_EQ(frame(backend, input, w, h), 0);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(1), srqiv::HiAIModelSlot::kEmpty);
    // Slot A is old and B empty: B is built while A serves.
    g_clock.now.store(t0 + 4001);
    ASSERT_EQ(frame(backend, input, w, h), 0);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(1), srqiv::HiAIModelSlot::kReady);
    EXPECT_EQ(backend->slot_built_at(1), t0 + 4001);
    EXPECT_EQ(backend->slot_built_at(0), t0);
    // Both ready, B newer: B serves; only B old is not enough.
    g_clock.now.store(t0 + 8001);
    expect_picture(backend, input, w, h, road);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_built_at(0), t0);
    // Both old: the older (A) is built again, held, while B serves.
    g_clock.now.store(t0 + 8002);
    set_gate(false);
    expect_picture(backend, input, w, h, road);
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kBuilding);
    g_clock.now.store(t0 + 8003);
    expect_picture(backend, input, w, h, road);
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kBuilding);
    set_gate(true);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    EXPECT_EQ(backend->slot_built_at(0), t0 + 8003);
    expect_picture(backend, input, w, h, road);
}

TEST_F(HiAIRoadTest, FlatFramesPostponeTheUpdate) {
    const int w = 32, h = 16;
    srqiv::SRHiAIBackend* backend = create({});
    ASSERT_NE(backend, nullptr);
    // A black frame: luma 0.0625 everywhere, below the 0.117 of a frame worth
    // an update.
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
    for (size_t k = 3; k < rgba.size(); k += 4) rgba[k] = 255;
    const GLuint dark = texture(w, h, rgba);
    const uint64_t t0 = g_clock.now.load();
    EXPECT_EQ(frame(backend, dark, w, h), 2);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kEmpty);
    EXPECT_EQ(backend->slot_not_before(0), t0 + 2000);
    // The next frame starts an update again, which finds it too early.
    const std::vector<uint8_t> picture = make_input_picture(w, h);
    const GLuint input = texture(w, h, picture);
    g_clock.now.store(t0 + 1999);
    EXPECT_EQ(frame(backend, input, w, h), 2);
    EXPECT_EQ(count_logged("Model state machine error.\n"), 1);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kEmpty);
    // From then on it builds.
    g_clock.now.store(t0 + 2000);
    EXPECT_EQ(frame(backend, input, w, h), 2);
    backend->wait_for_update();
    EXPECT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    expect_picture(backend, input, w, h, expect_half_road(picture, w, h, kNoValue));
}

// Element kind 2 is neither half nor 32-bit floats: such a container used to
// load and patch nothing, so that the network ran on its placeholder zero
// weights and gave 0 everywhere with success. It is refused at load, the
// field named.
TEST_F(HiAIRoadTest, ElementKindTwoIsRefusedAtLoad) {
    HiAIContainer options;
    options.element_kind = 2;
    EXPECT_EQ(create(options, SRQIV_NOT_SUPPORTED), nullptr);
    EXPECT_EQ(count_logged("DCNN element kind 2 is unknown\n"), 1);
}

// The update writes the DCNN weights at the container's offset: a container
// whose weights would lie past the end of the main network is refused at
// creation rather than written out of bounds later.
TEST_F(HiAIRoadTest, WeightsOutsideTheMainNetworkAreRefused) {
    const std::vector<uint8_t> main = read_file(orvia_test::sourcePath(SRQIV_KNOWN_WEIGHTS_DIR) + "/main_c1.hnq");
    HiAIContainer options;
    options.offset_shift = int32_t(main.size());
    EXPECT_EQ(create(options, SRQIV_NOT_SUPPORTED), nullptr);
    // The loader checks the range against the main network before the road sees it.
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI", "past the " + std::to_string(main.size()) + "-byte main network"));
    options.offset_shift = -int32_t(main.size());
    EXPECT_EQ(create(options, SRQIV_NOT_SUPPORTED), nullptr);
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI", " is negative"));
}

// The trained networks the SR filter runs (the common entry of the embedded
// container) give even and odd output columns the same level: the four
// sub-pixel channels of the main network carry no level of their own. The
// NNAPI road quantises the skip convolution to 8 bits, which hid the float
// weights' uneven gains from training; the HiAI road runs them as they are,
// and odd columns came out 0.1 to 0.4 levels darker. Measured on a flat grey
// and on a textured picture that is its own mirror image, so that what an
// upscaler does alike on both sides cancels.
double even_minus_odd_levels(const std::vector<float>& rgba, int w, int h) {
    double sum[2] = {0.0, 0.0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            sum[x & 1] += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        }
    return 255.0 * (sum[0] - sum[1]) / (double(w / 2) * double(h));
}

std::vector<uint8_t> mirrored_texture(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4, 255);
    uint32_t seed = 2024u;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double wave = 60.0 * std::sin(0.37 * x + 0.23 * y) + 30.0 * std::sin(0.11 * x - 0.31 * y);
            const double v = 128.0 + wave + double(int((seed >> 24) % 9u) - 4);
            const uint8_t b = uint8_t(std::lround(std::min(235.0, std::max(20.0, v))));
            for (int side : {x, w - 1 - x}) {
                uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(side)) * 4];
                p[0] = b;
                p[1] = uint8_t(b * 15 / 16);
                p[2] = uint8_t(b * 13 / 16);
            }
        }
    return rgba;
}

TEST_F(HiAIRoadTest, TrainedNetworksGiveEvenAndOddColumnsOneLevel) {
    const int w = 64, h = 32;
    uint64_t handle = 0;
    const std::string model = orvia_test::buildPath("sr_model_container/model.kbm");
    ASSERT_EQ(init_instance(nullptr, nullptr, model.c_str(), &handle, 5, srqiv::kSelectCommonEntry), 0) << model;
    handles_.push_back(handle);
    auto* backend = reinterpret_cast<srqiv::SRHiAIBackend*>(handle);
    std::vector<uint8_t> grey(size_t(w) * size_t(h) * 4, 128);
    const struct {
        const char* name;
        GLuint input;
    } cases[] = {{"flat grey", texture(w, h, grey)}, {"mirrored texture", texture(w, h, mirrored_texture(w, h))}};
    ASSERT_EQ(frame(backend, cases[0].input, w, h), 2);
    backend->wait_for_update();
    ASSERT_EQ(backend->slot_state(0), srqiv::HiAIModelSlot::kReady);
    for (const auto& c : cases) {
        // Frames far enough apart run serially: the output is this frame's.
        g_clock.now.fetch_add(200);
        SRTextureParams params{};
        ASSERT_EQ(frame(backend, c.input, w, h, &params), 0) << c.name;
        const double d = even_minus_odd_levels(read_rgba_float(params.output_texture, 2 * w, 2 * h), 2 * w, 2 * h);
        EXPECT_LE(std::fabs(d), 0.1) << c.name << ": even columns minus odd ones, in levels";
        std::printf("%s: even minus odd columns %+.3f levels\n", c.name, d);
        EXPECT_EQ(release_internal_texture(params.output_handle), 0);
    }
}

}  // namespace
}  // namespace srqiv_ext_test

