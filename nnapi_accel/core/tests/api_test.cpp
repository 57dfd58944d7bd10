// The exported interface driven through dlopen as libSRQIV drives it. The
// library binds NNAPI when it is loaded and builds its device table once, so
// every configuration runs in a child process of its own.
#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hnq_model/object_form.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/nnapi_substitute.h>
#include <orvia_platform/properties.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../src/capability.h"
#include "srqiv_ext/srqiv_ext.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

// Where this build and its source tree keep them.
const std::string kFixtureDir = orvia_test::sourcePath(QIV_FIXTURE_DIR);
// Holds the library, the NNAPI substitute and libandroid, with one subdirectory for each
// substitute variant that lacks a function.
const std::string kLibDir = orvia_test::buildPath(QIV_LIB_DIR);

// The pointer types come from the header declarations through decltype, so a changed signature
// breaks the build here instead of corrupting a call. The three substitute controls stay null when
// load() is given an empty NNAPI path.
struct Api {
    decltype(&QIVDeviceCapability_fetch) fetch;
    decltype(&QIVDeviceCapability_set_channel_folding) set_channel_folding;
    decltype(&QIVModel_create) create;
    decltype(&QIVModel_resize) resize;
    decltype(&QIVModel_compile) compile;
    decltype(&QIVModel_unsafe_update_initialzer) update;
    decltype(&QIVModel_free) free_model;
    decltype(&QIVModel_get_out_quant) out_quant;
    decltype(&QIVModel_get_per_channel_support) per_channel;
    decltype(&QIVModel_get_dcnn_shape) dcnn_shape;
    decltype(&QIVModelCompilation_inference_mem) infer;
    decltype(&QIVModelCompilation_free) free_compilation;
    decltype(&QIVModelCompilation_get_in_memory) in_memory;
    decltype(&QIVModelCompilation_get_out_memory) out_memory;
    // The substitute's test controls.
    decltype(&nnsub_set_devices) set_devices;
    decltype(&nnsub_stats) stats;
    decltype(&nnsub_fail_nth) fail_nth;
};

template <typename Fn>
void bind(void* lib, const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(dlsym(lib, name));
    // ASSERT_NE returns from bind() alone. load() goes on with the next symbol, which is why some
    // tests check a pointer again before they call through it.
    ASSERT_NE(*slot, nullptr) << name;
}

