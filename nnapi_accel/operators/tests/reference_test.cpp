// Every operator kind compiled and run through the NNAPI substitute, in
// float32, float16 and 8-bit (per-channel and per-tensor filters), against
// outputs torch computed for the same small ONNX models.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <orvia_platform/properties.h>
#include <srqiv_ext/srqiv_ext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <orvia_common/half_float.h>
#include "nnapi_binding.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Loads a stored model with its input and expected output, runs it on a substitute NNAPI device
// and compares the results element by element. The global environment registers two devices and
// rebinds NNAPI before the first test runs; each case then picks its device by name. Stored data
// is in NCHW order while the model's memory is NHWC, so values pass through an index mapping on
// the way in and, for rank-4 outputs, on the way out. Input must be written before inference and
// output read before the compilation is freed.
struct Fixture {
    std::string onnx;
    std::vector<int32_t> input_shape, output_shape;
    std::vector<float> input, output;
    std::string quant_json;
};

// A missing array gives an empty vector, as does an empty one.
std::vector<float> floats(const cJSON* array) {
    std::vector<float> v;
    for (const cJSON* e = array ? array->child : nullptr; e; e = e->next) v.push_back(float(e->valuedouble));
    return v;
}

Fixture load(const std::string& name) {
    Fixture f;
    const std::string dir = orvia_test::sourcePath(QIV_OP_FIXTURE_DIR);
    const std::string text = orvia_test::readFileText(dir + "/" + name + ".json");
    cJSON* root = cJSON_Parse(text.c_str());
    // A file that does not parse gives an empty fixture, which the test catches by checking that
    // the model bytes are not empty.
    if (!root) return f;
    f.onnx = orvia_test::readFileText(dir + "/" + cJSON_GetObjectItem(root, "model")->valuestring);
    for (float v : floats(cJSON_GetObjectItem(root, "input_shape"))) f.input_shape.push_back(int32_t(v));
    for (float v : floats(cJSON_GetObjectItem(root, "output_shape"))) f.output_shape.push_back(int32_t(v));
    f.input = floats(cJSON_GetObjectItem(root, "input"));
    f.output = floats(cJSON_GetObjectItem(root, "output"));
    // The quantisation part goes back to text because QIVModel_create takes it as a JSON string.
    // cJSON allocates that text, so it is copied into the fixture and then freed here.
    char* q = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "quant"));
    f.quant_json = q;
    std::free(q);
    cJSON_Delete(root);
    return f;
}

// NCHW <-> NHWC index of a rank-4 shape.
size_t nhwc_index(const std::vector<int32_t>& s, size_t n, size_t c, size_t h, size_t w) {
    // For shape {1,4,6,6}, the element n 0, c 1, h 2, w 3 lands at ((0 * 6 + 2) * 6 + 3) * 4 + 1 =
    // 61.
    return ((n * size_t(s[2]) + h) * size_t(s[3]) + w) * size_t(s[1]) + c;
}

// Calls f with the running NCHW index and the matching NHWC index. The shape must have four
// dimensions.
template <typename F>
void for_each_nchw(const std::vector<int32_t>& s, F f) {
    size_t i = 0;
    for (size_t n = 0; n < size_t(s[0]); ++n)
        for (size_t c = 0; c < size_t(s[1]); ++c)
            for (size_t h = 0; h < size_t(s[2]); ++h)
                for (size_t w = 0; w < size_t(s[3]); ++w) f(i++, nhwc_index(s, n, c, h, w));
}

enum class Mode { Float32, Float16, Quant8PerChannel, Quant8PerTensor };

const char* mode_name(Mode m) {
    switch (m) {
        case Mode::Float32: return "f32";
        case Mode::Float16: return "f16";
        case Mode::Quant8PerChannel: return "q8pc";
        default: return "q8pt";
    }
}

// Two devices: per-channel 8-bit filters, and per-tensor only.
class Devices : public ::testing::Environment {
public:
    void SetUp() override {
        orvia::platform::set_property("ro.build.version.sdk", "30");
        // The two entries differ in name and in pc, which is what separates the two 8-bit modes.
        // The final 1 overwrites a value already in the environment.
        setenv("ORVIA_NNAPI_DEVICES",
               "devchan|type=4|types=f32,f16,q8|pc=1;devtens|type=4|types=f32,f16,q8|pc=0", 1);
        // The library binds NNAPI when it is loaded, which was before the
        // platform level was set here.
        QIV::load_nnapi();
    }
};
// Registration happens while globals are initialised, so SetUp runs before the first test.
// GoogleTest owns the object and deletes it.
const auto* const g_devices = ::testing::AddGlobalTestEnvironment(new Devices);

struct Case {
    const char* fixture;
    Mode mode;
};

class OperatorReference : public ::testing::TestWithParam<Case> {};

