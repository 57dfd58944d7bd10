// The substitute refuses what the platform refuses, keeps its devices as
// configured, shares memory without copies and frees what it makes.
#include <gtest/gtest.h>
#include <orvia_platform/nnapi_substitute.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "nnapi_test_support/nn_test_util.h"

namespace {

using nntest::ModelBuilder;
constexpr int32_t kF32 = ANEURALNETWORKS_TENSOR_FLOAT32;
constexpr int32_t kQ8 = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;

// Runs `body` in a child process (device lists and failure points are fixed
// per process); true when the child's checks all passed.
bool in_child(const std::function<void()>& body) {
    // The child works on a copy of the process, so what it configures vanishes with it. Its test
    // failures are not visible to the parent either, which is why the outcome travels through the
    // exit status.
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips exit handlers and static destructors, which belong to the parent's run.
        // HasFailure also counts failures that the test already had before the fork.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal did not exit normally, so a crash in the body counts as a failure
    // too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A one-operation RELU model over [1, 8] of the given type.
int relu_model(ModelBuilder& m, int32_t type, float scale = 0.0f, int32_t zp = 0) {
    // Input and output share type, scale and zero point. The steps stop at the first error, and a
    // zero result means that the model is finished and ready to compile.
    const int in = m.operand(type, {1, 8}, scale, zp);
    const int out = m.operand(type, {1, 8}, scale, zp);
    int rc = m.operation(ANEURALNETWORKS_RELU, {uint32_t(in)}, {uint32_t(out)});
    if (rc == 0) rc = m.identify({uint32_t(in)}, {uint32_t(out)});
    if (rc == 0) rc = m.finish();
    return rc;
}

// The valid flag says whether adding the operand alone should be accepted, not whether a model
// using it could be finished.
struct OperandCase {
    const char* name;
    int32_t type;
    std::vector<uint32_t> dims;
    float scale;
    int32_t zero_point;
    bool valid;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in
// failures.
void PrintTo(const OperandCase& c, std::ostream* os) { *os << c.name; }

class OperandRules : public ::testing::TestWithParam<OperandCase> {};

// Refusal is checked twice: when the operand is added, and again at finish, so a caller who
// ignores the first error still cannot obtain a usable model.
TEST_P(OperandRules, RefusedOperandsMakeTheModelUnfinishable) {
    const OperandCase& c = GetParam();
    ModelBuilder m;
    const int i = m.operand(c.type, c.dims, c.scale, c.zero_point);
    EXPECT_EQ(m.last_result == ANEURALNETWORKS_NO_ERROR, c.valid);
    const int out = m.operand(kF32, {1});
    const int fuse = m.i32(0);
    // Whatever the operation does with it, a refused operand fails the finish.
    m.identify({uint32_t(i)}, {uint32_t(out)});
    (void)fuse;
    // Accepted operands stop here, because the model has no operation that writes its output and
    // its finish result would say nothing about the operand.
    if (!c.valid) {
        EXPECT_NE(m.finish(), ANEURALNETWORKS_NO_ERROR);
    }
}

// Some rows sit on either side of a limit: zero point 255 is accepted and 256 refused. A scale is
// refused on a float tensor but accepted on an INT32 one, since a quantised bias needs it.
INSTANTIATE_TEST_SUITE_P(
    Table, OperandRules,
    ::testing::Values(OperandCase{"scalar_with_dims", ANEURALNETWORKS_INT32, {1}, 0.0f, 0, false},
                      OperandCase{"float_scalar_with_dims", ANEURALNETWORKS_FLOAT32, {1, 1, 1, 8}, 0.0f, 0, false},
                      OperandCase{"float_tensor_with_scale", kF32, {2}, 0.5f, 0, false},
                      OperandCase{"quant_scale_zero", kQ8, {2}, 0.0f, 0, false},
                      OperandCase{"quant_zero_point_256", kQ8, {2}, 0.1f, 256, false},
                      OperandCase{"per_channel_with_scale", ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL, {2}, 0.1f, 0, false},
                      OperandCase{"unknown_type", 99, {2}, 0.0f, 0, false},
                      OperandCase{"quant_ok", kQ8, {2}, 0.1f, 255, true},
                      OperandCase{"int32_tensor_with_scale", ANEURALNETWORKS_TENSOR_INT32, {2}, 0.01f, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused call breaks one rule for a filter whose first dimension is 3: two scales for three
// channels, a zero among three scales, and channel dimension 4 where the four dimensions are
// numbered 0 to 3.
TEST(Validation, PerChannelScalesMustMatchTheChannelDimensionAndBePositive) {
    ModelBuilder m;
    const int f = m.operand(ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL, {3, 1, 1, 2});
    const float two[] = {0.1f, 0.2f};
    const float three_with_zero[] = {0.1f, 0.0f, 0.3f};
    const float three[] = {0.1f, 0.2f, 0.3f};
    ANeuralNetworksSymmPerChannelQuantParams p{0, 2, two};
    EXPECT_EQ(ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(m.model(), f, &p), ANEURALNETWORKS_BAD_DATA);
    p = {0, 3, three_with_zero};
    EXPECT_EQ(ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(m.model(), f, &p), ANEURALNETWORKS_BAD_DATA);
    p = {4, 3, three};
    EXPECT_EQ(ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(m.model(), f, &p), ANEURALNETWORKS_BAD_DATA);
    // The accepted call uses a fresh model, so its result cannot depend on the refusals before it.
    ModelBuilder ok;
    const int g = ok.operand(ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL, {3, 1, 1, 2});
    p = {0, 3, three};
    EXPECT_EQ(ANeuralNetworksModel_setOperandSymmPerChannelQuantParams(ok.model(), g, &p), ANEURALNETWORKS_NO_ERROR);
}

// Here errors are expected from the call that adds the operation, before the model is finished.
TEST(Validation, OperationSignaturesAreChecked) {
    ModelBuilder m;
    const int a = m.operand(kF32, {1, 4});
    const int b = m.operand(kF32, {1, 4});
    const int q = m.operand(kQ8, {1, 4}, 0.1f, 0);
    const int out = m.operand(kF32, {1, 4});
    const int fuse = m.i32(0);
    // Wrong count, a missing fused activation, mixed element types, an unknown code.
    EXPECT_EQ(m.operation(ANEURALNETWORKS_ADD, {uint32_t(a), uint32_t(b)}, {uint32_t(out)}), ANEURALNETWORKS_BAD_DATA);
    // This call mixes types between the two inputs, the next between inputs and output; the
    // element type has to agree across all three tensors.
    EXPECT_EQ(m.operation(ANEURALNETWORKS_ADD, {uint32_t(a), uint32_t(q), uint32_t(fuse)}, {uint32_t(out)}), ANEURALNETWORKS_BAD_DATA);
    EXPECT_EQ(m.operation(ANEURALNETWORKS_ADD, {uint32_t(a), uint32_t(b), uint32_t(fuse)}, {uint32_t(q)}), ANEURALNETWORKS_BAD_DATA);
    EXPECT_EQ(m.operation(12345, {uint32_t(a)}, {uint32_t(out)}), ANEURALNETWORKS_BAD_DATA);
    // The valid call comes last on the same model, so it also shows that a refused operation does
    // not lay claim to its output operand: out can still be written.
    EXPECT_EQ(m.operation(ANEURALNETWORKS_ADD, {uint32_t(a), uint32_t(b), uint32_t(fuse)}, {uint32_t(out)}), ANEURALNETWORKS_NO_ERROR);
}

TEST(Validation, QuantisedConvolutionBiasScaleMustBeTheProductOfScales) {
    // Input and filter scales are both 0.1, so the bias scale has to be 0.1 * 0.1 = 0.01. The
    // second value is twice that and must be refused.
    for (const float bias_scale : {0.01f, 0.02f}) {
        ModelBuilder m;
        const int in = m.operand(kQ8, {1, 3, 3, 1}, 0.1f, 0);
        const int f = m.operand(kQ8, {1, 1, 1, 1}, 0.1f, 0);
        const int b = m.operand(ANEURALNETWORKS_TENSOR_INT32, {1}, bias_scale, 0);
        const uint8_t fv = 1;
        const int32_t bv = 0;
        m.value(f, &fv, 1);
        m.value(b, &bv, 4);
        std::vector<uint32_t> ins = {uint32_t(in), uint32_t(f), uint32_t(b)};
        // Four pads, two strides and the fused activation, the short form without layout flag or
        // dilations. A 1x1 kernel with stride 1 and no padding keeps the 3x3 extent that the
        // output declares.
        for (int32_t v : {0, 0, 0, 0, 1, 1, 0}) ins.push_back(uint32_t(m.i32(v)));
        const int out = m.operand(kQ8, {1, 3, 3, 1}, 0.1f, 0);
        // Adding the operation succeeds for both scales, since counts and types are right; the
        // mismatch of scales is reported by finish.
        ASSERT_EQ(m.operation(ANEURALNETWORKS_CONV_2D, ins, {uint32_t(out)}), 0);
        ASSERT_EQ(m.identify({uint32_t(in)}, {uint32_t(out)}), 0);
        // The exact comparison works because the loop value and this literal are the same float
        // constant.
        EXPECT_EQ(m.finish() == ANEURALNETWORKS_NO_ERROR, bias_scale == 0.01f) << bias_scale;
    }
}

TEST(Validation, FixedOutputRangesOfQuantisedLogisticAndTanh) {
    struct Row {
        int32_t op;
        float scale;
        int32_t zp;
        bool ok;
    };
    // The accepted rows fit the functions' ranges. Logistic with scale 1/256 and zero point 0
    // covers 0 to 255/256; tanh with 1/128 and 128 covers -1 to 127/128. Tanh with zero point 0
    // could not represent a negative result.
    for (const Row& r : {Row{ANEURALNETWORKS_LOGISTIC, 1.0f / 256, 0, true}, Row{ANEURALNETWORKS_LOGISTIC, 0.01f, 128, false},
                         Row{ANEURALNETWORKS_TANH, 1.0f / 128, 128, true}, Row{ANEURALNETWORKS_TANH, 1.0f / 128, 0, false}}) {
        ModelBuilder m;
        const int in = m.operand(kQ8, {1, 8}, 0.05f, 128);
        const int out = m.operand(kQ8, {1, 8}, r.scale, r.zp);
        ASSERT_EQ(m.operation(r.op, {uint32_t(in)}, {uint32_t(out)}), 0);
        ASSERT_EQ(m.identify({uint32_t(in)}, {uint32_t(out)}), 0);
        // As with the bias scale, the operation itself is accepted and the output's quantisation
        // is judged when the model is finished.
        EXPECT_EQ(m.finish() == ANEURALNETWORKS_NO_ERROR, r.ok) << r.op << " " << r.scale;
    }
}

// The test walks one model through its life and makes the wrong call at each stage, then the right
// one, so a refusal must not block the correct step that follows it.
TEST(Validation, UnfinishedModelsAndUnboundExecutionsAreRefused) {
    ModelBuilder m;
    const int in = m.operand(kF32, {1, 8});
    const int out = m.operand(kF32, {1, 8});
    ASSERT_EQ(m.operation(ANEURALNETWORKS_RELU, {uint32_t(in)}, {uint32_t(out)}), 0);
    ASSERT_EQ(m.identify({uint32_t(in)}, {uint32_t(out)}), 0);
    ANeuralNetworksDevice* device = nullptr;
    ASSERT_EQ(ANeuralNetworks_getDevice(0, &device), 0);
    ANeuralNetworksCompilation* c = nullptr;
    // The model is complete but not yet finished, so this is an error of state and not of data.
    EXPECT_EQ(ANeuralNetworksCompilation_createForDevices(m.model(), &device, 1, &c), ANEURALNETWORKS_BAD_STATE);
    ASSERT_EQ(m.finish(), 0);
    ASSERT_EQ(m.compile(device), 0);
    ANeuralNetworksExecution* e = nullptr;
    ASSERT_EQ(ANeuralNetworksExecution_create(m.compilation(), &e), 0);
    float x[8] = {}, y[8] = {};
    // The input holds eight floats, 32 bytes, so a length of 16 does not match. The next call has
    // the right length but names input 1, and the model has a single input.
    EXPECT_EQ(ANeuralNetworksExecution_setInput(e, 0, nullptr, x, 16), ANEURALNETWORKS_BAD_DATA);
    EXPECT_EQ(ANeuralNetworksExecution_setInput(e, 1, nullptr, x, 32), ANEURALNETWORKS_BAD_DATA);
    // Binding the output correctly leaves the missing input as the one reason for compute to fail.
    EXPECT_EQ(ANeuralNetworksExecution_setOutput(e, 0, nullptr, y, 32), 0);
    EXPECT_NE(ANeuralNetworksExecution_compute(e), ANEURALNETWORKS_NO_ERROR);  // input 0 unbound
    ANeuralNetworksExecution_free(e);
}

TEST(Validation, ConstantsKeptByPointerMustNotChangeAfterCompilation) {
    // The vector must outlive the model and the compilation, because both runs still read these
    // weights in place.
    std::vector<float> weights(64, 0.5f);  // 256 bytes: kept by pointer
    ANeuralNetworksModel* model = nullptr;
    ANeuralNetworksModel_create(&model);
    const uint32_t dims[] = {1, 64};
    const ANeuralNetworksOperandType t{kF32, 2, dims, 0.0f, 0};
    const ANeuralNetworksOperandType s{ANEURALNETWORKS_INT32, 0, nullptr, 0.0f, 0};
    // Operands are numbered in the order they are added: 0 and 1 are the tensors to add, 2 is the
    // scalar activation, and the call after the loop makes 3 the output.
    for (int i = 0; i < 3; ++i) ANeuralNetworksModel_addOperand(model, i == 2 ? &s : &t);
    ANeuralNetworksModel_addOperand(model, &t);
    ANeuralNetworksModel_setOperandValue(model, 1, weights.data(), 256);
    const int32_t none = 0;
    ANeuralNetworksModel_setOperandValue(model, 2, &none, 4);
    const uint32_t ins[] = {0, 1, 2}, outs[] = {3}, model_in[] = {0};
    ASSERT_EQ(ANeuralNetworksModel_addOperation(model, ANEURALNETWORKS_ADD, 3, ins, 1, outs), 0);
    ASSERT_EQ(ANeuralNetworksModel_identifyInputsAndOutputs(model, 1, model_in, 1, outs), 0);
    ASSERT_EQ(ANeuralNetworksModel_finish(model), 0);
    ANeuralNetworksCompilation* c = nullptr;
    ASSERT_EQ(ANeuralNetworksCompilation_create(model, &c), 0);
    ASSERT_EQ(ANeuralNetworksCompilation_finish(c), 0);
    std::vector<float> x(64, 1.0f), y(64, 0.0f);
    EXPECT_EQ(nntest::run(c, {{x.data(), 256}}, {{y.data(), 256}}), 0);
    // 1.0 from the input plus 0.5 from the weights; this first run shows that the compilation
    // works while the weights are unchanged.
    EXPECT_FLOAT_EQ(y[5], 1.5f);
    // One changed element is enough. The model holds the address and not a copy, so the next run
    // has to notice the change and fail instead of returning sums made with altered weights.
    weights[7] = 2.0f;
    EXPECT_EQ(nntest::run(c, {{x.data(), 256}}, {{y.data(), 256}}), ANEURALNETWORKS_OP_FAILED);
    // The compilation goes before the model it was built from.
    ANeuralNetworksCompilation_free(c);
    ANeuralNetworksModel_free(model);
}

TEST(Memory, ExecutionsReadAndWriteTheCallersMappingWithoutCopies) {
    const int in_fd = memfd_create("in", 0), out_fd = memfd_create("out", 0);
    // Eight floats take 32 bytes. The files must be given this size before use, since touching a
    // mapped page beyond the end of its file raises SIGBUS.
    ASSERT_EQ(ftruncate(in_fd, 32), 0);
    ASSERT_EQ(ftruncate(out_fd, 32), 0);
    // MAP_SHARED lets this mapping and any other mapping of the same descriptor see each other's
    // writes; with a private one the results would not arrive in out.
    auto* in = static_cast<float*>(mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, in_fd, 0));
    auto* out = static_cast<float*>(mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0));
    {
        // The inner scope destroys the builder, and with it the model and compilation, before the
        // live objects are counted at the end.
        ModelBuilder m;
        ASSERT_EQ(relu_model(m, kF32), 0);
        ASSERT_EQ(m.compile(), 0);
        ANeuralNetworksMemory *min = nullptr, *mout = nullptr;
        ASSERT_EQ(ANeuralNetworksMemory_createFromFd(32, PROT_READ, in_fd, 0, &min), 0);
        ASSERT_EQ(ANeuralNetworksMemory_createFromFd(32, PROT_WRITE, out_fd, 0, &mout), 0);
        // The input is written after the memory object was created, so a copy taken at creation
        // would miss it. The values run from -3.5 to 3.5: the first four become 0 and the rest
        // stay 0.5 to 3.5.
        for (int i = 0; i < 8; ++i) in[i] = float(i) - 3.5f;
        ANeuralNetworksExecution* e = nullptr;
        ASSERT_EQ(ANeuralNetworksExecution_create(m.compilation(), &e), 0);
        // A read-only memory cannot take outputs.
        EXPECT_EQ(ANeuralNetworksExecution_setOutputFromMemory(e, 0, nullptr, min, 0, 32), ANEURALNETWORKS_BAD_DATA);
        ASSERT_EQ(ANeuralNetworksExecution_setInputFromMemory(e, 0, nullptr, min, 0, 32), 0);
        ASSERT_EQ(ANeuralNetworksExecution_setOutputFromMemory(e, 0, nullptr, mout, 0, 32), 0);
        ANeuralNetworksEvent* ev = nullptr;
        ASSERT_EQ(ANeuralNetworksExecution_startCompute(e, &ev), 0);
        // The results may be read only after the wait; startCompute can return before they are
        // written.
        EXPECT_EQ(ANeuralNetworksEvent_wait(ev), 0);
        ANeuralNetworksEvent_free(ev);
        ANeuralNetworksExecution_free(e);
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], std::max(0.0f, float(i) - 3.5f));
        NnsubStats s;
        nnsub_stats(&s);
        // Matching results alone would not rule out a copy along the way, so the substitute's own
        // record of the last run is checked as well.
        EXPECT_TRUE(s.last_input0_from_memory);
        EXPECT_TRUE(s.last_output0_from_memory);
        ANeuralNetworksMemory_free(min);
        ANeuralNetworksMemory_free(mout);
    }
    munmap(in, 32);
    munmap(out, 32);
    close(in_fd);
    close(out_fd);
    NnsubStats s;
    nnsub_stats(&s);
    // The counts are added up, so one object of any kind left alive fails the check. It comes
    // after the scope above has closed and each handle has been freed.
    EXPECT_EQ(s.live_models + s.live_compilations + s.live_executions + s.live_memories +
                  s.live_bursts + s.live_events,
              0);
}

TEST(Devices, SupportTablesDecideCompilation) {
    EXPECT_TRUE(in_child([] {
        // Semicolons separate devices and bars separate fields. The second entry starts with a
        // bar, so its name is empty. It lists q8 but denies one operation for that type, while the
        // first device lists f32 alone.
        nnsub_set_devices("gpu-a|type=3|version=2.0|types=f32|pc=0;|types=q8|deny=19:q8");
        uint32_t n = 0;
        ASSERT_EQ(ANeuralNetworks_getDeviceCount(&n), 0);
        ASSERT_EQ(n, 2u);
        ANeuralNetworksDevice *gpu = nullptr, *unnamed = nullptr;
        // Devices are numbered in the order of the list, starting at 0.
        ANeuralNetworks_getDevice(0, &gpu);
        ANeuralNetworks_getDevice(1, &unnamed);
        const char* name = nullptr;
        const char* version = nullptr;
        int32_t type = 0;
        ANeuralNetworksDevice_getName(gpu, &name);
        ANeuralNetworksDevice_getVersion(gpu, &version);
        ANeuralNetworksDevice_getType(gpu, &type);
        EXPECT_STREQ(name, "gpu-a");
        EXPECT_STREQ(version, "2.0");
        EXPECT_EQ(type, 3);
        ANeuralNetworksDevice_getName(unnamed, &name);
        // A device without a name reports an empty string, not a null pointer, so callers can
        // compare names without a check.
        EXPECT_STREQ(name, "");
        {
            ModelBuilder m;
            ASSERT_EQ(relu_model(m, kF32), 0);
            // The same float model is tried on both devices, so the different outcomes come from
            // the device tables and not from the model.
            EXPECT_EQ(m.compile(gpu), 0);
        }
        {
            ModelBuilder m;
            ASSERT_EQ(relu_model(m, kF32), 0);
            EXPECT_NE(m.compile(unnamed), 0);  // no float on that device
        }
        {
            ModelBuilder m;
            ASSERT_EQ(relu_model(m, kQ8, 0.1f, 128), 0);
            EXPECT_NE(m.compile(unnamed), 0);  // RELU denied in q8
            ModelBuilder g;
            ASSERT_EQ(relu_model(g, kQ8, 0.1f, 128), 0);
            EXPECT_NE(g.compile(gpu), 0);  // no q8 at all
        }
    }));
}

// The child process keeps the injected failures away from the other tests.
TEST(FailureInjection, NamedPointsFailTheNthCall) {
    EXPECT_TRUE(in_child([] {
        // The count runs over compilations, one for each compile() below: the first passes, the
        // second fails and the third passes again, so the failure strikes once and does not stick.
        nnsub_fail_nth("compilation_finish", 2);
        ModelBuilder a, b, c;
        ASSERT_EQ(relu_model(a, kF32), 0);
        ASSERT_EQ(relu_model(b, kF32), 0);
        ASSERT_EQ(relu_model(c, kF32), 0);
        EXPECT_EQ(a.compile(), 0);
        EXPECT_NE(b.compile(), 0);
        EXPECT_EQ(c.compile(), 0);
        nnsub_fail_nth("event_wait", -1);
        // The execution uses c, the last builder, since b has no usable compilation.
        ANeuralNetworksExecution* e = nullptr;
        // The output array is left uninitialised because the wait is expected to fail and no
        // result is read.
        float x[8] = {}, y[8];
        ASSERT_EQ(ANeuralNetworksExecution_create(c.compilation(), &e), 0);
        ANeuralNetworksExecution_setInput(e, 0, nullptr, x, 32);
        ANeuralNetworksExecution_setOutput(e, 0, nullptr, y, 32);
        ANeuralNetworksEvent* ev = nullptr;
        ASSERT_EQ(ANeuralNetworksExecution_startCompute(e, &ev), 0);
        // Starting succeeds and the error arrives at the wait, the path by which a caller learns
        // of a failed asynchronous run. The event and the execution still have to be freed.
        EXPECT_NE(ANeuralNetworksEvent_wait(ev), 0);
        ANeuralNetworksEvent_free(ev);
        ANeuralNetworksExecution_free(e);
    }));
}

// A burst belongs to one compilation. Both models here are identical, so a refusal must come from
// that ownership and not from a difference in shape or type.
TEST(Burst, RunsThroughTheBurstOfItsCompilation) {
    ModelBuilder m, other;
    ASSERT_EQ(relu_model(m, kF32), 0);
    ASSERT_EQ(relu_model(other, kF32), 0);
    ASSERT_EQ(m.compile(), 0);
    ASSERT_EQ(other.compile(), 0);
    ANeuralNetworksBurst *burst = nullptr, *foreign = nullptr;
    ASSERT_EQ(ANeuralNetworksBurst_create(m.compilation(), &burst), 0);
    ASSERT_EQ(ANeuralNetworksBurst_create(other.compilation(), &foreign), 0);
    float x[8] = {-1, 2, -3, 4, -5, 6, -7, 8}, y[8] = {};
    // The foreign burst goes first, so the outputs checked after the loop come from the accepted
    // run that follows.
    for (ANeuralNetworksBurst* b : {foreign, burst}) {
        ANeuralNetworksExecution* e = nullptr;
        // Each attempt gets its own execution, so the refused one cannot affect the next.
        ASSERT_EQ(ANeuralNetworksExecution_create(m.compilation(), &e), 0);
        ANeuralNetworksExecution_setInput(e, 0, nullptr, x, 32);
        ANeuralNetworksExecution_setOutput(e, 0, nullptr, y, 32);
        // One line covers both rounds: success is required for the matching burst and failure for
        // the other.
        EXPECT_EQ(ANeuralNetworksExecution_burstCompute(e, b) == 0, b == burst);
        ANeuralNetworksExecution_free(e);
    }
    // This is the check that shows the run wrote its output, because y started as zeros. The next
    // one, for input -7, would also hold on an untouched array.
    EXPECT_FLOAT_EQ(y[7], 8.0f);
    EXPECT_FLOAT_EQ(y[6], 0.0f);
    // The bursts are freed while the compilations they were made from still exist; the builders go
    // at the end of the test.
    ANeuralNetworksBurst_free(burst);
    ANeuralNetworksBurst_free(foreign);
}

}  // namespace