// Loads the NNAPI substitute (or the given variant) and then the library, as
// the device's loader would find them; call in a child.
Api load(const std::string& nnapi_path = kLibDir + "/libneuralnetworks.so",
         const std::string& library = kLibDir + "/libSRQIVExt.so") {
    Api api{};
    // The substitute has to be in the process before the library, because the library looks up
    // NNAPI while it is being loaded. RTLD_GLOBAL makes its symbols visible to libraries loaded
    // later.
    void* nn = nnapi_path.empty() ? nullptr : dlopen(nnapi_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!nnapi_path.empty()) {
        EXPECT_NE(nn, nullptr) << dlerror();
    }
    if (nn) {
        bind(nn, "nnsub_set_devices", &api.set_devices);
        bind(nn, "nnsub_stats", &api.stats);
        bind(nn, "nnsub_fail_nth", &api.fail_nth);
    }
    // libandroid is looked up by name from the library's own directory; under
    // the address sanitizer dlopen's caller is the sanitizer runtime, whose
    // search path does not have it, so the test loads it first.
    EXPECT_NE(dlopen((kLibDir + "/libandroid.so").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    // Binding happens inside this call, so the API level property and the substitute must already
    // be set. Changing either afterwards does not bind again.
    void* lib = dlopen(library.c_str(), RTLD_LAZY);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return api;
    bind(lib, "QIVDeviceCapability_fetch", &api.fetch);
    bind(lib, "QIVDeviceCapability_set_channel_folding", &api.set_channel_folding);
    bind(lib, "QIVModel_create", &api.create);
    bind(lib, "QIVModel_resize", &api.resize);
    bind(lib, "QIVModel_compile", &api.compile);
    bind(lib, "QIVModel_unsafe_update_initialzer", &api.update);
    bind(lib, "QIVModel_free", &api.free_model);
    bind(lib, "QIVModel_get_out_quant", &api.out_quant);
    bind(lib, "QIVModel_get_per_channel_support", &api.per_channel);
    bind(lib, "QIVModel_get_dcnn_shape", &api.dcnn_shape);
    bind(lib, "QIVModelCompilation_inference_mem", &api.infer);
    bind(lib, "QIVModelCompilation_free", &api.free_compilation);
    bind(lib, "QIVModelCompilation_get_in_memory", &api.in_memory);
    bind(lib, "QIVModelCompilation_get_out_memory", &api.out_memory);
    return api;
}

// Runs `body` in a child process with the given API level (before the library
// is loaded); true when all its checks passed.
bool run_child(const char* sdk, const std::function<void()>& body) {
    // The child gets a copy of the test's state, so whatever it loads, sets or logs is gone when
    // it ends, and the next test starts with no library loaded. Failures it records stay in its
    // own copy too; the parent learns of them only through the exit status.
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::getenv("QIV_TEST_ECHO_LOG")) orvia::platform::log_set_echo(false);
        if (sdk) {
            orvia::platform::set_property("ro.build.version.sdk", sdk);
        } else {
            orvia::platform::unset_property("ro.build.version.sdk");
        }
        body();
        // _exit skips the exit handlers and stream flushing inherited from the parent, and keeps
        // the child from returning into the test runner and running the remaining tests a second
        // time.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has not exited normally, so a crash in the library counts as a
    // failed check without stopping the other tests.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Variadic because the preprocessor splits arguments at commas inside a lambda's braces;
// __VA_ARGS__ puts the body together again.
#define EXPECT_CHILD(sdk, ...) EXPECT_TRUE(run_child(sdk, __VA_ARGS__)) << "checks in the child process failed"

// Counts log entries, not occurrences: an entry that holds the text twice adds one. The captured
// log keeps growing until log_clear, so later counts in a test include the earlier messages.
int count_log(const std::string& needle) {
    int n = 0;
    for (const auto& e : orvia::platform::log_captured()) {
        n += e.tag == "QIVJNI[EXT]" && e.text.find(needle) != std::string::npos;
    }
    return n;
}

// Input and expected output of the float network as flat arrays in NHWC order, the same layout as
// the memory blocks, so they can be copied and compared element by element.
struct Reference {
    std::vector<float> input, output;
};

// `size` is the fixture key, height before width: "6x5" belongs to inmap(3, 6, 5). The values are
// copied out as floats before the JSON tree that owns them is deleted.
Reference reference(const char* size) {
    cJSON* root = cJSON_Parse(orvia_test::readFileText(kFixtureDir + "/sr_small_reference.json").c_str());
    Reference r;
    const cJSON* c = cJSON_GetObjectItem(root, size);
    for (const cJSON* v = cJSON_GetObjectItem(c, "input_nhwc")->child; v; v = v->next) r.input.push_back(float(v->valuedouble));
    for (const cJSON* v = cJSON_GetObjectItem(c, "output_nhwc")->child; v; v = v->next) r.output.push_back(float(v->valuedouble));
    cJSON_Delete(root);
    return r;
}

std::string quant_json() {
    cJSON* root = cJSON_Parse(orvia_test::readFileText(kFixtureDir + "/sr_small_reference.json").c_str());
    // The string belongs to the JSON tree, so it has to be copied before cJSON_Delete.
    std::string text = cJSON_GetObjectItem(root, "quant_json")->valuestring;
    cJSON_Delete(root);
    return text;
}

// Shapes are given as batch, channels, height, width although the blocks hold NHWC data. inmap(3,
// 6, 5) asks for {1, 3, 6, 5}, and its block is filled as 6 rows of 5 pixels with 3 channels each.
QIVInputShapeMap inmap(int c, int h, int w) { return {{"inmap", {1, c, h, w}}}; }

// An engine-format model: inmap -> 1x1 Convolution (3 -> 2, float weights)
// with its ReLU flag -> outmap.
std::vector<uint8_t> engine_model() {
    hnq::ModelGraphObject g;
    // Operators refer to tensors by their position in this list: 0 is inmap, 1 is outmap.
    // Reordering the names means changing the input and output indexes below.
    g.tensorName = {"inmap", "outmap"};
    g.outputNames = {"outmap"};
    auto input = std::make_unique<hnq::ModelOpObject>();
    input->name = "inmap";
    input->type = hnq::OpType_Input;
    input->outputIndexes = {0};
    g.oplist.push_back(std::move(input));
    auto conv = std::make_unique<hnq::ModelOpObject>();
    conv->name = "conv";
    conv->type = hnq::OpType_Convolution;
    conv->inputIndexes = {0};
    conv->outputIndexes = {1};
    hnq::ConvParamsObject p;
    p.common = std::make_unique<hnq::ConvCommonObject>();
    p.common->outputCount = 2;
    p.common->inputCount = 3;
    p.common->relu = true;
    p.weight = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f};  // [out][in]
    // The bias of -4 makes the second output negative for both test pixels (-4.25 and -5), so a
    // dropped ReLU flag would show up as a nonzero result.
    p.bias = {0.5f, -4.0f};
    conv->params.set(std::move(p));
    g.oplist.push_back(std::move(conv));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(hnq::packModelGraph(fbb, g));
    // The finished buffer belongs to the builder, which goes away on return, so the bytes are
    // copied out.
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Compares the library's dynamic symbol table with the full list of entry points, so both a
// missing function and a helper exported by accident fail the test.
TEST(Exports, ExactlyTheFourteenEntryPoints) {
    FILE* nm = popen(("nm -D --defined-only " + kLibDir + "/libSRQIVExt.so").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> text_symbols;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char address[64], kind[8], name[400];
        // Each field width is one less than its buffer, which leaves room for the terminator. Kind
        // T marks a global symbol in the code section; data and weak symbols are passed over.
        if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3 && std::string(kind) == "T") {
            text_symbols.push_back(name);
        }
    }
    // The exit status of nm is checked first, since a failed run would otherwise show up as a
    // puzzling difference between the lists.
    ASSERT_EQ(pclose(nm), 0) << "nm failed";
    // Sorting makes the comparison independent of the order nm prints. The expected list has to be
    // in byte order too, where 'C' comes before '_', so the QIVModelCompilation names precede the
    // QIVModel_ ones.
    std::sort(text_symbols.begin(), text_symbols.end());
    EXPECT_EQ(text_symbols, (std::vector<std::string>{
                                "QIVDeviceCapability_fetch", "QIVDeviceCapability_set_channel_folding",
                                "QIVModelCompilation_free", "QIVModelCompilation_get_in_memory",
                                "QIVModelCompilation_get_out_memory", "QIVModelCompilation_inference_mem",
                                "QIVModel_compile", "QIVModel_create", "QIVModel_free", "QIVModel_get_dcnn_shape",
                                "QIVModel_get_out_quant", "QIVModel_get_per_channel_support", "QIVModel_resize",
                                "QIVModel_unsafe_update_initialzer"}));
}

TEST(Binding, Sdk28BindsNothingAndLogsNothing) {
    EXPECT_CHILD("28", [] {
        const Api api = load();
        ASSERT_TRUE(api.create);
        // create has to give up before it reads the capability, because only an int lies behind
        // this pointer.
        int dummy = 0;
        const std::string onnx = orvia_test::readFileText(kFixtureDir + "/sr_small.onnx");
        const QIVInputShapeMap shapes = inmap(3, 8, 8);
        EXPECT_EQ(api.create(reinterpret_cast<const QIVDeviceCapability*>(&dummy),
                             reinterpret_cast<const uint8_t*>(onnx.data()), int(onnx.size()), &shapes, "onnx", nullptr),
                  nullptr);
        // Has to come before the first fetch, which is the call that logs the validation failure.
        EXPECT_TRUE(orvia::platform::log_captured().empty());
        EXPECT_EQ(api.fetch(1, nullptr, nullptr), nullptr);
        EXPECT_EQ(count_log("OS validation failure."), 1);
        EXPECT_EQ(api.fetch(2, nullptr, nullptr), nullptr);
        EXPECT_EQ(count_log("OS validation failure."), 1);  // checked once
    });
}

// Each variant lacks one function. The log must name that function, and the total of one link
// failure shows that nothing else was missing. A single missing function is enough for fetch to
// return no device.
TEST(Binding, AMissingFunctionLeavesNnapiUnlinked) {
    for (const char* variant : {"nnapi_without_memory_free", "nnapi_without_execution_compute"}) {
        EXPECT_CHILD("29", [variant] {
            const Api api = load(kLibDir + "/" + variant + "/libneuralnetworks.so");
            ASSERT_TRUE(api.fetch);
            const char* missing = std::strstr(variant, "memory") ? "ANeuralNetworksMemory_free"
                                                                 : "ANeuralNetworksExecution_compute";
            EXPECT_EQ(count_log(std::string("Fail to link func:") + missing), 1);
            EXPECT_EQ(count_log("Fail to link func:"), 1);
            EXPECT_EQ(api.fetch(1, nullptr, nullptr), nullptr);
            EXPECT_EQ(count_log("NNAPI can't be linked due to some unexected error."), 1);
        });
    }
}

// Copies the library alone into a fresh directory, so no NNAPI library lies beside it. The process
// id in the name keeps parallel runs apart, and the directory can be removed at the end because
// run_child waits for the child.
TEST(Binding, AMissingLibraryLeavesNnapiUnlinked) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("srqivext_alone_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kLibDir + "/libSRQIVExt.so", dir / "libSRQIVExt.so",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string library = (dir / "libSRQIVExt.so").string();
    EXPECT_CHILD("30", [&] {
        // The empty path skips the substitute, so the set_devices, stats and fail_nth pointers are
        // null in this test.
        const Api api = load("", library);
        ASSERT_TRUE(api.fetch);
        // Without a library there are no functions to look up, so no single function is reported,
        // unlike in the test before; only the general message appears at the fetch.
        EXPECT_EQ(count_log("Fail to link func:"), 0);
        EXPECT_EQ(api.fetch(3, nullptr, nullptr), nullptr);
        EXPECT_EQ(count_log("NNAPI can't be linked due to some unexected error."), 1);
    });
    std::filesystem::remove_all(dir);
}

TEST(Discovery, KindsFiltersAndTableOrder) {
    EXPECT_CHILD("29", [] {
        const Api api = load();
        // Devices are separated by ';' and their options by '|'. This must run before the first
        // fetch, which builds the table once. The three entries are a float device without PRELU,
        // a quantised one with per-channel weights, and one with no usable type, which must be
        // logged and left out.
        api.set_devices("gpu-a|types=f32,f16|deny=71;qti-dsp|types=q8,f32|pc=1;dead|types=");
        const QIVDeviceCapability* q = api.fetch(3, nullptr, nullptr);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(q->device_name, "qti-dsp");
        EXPECT_EQ(q->dtype, int32_t(QUInt8PerTensor));
        // Kinds 0 and -1 give the same entry as kind 3, the quantised one.
        EXPECT_EQ(api.fetch(0, nullptr, nullptr), q);
        EXPECT_EQ(api.fetch(-1, nullptr, nullptr), q);
        EXPECT_TRUE(q->per_channel_supported);
        const QIVDeviceCapability* f16 = api.fetch(2, nullptr, nullptr);
        ASSERT_NE(f16, nullptr);
        EXPECT_STREQ(f16->device_name, "gpu-a");
        EXPECT_FALSE(f16->prelu_single_alpha_supported);  // PRELU denied
        EXPECT_FALSE(f16->prelu_channel_alpha_supported);
        EXPECT_TRUE(f16->add_supported);
        EXPECT_TRUE(f16->max_pool_supported);
        EXPECT_TRUE(f16->grouped_conv2d_supported);
        EXPECT_TRUE(f16->conv2d_relu6_supported);
        EXPECT_EQ(f16->activation_supported.size(), 5u);
        EXPECT_TRUE(f16->activation_supported.at(ANEURALNETWORKS_TANH));
        // Asks with count because at() would throw for a missing key. The map has entries for the
        // five activations only, and ADD is not one of them.
        EXPECT_EQ(f16->activation_supported.count(ANEURALNETWORKS_ADD), 0u);
        EXPECT_FALSE(f16->per_channel_supported);
        // Both names occur in the filter: the device earlier in the table wins.
        const QIVDeviceCapability* f32 = api.fetch(1, "xx qti-dsp gpu-a", nullptr);
        ASSERT_NE(f32, nullptr);
        EXPECT_STREQ(f32->device_name, "gpu-a");
        // The device name is searched for inside the filter text, not the other way round, so
        // surrounding words do no harm.
        const QIVDeviceCapability* dsp32 = api.fetch(1, "only qti-dsp here", nullptr);
        ASSERT_NE(dsp32, nullptr);
        EXPECT_STREQ(dsp32->device_name, "qti-dsp");
        // The name matches, but this device offers only q8 and f32, so a half precision request
        // finds nothing.
        EXPECT_EQ(api.fetch(2, "qti-dsp", nullptr), nullptr);
        EXPECT_EQ(api.fetch(1, "nothing", nullptr), nullptr);
        EXPECT_EQ(count_log("Fail to load backend: dead on 3"), 1);
        EXPECT_EQ(count_log("Fail to load backend: dead on 1"), 1);
        api.set_channel_folding(const_cast<QIVDeviceCapability*>(q), 2);
        // fetch hands out the table's own entry, so a folding value set through one pointer is
        // seen by later fetches.
        EXPECT_EQ(api.fetch(3, nullptr, nullptr)->channel_folding, 2);
        api.set_channel_folding(nullptr, 5);  // ignored
        NnsubStats s;
        api.stats(&s);
        EXPECT_EQ(s.live_models + s.live_compilations, 0);  // probes free everything
    });
}

TEST(Discovery, EveryProbeRunsOnceAndTheAllowListIsFixedByTheFirstFetch) {
    EXPECT_CHILD("29", [] {
        const Api api = load();
        // The second entry has nothing before its '|', which makes a device with an empty name. An
        // empty string is found in any text, so filters and allow lists cannot exclude it.
        api.set_devices("full;|types=f32");
        const QIVDeviceCapability* unnamed = api.fetch(1, "any text", "full and more");
        ASSERT_NE(unnamed, nullptr);  // an empty name matches every filter and allow list
        EXPECT_STREQ(unnamed->device_name, "");  // "full" is not in the filter
        NnsubStats s;
        api.stats(&s);
        // Three basic probes, then per usable type six operation and five
        // activation probes, and the per-channel probe for the quantised type;
        // the empty-named device: three basic probes and eleven for FP32.
        EXPECT_EQ(s.compilations_attempted, 37 + 3 + 11);
        // A different allow list on a later fetch neither hides the entry nor starts new probes;
        // the count stays at 51.
        EXPECT_EQ(api.fetch(1, "", "other"), unnamed);
        api.stats(&s);
        EXPECT_EQ(s.compilations_attempted, 51);
    });
    EXPECT_CHILD("29", [] {
        const Api api = load();
        api.set_devices("full;second");
        // Only this first allow list counts. "full" is left out of the table for good, so even the
        // filter that names it finds nothing below.
        ASSERT_NE(api.fetch(2, nullptr, "second"), nullptr);
        EXPECT_STREQ(api.fetch(2, nullptr, nullptr)->device_name, "second");
        EXPECT_EQ(api.fetch(2, "full", nullptr), nullptr);  // never probed
    });
}

// The tolerance has an absolute and a relative part: with tol 1e-4, an expected value of 2 may be
// off by 3e-4. `got` must hold at least as many elements as `want`; the first mismatch ends the
// loop.
void expect_near_all(const float* got, const std::vector<float>& want, float tol) {
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol + tol * std::fabs(want[i])) << "element " << i;
    }
}

