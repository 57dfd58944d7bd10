// Reading models, shaping and allocating them, the delegate, and the failures
// the runtime must report.
#include <gtest/gtest.h>

#include "model_writer.h"
#include "orvia_platform/tflite_faults.h"
#include "tensorflow/lite/delegates/gpu/delegate.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

namespace tw = orvia::tflite_writer;
using orvia::tflite_faults::Step;

// input [1,h,w,1] -> conv 2x2 stride 2 -> depth to space -> add input-sized
// branch: the shape rule that breaks on odd heights.
std::vector<uint8_t> haar_model() {
  tw::ModelWriter m;
  const int in = m.add_tensor("input", {1, 4, 4, 1});
  // Tensor indices follow the order of these calls, so the filter is 1, which a later test relies
  // on. Each of the four filters holds 0.25 throughout, so all four channels carry the mean of a 2
  // x 2 block and depth to space writes that mean to all four pixels of the block.
  const int f = m.add_tensor("haar/Variable", {4, 2, 2, 1}, std::vector<float>(16, 0.25f));
  const int b = m.add_tensor("haar/Conv2D_bias", {4}, std::vector<float>(4, 0.0f));
  const int c = m.add_tensor("haar", {1, 2, 2, 4});
  const int d = m.add_tensor("d2s", {1, 4, 4, 1});
  const int out = m.add_tensor("out", {1, 4, 4, 1});
  tw::OpOptions o;
  o.stride_w = o.stride_h = 2;
  m.add_op(tw::Op::kConv2D, {in, f, b}, {c}, o);
  m.add_op(tw::Op::kDepthToSpace, {c}, {d});
  m.add_op(tw::Op::kAdd, {in, d}, {out});
  m.set_inputs({in});
  m.set_outputs({out});
  return m.finish();
}

// Members are destroyed in reverse order: the interpreter first, then the model, then the bytes it
// was built from. Keep this order when adding fields.
struct Loaded {
  std::vector<uint8_t> bytes;
  std::unique_ptr<tflite::FlatBufferModel> model;
  std::unique_ptr<tflite::Interpreter> interp;
};

// Fills a struct owned by the caller instead of returning one, because the ASSERT macros need a
// function that returns void. The bytes are moved into the struct before the model is built, so
// the pointer handed over lives as long as the model.
void load(Loaded* l, std::vector<uint8_t> bytes) {
  l->bytes = std::move(bytes);
  l->model = tflite::FlatBufferModel::BuildFromBuffer(
      reinterpret_cast<const char*>(l->bytes.data()), l->bytes.size());
  ASSERT_TRUE(l->model);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  ASSERT_EQ(tflite::InterpreterBuilder(*l->model, resolver)(&l->interp, 1), kTfLiteOk);
  ASSERT_TRUE(l->interp);
}

class TfliteModelTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a fault armed in one test does not stay armed for the next.
  void TearDown() override { orvia::tflite_faults::reset(); }
};