TEST_P(OperatorReference, MatchesTorch) {
    const Case& k = GetParam();
    // Set again for each case, so the result does not depend on a level that an earlier test left
    // behind.
    orvia::platform::set_property("ro.build.version.sdk", "30");
    const Fixture f = load(k.fixture);
    ASSERT_FALSE(f.onnx.empty()) << k.fixture;
    const bool quantised = k.mode == Mode::Quant8PerChannel || k.mode == Mode::Quant8PerTensor;
    // Both 8-bit modes ask for kind 3 and differ in the device name passed below.
    const int kind = k.mode == Mode::Float32 ? 1 : k.mode == Mode::Float16 ? 2 : 3;
    QIVDeviceCapability* cap = QIVDeviceCapability_fetch(
        kind, k.mode == Mode::Quant8PerTensor ? "devtens" : "devchan", nullptr);
    ASSERT_NE(cap, nullptr);
    const QIVInputShapeMap shapes{
        {"x", {f.input_shape[0], f.input_shape[1], f.input_shape[2], f.input_shape[3]}}};
    QIVModel* model = QIVModel_create(cap, reinterpret_cast<const uint8_t*>(f.onnx.data()),
                                      int(f.onnx.size()), &shapes, "onnx",
                                      quantised ? f.quant_json.c_str() : nullptr);
    ASSERT_NE(model, nullptr);
    if (quantised) {
        // Shows that the chosen device's filter support reached the model.
        EXPECT_EQ(QIVModel_get_per_channel_support(model), k.mode == Mode::Quant8PerChannel);
    }
    QIVModelCompilation* c = QIVModel_compile(model);
    ASSERT_NE(c, nullptr);
    size_t in_size = 0, out_size = 0;
    void* in = QIVModelCompilation_get_in_memory(c, 0, &in_size);
    void* out = QIVModelCompilation_get_out_memory(c, 0, &out_size);
    ASSERT_TRUE(in && out);
    const size_t in_count = f.input.size(), out_count = f.output.size();

    float in_scale = 1.0f, out_scale = 1.0f, in_zp = 0.0f, out_zp = 0.0f;
    if (quantised) {
        // Holds the output scale and then its zero point; the caller has to release the array. The
        // input pair is read from the fixture's JSON instead.
        float* q = QIVModel_get_out_quant(model, "y");
        ASSERT_NE(q, nullptr);
        out_scale = q[0];
        out_zp = q[1];
        delete[] q;
        cJSON* root = cJSON_Parse(f.quant_json.c_str());
        in_scale = float(cJSON_GetObjectItem(root, "x_scale")->valuedouble);
        in_zp = float(cJSON_GetObjectItem(root, "x_zp")->valuedouble);
        cJSON_Delete(root);
    }
    // The input as the model takes it (NHWC) and the reference input the
    // network really sees (after quantisation in the 8-bit runs).
    const size_t element = quantised ? 1 : kind == 2 ? 2 : 4;
    // The loops below use raw pointers with no bounds of their own, so both byte sizes must match
    // before anything is written or read.
    ASSERT_EQ(in_size, in_count * element);
    ASSERT_EQ(out_size, out_count * element);
    for_each_nchw(f.input_shape, [&](size_t i, size_t j) {
        const float v = f.input[i];
        if (quantised) {
            // Rounds to the nearest step, adds the zero point and clamps to a byte. With scale
            // 0.02 and zero point 10, 0.5 becomes 25 + 10 = 35, and -1 becomes -40, stored as 0.
            static_cast<uint8_t*>(in)[j] =
                uint8_t(std::clamp(std::lround(v / in_scale) + long(in_zp), 0L, 255L));
        } else if (kind == 2) {
            static_cast<uint16_t*>(in)[j] = orvia::double_to_half(v);
        } else {
            static_cast<float*>(in)[j] = v;
        }
    });
    ASSERT_TRUE(QIVModelCompilation_inference_mem(c));

    // Turns output element j back into a float, undoing the quantisation or the half format; j
    // counts in the model's own memory order.
    auto value = [&](size_t j) {
        if (quantised) return (float(static_cast<uint8_t*>(out)[j]) - out_zp) * out_scale;
        if (kind == 2) return orvia::half_to_float(static_cast<uint16_t*>(out)[j]);
        return static_cast<float*>(out)[j];
    };
    const auto [lo, hi] = std::minmax_element(f.output.begin(), f.output.end());
    // The floor of 1 keeps a constant output from shrinking the float tolerances to zero.
    const float range = std::max(*hi - *lo, 1.0f);
    // For a range of 10 this allows 0.001 in float32 and 0.04 in float16. In 8 bits with an output
    // scale of 0.04 it allows 0.5 + 0.08 = 0.58, the second part being two output steps.
    const float tolerance = k.mode == Mode::Float32 ? 1e-4f * range
                            : k.mode == Mode::Float16 ? 4e-3f * range
                                                      : 0.05f * range + 2.0f * out_scale;
    std::vector<float> got(out_count);
    // Outputs of another rank have no channel axis to move, so they are compared in memory order.
    if (f.output_shape.size() == 4) {
        for_each_nchw(f.output_shape, [&](size_t i, size_t j) { got[i] = value(j); });
    } else {
        for (size_t i = 0; i < out_count; ++i) got[i] = value(i);
    }
    int bad = 0;
    for (size_t i = 0; i < out_count; ++i) {
        // The counter rises only for an element outside the tolerance; the first five are printed
        // and the rest just counted.
        if (std::fabs(got[i] - f.output[i]) > tolerance && bad++ < 5) {
            ADD_FAILURE() << k.fixture << " " << mode_name(k.mode) << " element " << i << ": "
                          << got[i] << " vs " << f.output[i] << " (tolerance " << tolerance << ")";
        }
    }
    EXPECT_EQ(bad, 0);
    // The compilation was made from the model, so it goes first.
    QIVModelCompilation_free(c);
    QIVModel_free(model);
}

// Fifteen fixtures in four modes give 60 cases.
std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const char* name : {"conv", "conv_relu", "depthwise", "grouped", "gemm", "gemm_trans", "gemm_pooled",
                             "maxpool", "maxpool_large", "global_pools", "prelu", "leaky_relu",
                             "add_relu", "clip", "relu"}) {
        for (Mode m : {Mode::Float32, Mode::Float16, Mode::Quant8PerChannel, Mode::Quant8PerTensor}) {
            cases.push_back({name, m});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, OperatorReference, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Fixture and mode together keep the names unique, as in conv_q8pc.
                             return std::string(info.param.fixture) + "_" + mode_name(info.param.mode);
                         });

}  // namespace
