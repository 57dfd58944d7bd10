// The substitute's operations against float references computed independently
// with numpy (fixtures/make_references.py), in float, half precision and
// 8-bit quantised arithmetic.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <orvia_common/half_float.h>
#include "nnapi_test_support/nn_test_util.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Values are held as doubles whatever the element type. In the quantised group the inputs are
// already integer codes, which encode() narrows without scaling, whereas the expected output is in
// real units and the test converts it to codes. Empty channel_scales means one scale for the whole
// tensor.
struct Tensor {
    std::vector<uint32_t> shape;
    std::vector<double> data;
    float scale = 0.0f;
    int32_t zero_point = 0;
    std::vector<float> channel_scales;
    uint32_t channel_dim = 0;
};

// The params pointer is borrowed from the parsed fixture and copied as a pointer when a Case is
// copied. It stays valid because the tree is kept for the life of the process.
struct Case {
    std::string name;
    int32_t op = 0;
    cJSON* params = nullptr;
    std::vector<Tensor> inputs;
    Tensor output;
};

// Shape and data must be present, since their child lists are followed without a check. The
// quantisation fields are optional, and a float tensor keeps the defaults.
Tensor read_tensor(const cJSON* j) {
    Tensor t;
    for (const cJSON* d = cJSON_GetObjectItem(j, "shape")->child; d; d = d->next) t.shape.push_back(uint32_t(d->valueint));
    for (const cJSON* d = cJSON_GetObjectItem(j, "data")->child; d; d = d->next) t.data.push_back(d->valuedouble);
    if (const cJSON* s = cJSON_GetObjectItem(j, "scale")) t.scale = float(s->valuedouble);
    if (const cJSON* z = cJSON_GetObjectItem(j, "zero_point")) t.zero_point = z->valueint;
    // A tensor with channel_scales must also give channel_dim, which is read without a check.
    if (const cJSON* cs = cJSON_GetObjectItem(j, "channel_scales")) {
        for (const cJSON* d = cs->child; d; d = d->next) t.channel_scales.push_back(float(d->valuedouble));
        t.channel_dim = uint32_t(cJSON_GetObjectItem(j, "channel_dim")->valueint);
    }
    return t;
}

// The file is read and parsed on first use, and the result, even a null from a failed parse, is
// kept for later calls. Do not delete the tree: the cases point into it.
cJSON* fixture() {
    static cJSON* root = [] {
        const std::string path = orvia_test::sourcePath(NNSUB_FIXTURE_DIR "/references.json");
        return cJSON_Parse(orvia_test::readFileText(path).c_str());
    }();
    return root;
}

std::vector<Case> load(const char* group) {
    std::vector<Case> cases;
    cJSON* root = fixture();
    // The parameter lists are built through this function before any test runs, so an unreadable
    // fixture gives an empty list here and not a crash.
    if (!root) return cases;
    for (const cJSON* c = cJSON_GetObjectItem(root, group)->child; c; c = c->next) {
        Case k;
        k.name = cJSON_GetObjectItem(c, "name")->valuestring;
        k.op = cJSON_GetObjectItem(c, "op")->valueint;
        k.params = cJSON_GetObjectItem(c, "params");
        for (const cJSON* t = cJSON_GetObjectItem(c, "inputs")->child; t; t = t->next) k.inputs.push_back(read_tensor(t));
        k.output = read_tensor(cJSON_GetObjectItem(c, "output"));
        cases.push_back(k);
    }
    return cases;
}

// A missing key and an empty array both give an empty vector, so a caller that indexes the result,
// as the dilation and kernel arguments do, relies on the fixture having the key.
std::vector<int32_t> ints(const cJSON* params, const char* key) {
    std::vector<int32_t> v;
    if (const cJSON* a = cJSON_GetObjectItem(params, key)) {
        for (const cJSON* d = a->child; d; d = d->next) v.push_back(d->valueint);
    }
    return v;
}

int32_t param(const cJSON* params, const char* key, int32_t fallback) {
    const cJSON* v = cJSON_GetObjectItem(params, key);
    return v ? v->valueint : fallback;
}