TEST_F(TfliteModelTest, RefusesBytesThatAreNotAModel) {
  std::vector<uint8_t> bytes = haar_model();
  // A FlatBuffers file starts with a 4-byte root offset, and the file identifier takes bytes 4 to
  // 7.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 4, 4), "TFL3");
  std::vector<uint8_t> wrong_id = bytes;
  wrong_id[4] = 'X';
  EXPECT_FALSE(tflite::FlatBufferModel::BuildFromBuffer(
      reinterpret_cast<const char*>(wrong_id.data()), wrong_id.size()));
  // The cuts are an empty buffer, one that ends inside the identifier, half a model, and a model
  // short of only its last byte.
  for (size_t cut : {size_t(0), size_t(7), bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(tflite::FlatBufferModel::BuildFromBuffer(
        reinterpret_cast<const char*>(bytes.data()), cut))
        << cut;
  }
  EXPECT_FALSE(tflite::FlatBufferModel::BuildFromBuffer(nullptr, 100));
}

TEST_F(TfliteModelTest, ResizeThenAllocatePropagatesShapes) {
  Loaded l;
  load(&l, haar_model());
  ASSERT_EQ(l.interp->ResizeInputTensor(l.interp->inputs()[0], {1, 6, 8, 1}), kTfLiteOk);
  EXPECT_EQ(l.interp->Invoke(), kTfLiteError) << "not allocated after a resize";
  ASSERT_EQ(l.interp->AllocateTensors(), kTfLiteOk);
  const TfLiteTensor* out = l.interp->output_tensor(0);
  // For 6 x 8 input the convolution gives 3 x 4 with 4 channels, and depth to space turns that
  // back into 6 x 8 with one channel, which the add needs.
  EXPECT_EQ(std::vector<int>(out->dims->data, out->dims->data + out->dims->size),
            (std::vector<int>{1, 6, 8, 1}));
  EXPECT_EQ(out->bytes, 6u * 8u * sizeof(float));
  // Each 2 x 2 block becomes its mean, added to the input.
  float* in = l.interp->typed_input_tensor<float>(0);
  // The expression equals i, so each pixel holds its own flat index and the expected means can be
  // read off the positions.
  for (int i = 0; i < 48; ++i) in[i] = float(i % 8 + 8 * (i / 8));
  ASSERT_EQ(l.interp->Invoke(), kTfLiteOk);
  const float* o = l.interp->typed_output_tensor<float>(0);
  // The block at the origin covers indices 0, 1, 8 and 9 with mean 4.5. Row 1, column 3 is index
  // 11, in the block 2, 3, 10, 11 with mean 6.5, so 17.5 is expected there.
  EXPECT_FLOAT_EQ(o[0], 0.0f + (0 + 1 + 8 + 9) / 4.0f);
  EXPECT_FLOAT_EQ(o[8 + 3], 11.0f + (2 + 3 + 10 + 11) / 4.0f);
}

// Height 5 with stride 2 and SAME padding gives 3 rows, which depth to space doubles to 6, and the
// add cannot match those with the 5 input rows.
TEST_F(TfliteModelTest, OddHeightBreaksTheAddAndAllocationFails) {
  Loaded l;
  load(&l, haar_model());
  ASSERT_EQ(l.interp->ResizeInputTensor(l.interp->inputs()[0], {1, 5, 8, 1}), kTfLiteOk);
  EXPECT_EQ(l.interp->AllocateTensors(), kTfLiteError);
  // A failed allocation must leave the interpreter refusing to run, not running on the earlier
  // shapes.
  EXPECT_EQ(l.interp->Invoke(), kTfLiteError);
  // Back to a good shape, the same interpreter works again.
  ASSERT_EQ(l.interp->ResizeInputTensor(l.interp->inputs()[0], {1, 6, 8, 1}), kTfLiteOk);
  EXPECT_EQ(l.interp->AllocateTensors(), kTfLiteOk);
}

TEST_F(TfliteModelTest, ConstantTensorsCannotBeResized) {
  Loaded l;
  load(&l, haar_model());
  // Three separate refusals: tensor 1 is the constant filter, 99 is past the six tensors of the
  // model, and tensor 0 is resizable but gets a negative dimension.
  EXPECT_EQ(l.interp->ResizeInputTensor(1, {1, 2, 2, 1}), kTfLiteError);
  EXPECT_EQ(l.interp->ResizeInputTensor(99, {1, 2, 2, 1}), kTfLiteError);
  EXPECT_EQ(l.interp->ResizeInputTensor(0, {1, -2, 2, 1}), kTfLiteError);
}

TEST_F(TfliteModelTest, GpuDelegateTakesTheGraph) {
  Loaded l;
  load(&l, haar_model());
  TfLiteGpuDelegateOptionsV2 o = TfLiteGpuDelegateOptionsV2Default();
  o.inference_preference = TFLITE_GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED;
  o.inference_priority1 = TFLITE_GPU_INFERENCE_PRIORITY_MIN_LATENCY;
  TfLiteDelegate* d = TfLiteGpuDelegateV2Create(&o);
  ASSERT_TRUE(d);
  // The delegate is applied before allocation, and the graph must then still allocate and run.
  EXPECT_EQ(l.interp->ModifyGraphWithDelegate(d), kTfLiteOk);
  EXPECT_TRUE(l.interp->delegated());
  EXPECT_EQ(l.interp->AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(l.interp->Invoke(), kTfLiteOk);
  l.interp.reset();  // the interpreter goes before its delegate
  TfLiteGpuDelegateV2Delete(d);
  EXPECT_EQ(l.interp, nullptr);
}

TEST_F(TfliteModelTest, FaultHooksFailEachStep) {
  Loaded l;
  load(&l, haar_model());

  // The second argument is how many times the step fails, so the next create call succeeds.
  orvia::tflite_faults::fail(Step::kCreateGpuDelegate, 1);
  EXPECT_EQ(TfLiteGpuDelegateV2Create(nullptr), nullptr);
  TfLiteDelegate* d = TfLiteGpuDelegateV2Create(nullptr);
  ASSERT_TRUE(d) << "only one failure was asked for";

  // A failed attempt must leave the graph undelegated and still able to take the same delegate on
  // a second try.
  orvia::tflite_faults::fail(Step::kModifyGraph, 1);
  EXPECT_NE(l.interp->ModifyGraphWithDelegate(d), kTfLiteOk);
  EXPECT_FALSE(l.interp->delegated());
  EXPECT_EQ(l.interp->ModifyGraphWithDelegate(d), kTfLiteOk);

  // The third argument lets that many calls through first: one passes, one fails, and the one
  // after passes again.
  orvia::tflite_faults::fail(Step::kAllocateTensors, 1, 1);
  EXPECT_EQ(l.interp->AllocateTensors(), kTfLiteOk) << "the first pass is skipped";
  EXPECT_EQ(l.interp->AllocateTensors(), kTfLiteError);
  EXPECT_EQ(l.interp->AllocateTensors(), kTfLiteOk);

  orvia::tflite_faults::fail(Step::kInvoke);
  EXPECT_EQ(l.interp->Invoke(), kTfLiteError);
  EXPECT_EQ(l.interp->Invoke(), kTfLiteError) << "count < 0 fails until reset";
  orvia::tflite_faults::reset();
  EXPECT_EQ(l.interp->Invoke(), kTfLiteOk);

  // These bytes already loaded at the top of the test, so only the armed fault can explain the
  // refusal.
  orvia::tflite_faults::fail(Step::kBuildModel, 1);
  EXPECT_FALSE(tflite::FlatBufferModel::BuildFromBuffer(
      reinterpret_cast<const char*>(l.bytes.data()), l.bytes.size()));

  l.interp.reset();
  TfLiteGpuDelegateV2Delete(d);
}

TEST_F(TfliteModelTest, MisalignedBytesAreRefused) {
  const std::vector<uint8_t> bytes = haar_model();
  // The copy starts one byte into the vector's storage, which puts it at an odd address. The
  // content is unchanged, so alignment is the only ground for refusal.
  std::vector<uint8_t> shifted(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
  EXPECT_FALSE(tflite::FlatBufferModel::BuildFromBuffer(
      reinterpret_cast<const char*>(shifted.data() + 1), bytes.size()));
}

}  // namespace