// Walks through fetch, create, resize, compile, fill, infer and free for a float, a half
// precision, a quantised and an engine-format model in one process. The final check relies on
// every model and compilation having been freed on the way, so each block must release what it
// creates.
TEST(EndToEnd, TheOrderLibSRQIVFollows) {
    EXPECT_CHILD("30", [] {
        const Api api = load();
        QIVDeviceCapability* q = api.fetch(3, nullptr, nullptr);
        ASSERT_NE(q, nullptr);
        api.set_channel_folding(q, 1);
        const QIVDeviceCapability* f16 = api.fetch(2, nullptr, nullptr);
        const QIVDeviceCapability* f32 = api.fetch(1, nullptr, nullptr);
        ASSERT_TRUE(f16 && f32);
        const std::string onnx = orvia_test::readFileText(kFixtureDir + "/sr_small.onnx");
        const auto* bytes = reinterpret_cast<const uint8_t*>(onnx.data());
        const QIVInputShapeMap start = inmap(3, 50, 50);

        // Float model from the ONNX file.
        QIVModel* model = api.create(f32, bytes, int(onnx.size()), &start, "onnx", nullptr);
        ASSERT_NE(model, nullptr);
        // Starts with a wrong entry to show that the call replaces the contents instead of
        // appending to them.
        std::vector<int32_t> dims = {9};
        ASSERT_TRUE(api.dcnn_shape(model, "outmap", &dims));
        EXPECT_EQ(dims, (std::vector<int32_t>{1, 3, 50, 50}));
        EXPECT_EQ(api.out_quant(model, "outmap"), nullptr);  // a float model has no quantisation values
        // The model was created for 50x50. The block sizes checked below must follow this resize:
        // 6 * 5 * 3 floats are 360 bytes.
        const QIVInputShapeMap frame = inmap(3, 6, 5);
        api.resize(model, &frame);
        QIVModelCompilation* c = api.compile(model);
        ASSERT_NE(c, nullptr);
        size_t in_size = 0, out_size = 0;
        auto* in = static_cast<float*>(api.in_memory(c, 0, &in_size));
        auto* out = static_cast<float*>(api.out_memory(c, 0, &out_size));
        ASSERT_TRUE(in && out);
        EXPECT_EQ(in_size, size_t(6 * 5 * 3 * 4));
        EXPECT_EQ(out_size, in_size);
        const Reference r = reference("6x5");
        std::memcpy(in, r.input.data(), in_size);
        ASSERT_TRUE(api.infer(c));
        expect_near_all(out, r.output, 1e-4f);
        NnsubStats s;
        api.stats(&s);
        EXPECT_TRUE(s.last_input0_from_memory);
        EXPECT_TRUE(s.last_output0_from_memory);
        EXPECT_GE(s.burst_runs, 1);

        // New weights: the old compilation keeps the old ones, a new one uses them.
        std::vector<float> zeros(4 * 3 * 3 * 3, 0.0f);
        const std::vector<float> no_scales;
        // The length is in bytes: 108 floats give 432. The scale list is empty and the zero point
        // 0 because this is a float model.
        api.update(model, "w1", zeros.data(), int(zeros.size() * 4), &no_scales, 0.0f);
        api.resize(model, &frame);
        QIVModelCompilation* c2 = api.compile(model);
        ASSERT_NE(c2, nullptr);
        auto* in2 = static_cast<float*>(api.in_memory(c2, 0, nullptr));
        auto* out2 = static_cast<float*>(api.out_memory(c2, 0, nullptr));
        std::memcpy(in2, r.input.data(), in_size);
        ASSERT_TRUE(api.infer(c2));
        // Same frame size: both compilations share the model's blocks.
        EXPECT_EQ(out2, out);
        // Both compilations write to the same block, so the earlier result has been overwritten.
        // Two elements summed are enough to show that the zero weights took effect.
        EXPECT_GT(std::fabs(out2[0] - r.output[0]) + std::fabs(out2[7] - r.output[7]), 1e-3f);
        // The input is not filled again, since the shared block still holds the frame. Matching
        // the reference once more proves that this compilation kept its old weights.
        ASSERT_TRUE(api.infer(c));
        expect_near_all(out, r.output, 1e-4f);

        // The compilation outlives its model.
        api.free_model(model);
        // Run after the model is gone: the compilation and the blocks behind `out` must stay valid
        // until the compilation itself is freed.
        ASSERT_TRUE(api.infer(c));
        expect_near_all(out, r.output, 1e-4f);
        api.free_compilation(c);
        api.free_compilation(c2);

        // Half precision.
        QIVModel* half = api.create(f16, bytes, int(onnx.size()), &start, "onnx", nullptr);
        ASSERT_NE(half, nullptr);
        const QIVInputShapeMap frame8 = inmap(3, 8, 8);
        api.resize(half, &frame8);
        QIVModelCompilation* hc = api.compile(half);
        ASSERT_NE(hc, nullptr);
        const Reference r8 = reference("8x8");
        auto* hin = static_cast<uint16_t*>(api.in_memory(hc, 0, &in_size));
        EXPECT_EQ(in_size, size_t(8 * 8 * 3 * 2));
        for (size_t i = 0; i < r8.input.size(); ++i) {
            // Inputs of the fixture are written as half precision.
            float v = r8.input[i];
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            const uint32_t sign = (bits >> 16) & 0x8000u;
            const float a = std::fabs(v);
            uint16_t h = 0;
            // The limit is 2^-14, the smallest normal half. Example: 0.75 gives m = 0.75 and e =
            // 0, so mant is 1536 and h = (14 << 10) + 512 = 0x3A00. If rounding lifts mant to
            // 2048, the sum carries into the exponent, which is the right result.
            if (a >= 6.103515625e-05f) {
                int e;
                const float m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
                const long mant = std::lround(double(m) * 2048.0);  // 11 bits
                h = uint16_t(((e + 14) << 10) + (mant - 1024));
            } else {
                // Below the limit a half has no implicit leading bit and simply counts steps of
                // 2^-24.
                h = uint16_t(std::lround(double(a) / 5.960464477539063e-08));
            }
            hin[i] = uint16_t(sign | h);
        }
        ASSERT_TRUE(api.infer(hc));
        const auto* hout = static_cast<const uint16_t*>(api.out_memory(hc, 0, nullptr));
        for (size_t i = 0; i < r8.output.size(); ++i) {
            const uint16_t h = hout[i];
            const int e = (h >> 10) & 0x1F;
            // Reverses the encoding: 0x3A00 has e = 14 and fraction 512, so 1536 * 2^-11 = 0.75.
            // An exponent of 0 means the fraction alone, in steps of 2^-24.
            const float mag = e ? std::ldexp(float(1024 + (h & 0x3FF)), e - 25) : std::ldexp(float(h & 0x3FF), -24);
            const float v = (h & 0x8000) ? -mag : mag;
            // The tolerance is far wider than for the float model because weights and intermediate
            // results lose precision as well.
            ASSERT_NEAR(v, r8.output[i], 2e-2f) << i;
        }
        api.free_compilation(hc);
        api.free_model(half);

        // Quantised model with its JSON, per-channel weights on this device.
        const std::string json = quant_json();
        QIVModel* qm = api.create(q, bytes, int(onnx.size()), &start, "onnx", json.c_str());
        ASSERT_NE(qm, nullptr);
        // Returns a new[] array that the caller owns: scale first, then zero point. It must be
        // released with delete[].
        float* oq = api.out_quant(qm, "outmap");
        ASSERT_NE(oq, nullptr);
        const float out_scale = oq[0], out_zp = oq[1];
        delete[] oq;
        EXPECT_TRUE(api.per_channel(qm));
        api.resize(qm, &frame8);
        QIVModelCompilation* qc = api.compile(qm);
        ASSERT_NE(qc, nullptr);
        float in_scale = 0, in_zp = 0;
        {
            cJSON* j = cJSON_Parse(json.c_str());
            in_scale = float(cJSON_GetObjectItem(j, "inmap_scale")->valuedouble);
            in_zp = float(cJSON_GetObjectItem(j, "inmap_zp")->valuedouble);
            cJSON_Delete(j);
        }
        auto* qin = static_cast<uint8_t*>(api.in_memory(qc, 0, &in_size));
        EXPECT_EQ(in_size, size_t(8 * 8 * 3));
        for (size_t i = 0; i < r8.input.size(); ++i) {
            // Rounds to the nearest step, adds the zero point and clamps, because converting a
            // float outside 0 to 255 to uint8_t is undefined. With scale 0.5 and zero point 10,
            // 3.2 becomes 6 + 10 = 16.
            qin[i] = uint8_t(std::min(255.0f, std::max(0.0f, std::round(r8.input[i] / in_scale) + in_zp)));
        }
        ASSERT_TRUE(api.infer(qc));
        const auto* qout = static_cast<const uint8_t*>(api.out_memory(qc, 0, nullptr));
        double worst = 0;
        for (size_t i = 0; i < r8.output.size(); ++i) {
            // Turns each byte back into a real value, (q - zero point) * scale, and keeps the
            // largest distance from the float reference.
            worst = std::max(worst, std::fabs((double(qout[i]) - out_zp) * out_scale - r8.output[i]));
        }
        // Quantised end to end: within a few output steps of the float network.
        EXPECT_LT(worst, 6 * out_scale);
        api.free_compilation(qc);
        api.free_model(qm);

        // The engine-format model.
        const std::vector<uint8_t> engine = engine_model();
        QIVModel* em = api.create(f32, engine.data(), int(engine.size()), &start, "hnq", nullptr);
        ASSERT_NE(em, nullptr);
        // Height 1 and width 2, so the six floats below are two neighbouring pixels. The second
        // one, {2, 0, 4}, gives 2 + 0 + 12 + 0.5 = 14.5 in the first channel.
        const QIVInputShapeMap tiny = inmap(3, 1, 2);
        api.resize(em, &tiny);
        QIVModelCompilation* ec = api.compile(em);
        ASSERT_NE(ec, nullptr);
        auto* ein = static_cast<float*>(api.in_memory(ec, 0, nullptr));
        const float pixels[6] = {1, 1, 1, 2, 0, 4};  // NHWC: two pixels of three channels
        std::memcpy(ein, pixels, sizeof pixels);
        ASSERT_TRUE(api.infer(ec));
        const auto* eout = static_cast<const float*>(api.out_memory(ec, 0, nullptr));
        EXPECT_FLOAT_EQ(eout[0], 6.5f);                       // 1+2+3+0.5
        EXPECT_FLOAT_EQ(eout[1], 0.0f);                       // relu(-1+0.5+0.25-4)
        EXPECT_FLOAT_EQ(eout[2], 2.0f + 0.0f + 12.0f + 0.5f);
        EXPECT_FLOAT_EQ(eout[3], 0.0f);                       // relu(-2+0+1-4)
        api.free_compilation(ec);
        api.free_model(em);
        api.stats(&s);
        // Everything created above has been freed by now, including what the updated and the
        // outliving compilation held, so any count left over is a leak.
        EXPECT_EQ(s.live_models + s.live_compilations + s.live_executions + s.live_memories + s.live_bursts, 0);
    });
}

