// Imports and the quantisation JSON under random mutation: whatever the
// bytes, building a model must neither crash nor read out of bounds (run in
// the sanitizer configuration).
#include <gtest/gtest.h>
#include <hnq_model/object_form.h>
#include <orvia_platform/log_capture.h>

#include <fstream>
#include <random>
#include <sstream>

#include "model.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Damages valid models and quantisation JSON at random and runs each result through import and
// build. The engine model is packed here as a three-step graph of input, convolution and ReLU,
// while the ONNX model is read from a fixture. Each round edits a fresh copy, so damage does not
// pile up from one round to the next. The generators have fixed seeds, so a failing round comes
// back on the next run.
std::vector<uint8_t> engine_bytes() {
    hnq::ModelGraphObject g;
    g.tensorName = {"inmap", "c", "outmap"};
    g.outputNames = {"outmap"};
    // The index lists refer to positions in tensorName: 0 is inmap, 1 is c and 2 is outmap.
    auto op = [&](const char* name, hnq::OpType type, std::vector<int32_t> in, std::vector<int32_t> out) {
        auto o = std::make_unique<hnq::ModelOpObject>();
        o->name = name;
        o->type = type;
        o->inputIndexes = std::move(in);
        o->outputIndexes = std::move(out);
        return o;
    };
    g.oplist.push_back(op("inmap", hnq::OpType_Input, {}, {0}));
    auto conv = op("conv", hnq::OpType_Convolution, {0}, {1});
    hnq::ConvParamsObject p;
    p.common = std::make_unique<hnq::ConvCommonObject>();
    p.common->outputCount = 2;
    p.common->inputCount = 3;
    p.common->kernelX = 3;
    p.common->kernelY = 3;
    p.common->padX = 1;
    p.common->padY = 1;
    p.quantWeights = std::make_unique<hnq::QuantWeightsObject>();
    p.quantWeights->type = 3;
    // 2 outputs x 3 inputs x 9 kernel cells at two bytes each, 108 bytes. The length has to agree
    // with the counts above for the unedited model to build.
    p.quantWeights->buffer.assign(2 * 3 * 9 * 2, 0x11);
    p.bias = {0.5f, -0.5f};
    conv->params.set(std::move(p));
    g.oplist.push_back(std::move(conv));
    g.oplist.push_back(op("relu", hnq::OpType_ReLU, {1}, {2}));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(hnq::packModelGraph(fbb, g));
    // Copies the bytes out, because the builder owns its buffer and frees it on return.
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

void mutate(std::vector<uint8_t>& bytes, std::mt19937& rng) {
    const int edits = 1 + int(rng() % 4);
    // Makes one to four edits, but stops once a cut has emptied the buffer, since the modulo below
    // would divide by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
            case 0: bytes[at] = uint8_t(rng()); break;
            case 1: bytes[at] ^= uint8_t(1u << (rng() % 8)); break;
            // Cuts off everything from the chosen position; position 0 leaves nothing.
            case 2: bytes.resize(at); break;
            default: bytes.insert(bytes.begin() + long(at), uint8_t(rng())); break;
        }
    }
}

// Imports and builds on every capability kind; returns whether a model came out.
bool build(const std::vector<uint8_t>& bytes, const char* key, const char* json) {
    const QIV::TmpGraph graph(bytes.data(), int32_t(bytes.size()), key);
    if (!graph.ok()) return false;
    bool any = false;
    for (int32_t dtype : {FP32, FP16, QUInt8PerTensor}) {
        QIVDeviceCapability cap;
        cap.dtype = dtype;
        cap.per_channel_supported = dtype == QUInt8PerTensor;
        const QIVModel model(graph, {{"inmap", QIV::NNAPIShape::nchw(1, 3, 4, 4)}}, cap, json);
        // The model is constructed before the flag is looked at, so an early success does not skip
        // the remaining capability kinds.
        any = any || model.complete();
    }
    return any;
}

TEST(Mutation, OnnxModelsSurviveRandomEdits) {
    orvia::platform::log_set_echo(false);
    const std::vector<uint8_t> original =
        orvia_test::readFileBytes(orvia_test::sourcePath(QIV_FIXTURE_DIR "/sr_small.onnx"));
    ASSERT_FALSE(original.empty());
    // The unedited fixture must build; otherwise the rounds below would only exercise refusals.
    ASSERT_TRUE(build(original, "onnx", nullptr));
    std::mt19937 rng(1234);
    int built = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = original;
        mutate(bytes, rng);
        built += build(bytes, "onnx", nullptr);
    }
    // At least one edited model must still build, which shows that the edits also reach the code
    // behind the importer.
    EXPECT_GT(built, 0);
}

TEST(Mutation, EngineModelsSurviveRandomEdits) {
    orvia::platform::log_set_echo(false);
    const std::vector<uint8_t> original = engine_bytes();
    ASSERT_TRUE(build(original, "hnq", nullptr));
    std::mt19937 rng(99);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = original;
        mutate(bytes, rng);
        // The result is ignored, since an edited model may be refused or built; the round passes
        // if the call returns.
        build(bytes, "hnq", nullptr);
    }
}

TEST(Mutation, QuantisationJsonSurvivesRandomEdits) {
    orvia::platform::log_set_echo(false);
    const std::vector<uint8_t> model =
        orvia_test::readFileBytes(orvia_test::sourcePath(QIV_FIXTURE_DIR "/sr_small.onnx"));
    const std::string json = R"({"inmap_scale": 0.0085, "inmap_zp": 126, "r1_scale": 0.0095, "r1_zp": 0,)"
                             R"( "c2_scale": 0.024, "c2_zp": 111, "outmap_scale": 0.026, "outmap_zp": 94.5})";
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> text(json.begin(), json.end());
        mutate(text, rng);
        std::string s(text.begin(), text.end());
        // The text is handed over as a C string, so a zero byte put in by an edit ends it early.
        // The model bytes are intact, so a build must succeed whatever the JSON says.
        EXPECT_TRUE(build(model, "onnx", s.c_str()));
    }
}

}  // namespace