// An empty shape counts as one element, the product of nothing. A shape of {1, 3, 3, 2} gives 18.
size_t count(const std::vector<uint32_t>& shape) {
    size_t n = 1;
    for (uint32_t d : shape) n *= d;
    return n;
}

// Element bytes of a fixture tensor in an operand type.
std::vector<uint8_t> encode(const Tensor& t, int32_t type) {
    std::vector<uint8_t> out;
    for (double v : t.data) {
        if (type == ANEURALNETWORKS_TENSOR_FLOAT32) {
            const float f = float(v);
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&f), reinterpret_cast<const uint8_t*>(&f) + 4);
        } else if (type == ANEURALNETWORKS_TENSOR_FLOAT16) {
            const uint16_t h = orvia::float_to_half(float(v));
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + 2);
        } else if (type == ANEURALNETWORKS_TENSOR_INT32) {
            const int32_t i = int32_t(v);
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&i), reinterpret_cast<const uint8_t*>(&i) + 4);
        } else {
            // Going through int32_t lets one branch serve both 8-bit types: 200 is stored as 200,
            // and a signed filter value of -3 becomes 253, its two's complement byte. Converting a
            // negative double straight to uint8_t would be undefined.
            out.push_back(uint8_t(int32_t(v)));
        }
    }
    return out;
}