TEST(Boundary, HandlesAndIndicesAreChecked) {
    EXPECT_CHILD("29", [] {
        const Api api = load();
        const QIVDeviceCapability* f32 = api.fetch(1, nullptr, nullptr);
        ASSERT_NE(f32, nullptr);
        // Drops the messages of loading and probing, so that the counts below start at zero.
        orvia::platform::log_clear();
        const std::string onnx = orvia_test::readFileText(kFixtureDir + "/sr_small.onnx");
        const auto* bytes = reinterpret_cast<const uint8_t*>(onnx.data());
        const QIVInputShapeMap shapes = inmap(3, 4, 4);
        EXPECT_EQ(api.create(nullptr, bytes, int(onnx.size()), &shapes, "onnx", nullptr), nullptr);
        EXPECT_EQ(count_log("No capability is supplied."), 1);
        // Four ways to be refused: a truncated file, an unknown format key, ONNX bytes offered as
        // the engine format, and a shape map that lacks the model's input name.
        EXPECT_EQ(api.create(f32, bytes, int(onnx.size()) / 2, &shapes, "onnx", nullptr), nullptr);
        EXPECT_EQ(api.create(f32, bytes, int(onnx.size()), &shapes, "tflite", nullptr), nullptr);
        EXPECT_EQ(api.create(f32, bytes, int(onnx.size()), &shapes, "hnq", nullptr), nullptr);
        const QIVInputShapeMap wrong = {{"other", {1, 3, 4, 4}}};
        EXPECT_EQ(api.create(f32, bytes, int(onnx.size()), &wrong, "onnx", nullptr), nullptr);
        EXPECT_EQ(api.compile(nullptr), nullptr);
        EXPECT_EQ(count_log("CONTEXT IS NULL"), 1);
        EXPECT_FALSE(api.per_channel(nullptr));
        EXPECT_EQ(count_log("Invalid context"), 1);
        // The odd contents act as a marker: a failed shape query must leave the caller's vector as
        // it was, for the null model here and for the unknown tensor name further down.
        std::vector<int32_t> dims = {7, 7};
        EXPECT_FALSE(api.dcnn_shape(nullptr, "outmap", &dims));
        EXPECT_EQ(count_log("Cannot fetch dcnn shape (invalid context or dcnn_name"), 1);
        EXPECT_FALSE(api.infer(nullptr));
        EXPECT_EQ(api.in_memory(nullptr, 0, nullptr), nullptr);
        // These calls return nothing to check. A crash in one of them would end the child by a
        // signal, which run_child reports as a failure.
        api.resize(nullptr, &shapes);
        api.free_model(nullptr);
        api.free_compilation(nullptr);
        api.set_channel_folding(nullptr, 2);
        const std::vector<float> scales;
        api.update(nullptr, "w1", nullptr, 0, &scales, 0.0f);

        QIVModel* m = api.create(f32, bytes, int(onnx.size()), &shapes, "onnx", nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(api.dcnn_shape(m, "no such tensor", &dims));
        EXPECT_EQ(dims, (std::vector<int32_t>{7, 7}));
        EXPECT_EQ(count_log("Cannot find dcnn tensor info"), 1);
        EXPECT_EQ(api.out_quant(m, "outmap"), nullptr);
        EXPECT_EQ(count_log("Cannot fetch quant information"), 1);
        EXPECT_EQ(api.out_quant(m, nullptr), nullptr);
        QIVModelCompilation* c = api.compile(m);
        ASSERT_NE(c, nullptr);
        // Another marker value: an index out of range must return null without writing the size.
        // The model has one input and one output, so 1 is already too high.
        size_t size = 12345;
        EXPECT_EQ(api.in_memory(c, -1, &size), nullptr);
        EXPECT_EQ(api.in_memory(c, 1, &size), nullptr);
        EXPECT_EQ(api.out_memory(c, 1, &size), nullptr);
        EXPECT_EQ(size, 12345u);
        EXPECT_NE(api.in_memory(c, 0, nullptr), nullptr);
        EXPECT_EQ(count_log("Using fast single answer mode"), 1);
        api.free_compilation(c);
        api.free_model(m);
    });
}

// The device is fetched at level 29, where fetch works, and only then is the level lowered. Model
// creation and execution must read the level anew to take the older paths, while the NNAPI
// functions bound at load remain usable.
TEST(Memory, HeapBlocksAndTheEventPathBelowLevel29) {
    EXPECT_CHILD("29", [] {
        const Api api = load();
        api.set_devices("qti-dsp|types=f32");
        const QIVDeviceCapability* f32 = api.fetch(1, nullptr, nullptr);
        ASSERT_NE(f32, nullptr);
        // From here on the platform reads as level 25: no libandroid, no ashmem
        // on this machine, so blocks fall back to the heap; no burst either.
        orvia::platform::set_property("ro.build.version.sdk", "25");
        orvia::platform::log_clear();
        const std::string onnx = orvia_test::readFileText(kFixtureDir + "/sr_small.onnx");
        const QIVInputShapeMap shapes = inmap(3, 8, 8);
        QIVModel* m = api.create(f32, reinterpret_cast<const uint8_t*>(onnx.data()), int(onnx.size()), &shapes, "onnx", nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(count_log("Fail to allocate NNAPIData, use malloc instead."), 2);
        // Zero shows that the library did not even try to open libandroid at this level.
        EXPECT_EQ(count_log("unable to load library"), 0);
        QIVModelCompilation* c = api.compile(m);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(count_log("Using low power mode"), 1);
        const Reference r = reference("8x8");
        std::memcpy(api.in_memory(c, 0, nullptr), r.input.data(), r.input.size() * 4);
        ASSERT_TRUE(api.infer(c));
        expect_near_all(static_cast<const float*>(api.out_memory(c, 0, nullptr)), r.output, 1e-4f);
        NnsubStats s;
        api.stats(&s);
        EXPECT_FALSE(s.last_input0_from_memory);
        // With a heap block the input is handed over by address, so the pointer the substitute saw
        // must be the very block the caller filled.
        EXPECT_EQ(s.last_input0, api.in_memory(c, 0, nullptr));
        EXPECT_EQ(s.burst_runs, 0);
        EXPECT_EQ(s.event_runs, 1);
        EXPECT_EQ(s.last_preference, ANEURALNETWORKS_PREFER_LOW_POWER);
        api.free_compilation(c);
        api.free_model(m);
    });
}

// The points lie at successive stages of a compile, so each failure leaves more objects to
// release. The same model is used throughout, which also shows that a failed compile leaves it
// usable.
TEST(Compile, AFailedCompileLeavesNoNnapiObjects) {
    EXPECT_CHILD("29", [] {
        const Api api = load();
        const QIVDeviceCapability* f32 = api.fetch(1, nullptr, nullptr);
        ASSERT_NE(f32, nullptr);
        const std::string onnx = orvia_test::readFileText(kFixtureDir + "/sr_small.onnx");
        const QIVInputShapeMap shapes = inmap(3, 8, 8);
        QIVModel* m = api.create(f32, reinterpret_cast<const uint8_t*>(onnx.data()), int(onnx.size()), &shapes, "onnx", nullptr);
        ASSERT_NE(m, nullptr);
        for (const char* point : {"add_operation", "model_finish", "compilation_finish"}) {
            // Arms the substitute so that the next call of this kind fails.
            api.fail_nth(point, 1);
            EXPECT_EQ(api.compile(m), nullptr) << point;
            NnsubStats s;
            api.stats(&s);
            // Memories are left out of the sum because the model is still alive, and its blocks
            // with it.
            EXPECT_EQ(s.live_models + s.live_compilations + s.live_bursts, 0) << point;
        }
        api.fail_nth("burst_create", 1);
        QIVModelCompilation* c = api.compile(m);
        ASSERT_NE(c, nullptr);  // no burst: executions go through events
        EXPECT_TRUE(api.infer(c));
        NnsubStats s;
        api.stats(&s);
        EXPECT_EQ(s.event_runs, 1);
        api.free_compilation(c);
        api.free_model(m);
    });
}

}  // namespace
