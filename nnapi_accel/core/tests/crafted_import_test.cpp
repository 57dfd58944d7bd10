// ONNX models whose parameters do not fit together: each used to be accepted
// at create (and then refused at compile without a word, failed on an empty
// shared-memory block, or ran with a field silently ignored). Each is now
// refused while the model is built, with the node and the field named; the
// struct fuzz target replays them (nnapi_accel/fuzz/regressions/onnx_*.onnx;
// QIV_WRITE_CRAFTED_DIR writes them again).
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "model.h"
#include "onnx_builder.h"

namespace {

using namespace qivtest;

// x is 1 x 2 x 5 x 5.
struct Crafted {
    const char* name;
    std::function<void(onnx::GraphProto*)> build;
    const char* reason;  // in the import error or the log
};

void conv(onnx::GraphProto* g, int64_t out, int64_t in, int64_t k, int64_t group,
          const std::vector<int64_t>& pads = {1, 1, 1, 1}) {
    add_float_initializer(g, "c.w", {out, in, k, k}, std::vector<float>(size_t(out * in * k * k), 0.5f));
    onnx::NodeProto* n = add_node(g, "Conv", {"x", "c.w"}, {"c"});
    add_ints(n, "pads", pads);
    if (group != 1) add_int(n, "group", group);
    add_io(g, {"x"}, {"c"});
}

void max_pool(onnx::GraphProto* g, const std::vector<int64_t>& kernel, const std::vector<int64_t>& pads) {
    onnx::NodeProto* n = add_node(g, "MaxPool", {"x"}, {"p"});
    add_ints(n, "kernel_shape", kernel);
    add_ints(n, "pads", pads);
    add_io(g, {"x"}, {"p"});
}

const Crafted kCases[] = {
    {"bias_longer_than_outputs",
     [](onnx::GraphProto* g) {
         add_float_initializer(g, "c.b", {5}, {1, 2, 3, 4, 5});
         add_float_initializer(g, "c.w", {3, 2, 3, 3}, std::vector<float>(54, 0.5f));
         add_node(g, "Conv", {"x", "c.w", "c.b"}, {"c"});
         add_io(g, {"x"}, {"c"});
     },
     "Bias c.b holds 5 values, the output has 3 channels"},
    {"kernel_shape_not_the_weight",
     [](onnx::GraphProto* g) {
         conv(g, 3, 2, 3, 1);
         add_ints(g->mutable_node(0), "kernel_shape", {5, 5});
     },
     "Convolution c: kernel_shape {5,5} disagrees with the 3 x 3 kernel of weight c.w"},
    {"five_dimensional_weight",
     [](onnx::GraphProto* g) {
         add_float_initializer(g, "c.w", {3, 2, 3, 3, 2}, std::vector<float>(108, 0.5f));
         add_node(g, "Conv", {"x", "c.w"}, {"c"});
         add_io(g, {"x"}, {"c"});
     },
     "Convolution c: weight c.w has 5 dimensions"},
    {"duplicated_initializer",
     [](onnx::GraphProto* g) {
         conv(g, 3, 2, 3, 1);
         add_float_initializer(g, "c.w", {3, 2, 1, 1}, std::vector<float>(6, 1.0f));
     },
     "initializer c.w is defined twice"},
    {"input_also_initializer",
     [](onnx::GraphProto* g) {
         conv(g, 3, 2, 3, 1);
         add_float_initializer(g, "x", {1, 2, 5, 5}, std::vector<float>(50, 1.0f));
     },
     "Input x is also an initializer"},
    {"negative_conv_pads", [](onnx::GraphProto* g) { conv(g, 3, 2, 3, 1, {-1, 0, 0, 0}); }, "Node c: pad -1"},
    {"negative_pool_pads", [](onnx::GraphProto* g) { max_pool(g, {2, 2}, {0, -1, 0, 0}); }, "Pooling p: pad -1"},
    {"group_not_dividing_channels", [](onnx::GraphProto* g) { conv(g, 3, 1, 3, 2); },
     "Convolution c: group 2 does not divide the 2 input and 3 output channels"},
    {"wrong_depthwise_weight", [](onnx::GraphProto* g) { conv(g, 4, 1, 3, 4); },
     "Convolution c: group 4 does not divide the 2 input and 4 output channels"},
    {"weight_with_wrong_input_channels", [](onnx::GraphProto* g) { conv(g, 3, 4, 3, 1); },
     "Convolution c: weight c.w has 4 input channels per group, the input gives 2"},
    {"huge_dilation",
     [](onnx::GraphProto* g) {
         conv(g, 3, 2, 3, 1);
         add_ints(g->mutable_node(0), "dilations", {1000, 1000});
     },
     "Convolution c: the window of kernel {3,3,3,2}, dilation 1000 x 1000 is larger than the padded 5 x 5 input"},
    {"kernel_larger_than_input", [](onnx::GraphProto* g) { conv(g, 3, 2, 9, 1, {0, 0, 0, 0}); },
     "Convolution c: the window of kernel {3,9,9,2}, dilation 1 x 1 is larger than the padded 5 x 5 input"},
    {"huge_pool_kernel", [](onnx::GraphProto* g) { max_pool(g, {4000, 4000}, {0, 0, 0, 0}); },
     "Pooling p: the 4000 x 4000 window is larger than the padded 5 x 5 input"},
};

class CraftedImport : public ::testing::TestWithParam<Crafted> {
protected:
    // A platform that takes dilations (level 29 on), so that a huge dilation
    // is refused for its size and not for the platform.
    void SetUp() override { orvia::platform::set_property("ro.build.version.sdk", "30"); }
    void TearDown() override { orvia::platform::unset_property("ro.build.version.sdk"); }
};

TEST_P(CraftedImport, RefusedAtCreateWithTheReason) {
    const Crafted& c = GetParam();
    orvia::platform::log_clear();
    onnx::GraphProto g;
    c.build(&g);
    const std::string bytes = serialise(g);
    if (const char* dir = std::getenv("QIV_WRITE_CRAFTED_DIR")) {
        std::ofstream(std::string(dir) + "/onnx_" + c.name + ".onnx", std::ios::binary) << bytes;
    }
    const QIV::TmpGraph graph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
    if (!graph.ok()) {
        EXPECT_NE(graph.error().find(c.reason), std::string::npos) << graph.error();
        return;
    }
    QIVDeviceCapability cap;
    cap.dtype = FP32;
    const QIVModel model(graph, QIVShapeMap{{"x", QIV::NNAPIShape::nchw(1, 2, 5, 5)}}, cap, nullptr);
    EXPECT_FALSE(model.complete());
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI[EXT]", c.reason)) << "expected: " << c.reason;
}

INSTANTIATE_TEST_SUITE_P(Models, CraftedImport, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Crafted>& info) { return std::string(info.param.name); });

// The same builders with consistent fields build: the refusals above come
// from the field each case changes.
TEST(CraftedImportControls, ConsistentModelsBuild) {
    for (const auto& build : std::vector<std::function<void(onnx::GraphProto*)>>{
             [](onnx::GraphProto* g) { conv(g, 3, 2, 3, 1); },
             [](onnx::GraphProto* g) { conv(g, 4, 1, 3, 2); },   // depthwise, multiplier 2
             [](onnx::GraphProto* g) { conv(g, 4, 1, 5, 2); },   // the kernel fills the padded input
             [](onnx::GraphProto* g) { max_pool(g, {5, 5}, {0, 0, 0, 0}); },
         }) {
        onnx::GraphProto g;
        build(&g);
        const std::string bytes = serialise(g);
        const QIV::TmpGraph graph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
        ASSERT_TRUE(graph.ok());
        QIVDeviceCapability cap;
        cap.dtype = FP32;
        const QIVModel model(graph, QIVShapeMap{{"x", QIV::NNAPIShape::nchw(1, 2, 5, 5)}}, cap, nullptr);
        EXPECT_TRUE(model.complete()) << model.build_error;
    }
}

}  // namespace