// Builds the case's model (operand 0 the model input; ADD takes both operands
// as inputs) and runs it; the output bytes.
std::vector<uint8_t> run_case(const Case& c, int32_t type, bool quant, int* rc) {
    nntest::ModelBuilder m;
    std::vector<uint32_t> in;
    std::vector<uint32_t> model_inputs;
    std::vector<std::vector<uint8_t>> input_bytes;
    // The tensor inputs are added first, in fixture order, because the operation takes its
    // operands by position; the scalar arguments are appended after them further down.
    for (size_t k = 0; k < c.inputs.size(); ++k) {
        const Tensor& t = c.inputs[k];
        int32_t ttype = type;
        float scale = quant ? t.scale : 0.0f;
        int32_t zp = quant ? t.zero_point : 0;
        // For these operation codes input 2 is the bias. A quantised run stores it as 32-bit
        // integers and keeps the scale and zero point from the fixture; a float run leaves it in
        // the run's own element type.
        const bool is_bias = k == 2 && (c.op == 3 || c.op == 4 || c.op == 55 || c.op == 9);
        if (quant && is_bias) ttype = ANEURALNETWORKS_TENSOR_INT32;
        if (quant && !t.channel_scales.empty()) ttype = ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
        // A per-channel operand must carry no scale or zero point of its own, or the model refuses
        // it; its scales are attached in the next step, which needs the operand's index.
        const int i = m.operand(ttype, t.shape, ttype == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL ? 0.0f : scale,
                                ttype == ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL ? 0 : zp);
        if (!t.channel_scales.empty()) {
            const ANeuralNetworksSymmPerChannelQuantParams pc{t.channel_dim, uint32_t(t.channel_scales.size()),
                                                             t.channel_scales.data()};
            ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(m.model(), i, &pc);
        }
        const std::vector<uint8_t> bytes = encode(t, ttype);
        // Both lists grow together, so entry n of input_bytes holds the data of model input n, the
        // order in which run() receives them. Inputs that fail this test become constants of the
        // model.
        if (k == 0 || (k == 1 && c.op == ANEURALNETWORKS_ADD)) {
            model_inputs.push_back(uint32_t(i));
            input_bytes.push_back(bytes);
        } else {
            m.value(i, bytes.data(), bytes.size());
        }
        in.push_back(uint32_t(i));
    }
    const cJSON* p = c.params;
    const std::vector<int32_t> pads = ints(p, "pads"), strides = ints(p, "strides");
    const std::vector<int32_t> dil = ints(p, "dilations"), kernel = ints(p, "kernel");
    // Pads and strides go in exactly as the fixture lists them, so the fixture must already use
    // the platform's order: left, right, top, bottom, then stride width before height.
    auto window = [&] {
        for (int32_t v : pads) in.push_back(uint32_t(m.i32(v)));
        for (int32_t v : strides) in.push_back(uint32_t(m.i32(v)));
    };
    // Each case appends the scalars in the order that operation's signature demands. They are
    // nearly all 32-bit integers, so two swapped values would pass the type check and show up only
    // as wrong results.
    switch (c.op) {
        case ANEURALNETWORKS_CONV_2D:
            window();
            in.push_back(uint32_t(m.i32(param(p, "fuse", 0))));
            // False selects channels-last data. The flag cannot be left out here, because the
            // dilations come after it in the argument list.
            in.push_back(uint32_t(m.boolean(false)));
            in.push_back(uint32_t(m.i32(dil[0])));
            in.push_back(uint32_t(m.i32(dil[1])));
            break;
        case ANEURALNETWORKS_DEPTHWISE_CONV_2D:
            window();
            // Depthwise takes its multiplier before the fused activation; this shorter form has no
            // layout flag or dilations.
            in.push_back(uint32_t(m.i32(param(p, "multiplier", 1))));
            in.push_back(uint32_t(m.i32(param(p, "fuse", 0))));
            break;
        case ANEURALNETWORKS_GROUPED_CONV_2D:
            window();
            in.push_back(uint32_t(m.i32(param(p, "groups", 1))));
            in.push_back(uint32_t(m.i32(param(p, "fuse", 0))));
            in.push_back(uint32_t(m.boolean(false)));
            break;
        case ANEURALNETWORKS_AVERAGE_POOL_2D:
        case ANEURALNETWORKS_MAX_POOL_2D:
            window();
            in.push_back(uint32_t(m.i32(kernel[0])));
            in.push_back(uint32_t(m.i32(kernel[1])));
            in.push_back(uint32_t(m.i32(param(p, "fuse", 0))));
            break;
        case ANEURALNETWORKS_FULLY_CONNECTED:
        case ANEURALNETWORKS_ADD:
            in.push_back(uint32_t(m.i32(param(p, "fuse", 0))));
            break;
        case ANEURALNETWORKS_RESHAPE: {
            // The target shape is a constant tensor and not a list of scalars: a one-dimensional
            // INT32 operand with one entry per output dimension, four bytes each.
            const std::vector<int32_t> shape = ints(p, "shape");
            const int s = m.operand(ANEURALNETWORKS_TENSOR_INT32, {uint32_t(shape.size())});
            m.value(s, shape.data(), shape.size() * 4);
            in.push_back(uint32_t(s));
            break;
        }
        default:
            break;
    }
    const int out = m.operand(type, c.output.shape, quant ? c.output.scale : 0.0f, quant ? c.output.zero_point : 0);
    *rc = m.operation(c.op, in, {uint32_t(out)});
    // From here each step runs only if the earlier ones succeeded, so rc keeps the first error and
    // the caller sees which code stopped the build.
    if (*rc == 0) *rc = m.identify(model_inputs, {uint32_t(out)});
    if (*rc == 0) *rc = m.finish();
    if (*rc == 0) *rc = m.compile();
    const size_t es = type == ANEURALNETWORKS_TENSOR_FLOAT32 ? 4 : type == ANEURALNETWORKS_TENSOR_FLOAT16 ? 2 : 1;
    // The fill makes elements that the run leaves unwritten stand out. If building failed, the
    // buffer is returned with just this pattern, so callers must check rc before reading it.
    std::vector<uint8_t> result(count(c.output.shape) * es, 0xAB);
    if (*rc != 0) return result;
    std::vector<std::pair<const void*, size_t>> ins;
    // These are pointers into input_bytes, which must stay alive and unchanged until run()
    // returns.
    for (const auto& b : input_bytes) ins.emplace_back(b.data(), b.size());
    *rc = nntest::run(m.compilation(), ins, {{result.data(), result.size()}});
    return result;
}

class FloatReference : public ::testing::TestWithParam<std::tuple<std::string, int32_t>> {};

// Fixture values are independent of the element type, so the same case runs in float and in half,
// and just the encoding, the decoding and the tolerance differ.
TEST_P(FloatReference, MatchesWithinTolerance) {
    const auto [name, type] = GetParam();
    const std::vector<Case> cases = load("float");
    ASSERT_FALSE(cases.empty()) << "fixture not found";
    const Case* c = nullptr;
    for (const Case& k : cases) {
        if (k.name == name) c = &k;
    }
    ASSERT_NE(c, nullptr);
    int rc = -1;
    const std::vector<uint8_t> out = run_case(*c, type, false, &rc);
    ASSERT_EQ(rc, ANEURALNETWORKS_NO_ERROR);
    // The platform's published tolerances: 1e-5 for float, 5 * 2^-10 for half.
    const double tol = type == ANEURALNETWORKS_TENSOR_FLOAT32 ? 1e-5 : 5.0 * 0.0009765625;
    for (size_t i = 0; i < c->output.data.size(); ++i) {
        double got;
        if (type == ANEURALNETWORKS_TENSOR_FLOAT32) {
            float f;
            std::memcpy(&f, &out[4 * i], 4);
            got = f;
        } else {
            uint16_t h;
            std::memcpy(&h, &out[2 * i], 2);
            got = orvia::half_to_float(h);
        }
        const double want = c->output.data[i];
        // The allowance is absolute plus relative, so it still works near zero. In half precision
        // tol is about 0.0049, which allows about 0.0195 at an expected value of 3; in float an
        // expected 100 allows about 0.001.
        EXPECT_NEAR(got, want, tol + tol * std::fabs(want)) << name << " element " << i;
    }
}

std::vector<std::tuple<std::string, int32_t>> float_params() {
    std::vector<std::tuple<std::string, int32_t>> p;
    for (const Case& c : load("float")) {
        p.emplace_back(c.name, ANEURALNETWORKS_TENSOR_FLOAT32);
        p.emplace_back(c.name, ANEURALNETWORKS_TENSOR_FLOAT16);
    }
    return p;
}

// Each case occurs twice in the list, once per element type, so the suffix is needed to keep the
// test names unique.
INSTANTIATE_TEST_SUITE_P(Ops, FloatReference, ::testing::ValuesIn(float_params()),
                         [](const auto& info) {
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) == ANEURALNETWORKS_TENSOR_FLOAT32 ? "_f32" : "_f16");
                         });

class QuantReference : public ::testing::TestWithParam<std::string> {};

// Kernels may round the last step differently from the reference, so one code either way is
// accepted; a wrong scale or zero point would usually move the results further.
TEST_P(QuantReference, WithinOneCodeOfTheReference) {
    const std::vector<Case> cases = load("quant");
    const Case* c = nullptr;
    for (const Case& k : cases) {
        if (k.name == GetParam()) c = &k;
    }
    ASSERT_NE(c, nullptr);
    int rc = -1;
    const std::vector<uint8_t> out = run_case(*c, ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, true, &rc);
    ASSERT_EQ(rc, ANEURALNETWORKS_NO_ERROR);
    for (size_t i = 0; i < c->output.data.size(); ++i) {
        // The expected real value is turned into a code with the output's own scale. A value of
        // 1.0 with scale 0.1 and zero point 20 gives 30; a value of 30 gives 320, which the next
        // line clamps to 255, as saturating arithmetic would.
        const double code = std::round(c->output.data[i] / double(c->output.scale)) + c->output.zero_point;
        const double expected = std::min(255.0, std::max(0.0, code));
        EXPECT_NEAR(double(out[i]), expected, 1.0) << GetParam() << " element " << i;
    }
}

std::vector<std::string> quant_params() {
    std::vector<std::string> p;
    for (const Case& c : load("quant")) p.push_back(c.name);
    return p;
}

INSTANTIATE_TEST_SUITE_P(Ops, QuantReference, ::testing::ValuesIn(quant_params()),
                         [](const auto& info) { return info.param; });

}  // namespace
