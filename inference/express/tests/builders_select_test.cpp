// Selection, detection, image and quantisation builders and the optimizer
// records: results against hand-worked and double references where the CPU
// back end executes the op, the op records where the record is the contract.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "hnq_express/builders.h"
#include "hnq_express/optimizer.h"
#include "hnq_model/object_form.h"
#include "orvia_platform/log_capture.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// ---- selection ----

TEST(ExprSelectBuilders, GatherSelectAndRangesAgainstHandWorkedResults) {
  const std::vector<float> m = {0, 1, 2, 3, 4, 5};  // 3 x 2
  // With two arguments the gather works along the leading axis: index 2 fetches row {4, 5}, then
  // index 0 fetches {0, 1}, so the output follows the index order rather than the source order.
  EXPECT_EQ(readFloats(exprGather(placeholderWith({3, 2}, m), intConst({2, 0}))), (std::vector<float>{4, 5, 0, 1}));
  // The axis travels as a third input variable, hence the input count of 3. Axis 1 with index 1
  // takes the second column: 1, 3, 5.
  VarPtr g2 = exprGatherV2(placeholderWith({3, 2}, m), intConst({1}), intScalar(1));
  EXPECT_EQ(g2->node()->inputs().size(), 3u);
  EXPECT_EQ(readFloats(g2), (std::vector<float>{1, 3, 5}));
  // Leaving the axis out adds no default input: the node keeps two inputs and the gather falls
  // back to axis 0, giving row 2.
  VarPtr g0 = exprGatherV2(placeholderWith({3, 2}, m), intConst({2}));
  EXPECT_EQ(g0->node()->inputs().size(), 2u);
  EXPECT_EQ(readFloats(g0), (std::vector<float>{4, 5}));
  // The index matrix holds one full coordinate per row, so whole elements come back instead of
  // slices: (2, 1) is element 2 * 2 + 1 = 5 and (0, 0) is element 0.
  EXPECT_EQ(readFloats(exprGatherND(placeholderWith({3, 2}, m), intConst({2, 1, 0, 0}, {2, 2}))),
            (std::vector<float>{5, 0}));
  // The integer condition chooses per element: non-zero takes the second argument, zero the third.
  // The opposite signs show which side a value came from.
  EXPECT_EQ(readFloats(exprSelect(intConst({1, 0, 0, 1}), placeholderWith({4}, {1, 2, 3, 4}),
                                  placeholderWith({4}, {-1, -2, -3, -4}))),
            (std::vector<float>{1, -2, -3, 4}));
  // Coordinates of the non-zero elements of a 2 x 2 matrix.
  VarPtr wh = exprWhere(placeholderWith({2, 2}, {0, 3, 5, 0}));
  EXPECT_EQ(int(wh->node()->op()->paramsType()), int(OpParams_OpParams78));
  // One (row, column) pair per hit, in row-major order: the 3 sits at (0, 1) and the 5 at (1, 0).
  EXPECT_EQ(intValues(wh), (std::vector<int32_t>{0, 1, 1, 0}));
  VarList top = exprTopKV2(placeholderWith({5}, {0.5f, 3, -1, 7, 2}), intScalar(2));
  ASSERT_EQ(top.size(), 2u);
  // Values and indices are two outputs of a single node, so both variables must refer to the same
  // one.
  EXPECT_EQ(top[0]->node(), top[1]->node());
  // Zero is the empty tag of a FlatBuffers union: k is passed as an input and needs no parameter
  // table.
  EXPECT_EQ(int(top[0]->node()->op()->paramsType()), 0);
  EXPECT_EQ(readFloats(top[0]), (std::vector<float>{7, 3}));
  // The indices refer to positions in the input and keep the descending order of the values: 7 was
  // at 3, the value 3 at 1.
  EXPECT_EQ(intValues(top[1]), (std::vector<int32_t>{3, 1}));
  // The first list keeps its order, and a value found in the second list is dropped at each
  // occurrence: both 1s and the 9 go, leaving 4, 7.
  EXPECT_EQ(intValues(exprSetDiff1D(intConst({4, 1, 7, 1, 9}), intConst({1, 9}))), (std::vector<int32_t>{4, 7}));
  // Ranges take the start's type.
  VarPtr fr = exprRange(exprScalar(0.5f), exprScalar(2.0f), exprScalar(0.5f));
  // x4 carries the element type code taken from the start: 1 for this float range, 3 for the int32
  // range below.
  EXPECT_EQ(fr->node()->op()->paramsAsOpParams47()->x4(), 1);
  // The limit is exclusive: 0.5, 1 and 1.5 are kept, and the next step would land on 2.0 itself.
  EXPECT_EQ(readFloats(fr), (std::vector<float>{0.5f, 1, 1.5f}));
  VarPtr ir = exprRange(intScalar(3), intScalar(-3), intScalar(-2));
  EXPECT_EQ(ir->node()->op()->paramsAsOpParams47()->x4(), 3);
  // A negative step counts down and still excludes the limit: 3, 1, -1, and the next value, -3, is
  // the limit.
  EXPECT_EQ(intValues(ir), (std::vector<int32_t>{3, 1, -1}));
  // A null start has no type to take, so the builder answers null instead of a variable.
  EXPECT_EQ(exprRange(nullptr, intScalar(1), intScalar(1)), nullptr);
  // Band of one sub-diagonal and no super-diagonal in a 3 x 3 matrix of ones.
  EXPECT_EQ(readFloats(exprMatrixBandPart(exprConstFill({3, 3}, LAYOUT_NCHW, 1.0f), intScalar(1), intScalar(0))),
            (std::vector<float>{1, 0, 0, 1, 1, 0, 0, 1, 1}));
}

TEST(ExprSelectBuilders, CosineSimilarityAgainstDoubleReference) {
  // N=1, C=3, H=1, W=2: similarity over the channels, one value per pixel.
  const std::vector<float> a = {1, 2, 0, -1, 3, 0.5f}, b = {2, 0.5f, -1, 1, 0.25f, 4};
  // The op is fed in the channel-packed layout and its result is converted back to NCHW before
  // reading, because the reference loop below indexes plain channel-first data.
  VarPtr y = exprCosineSimilarity(exprConvert(placeholderWith({1, 3, 1, 2}, a), LAYOUT_NC4HW4),
                                  exprConvert(placeholderWith({1, 3, 1, 2}, b), LAYOUT_NC4HW4), intScalar(1));
  const std::vector<float> got = readFloats(exprConvert(y, LAYOUT_NCHW));
  ASSERT_EQ(got.size(), 2u);
  for (int p = 0; p < 2; ++p) {
    double dot = 0, na = 0, nb = 0;
    for (int c = 0; c < 3; ++c) {
      // With H * W = 2, channel c of pixel p lies at c * 2 + p. Pixel 0 reads (1, 0, 3) and (2,
      // -1, 0.25): dot 2.75, squared norms 10 and 5.0625, similarity about 0.3865.
      const double x = a[size_t(c * 2 + p)], z = b[size_t(c * 2 + p)];
      dot += x * z;
      na += x * x;
      nb += z * z;
    }
    EXPECT_NEAR(got[size_t(p)], dot / std::sqrt(na * nb), 1e-5) << p;
  }
}

TEST(ExprSelectBuilders, GridSampleAndCropAndResizeRecords) {
  VarPtr in = exprPlaceholder({1, 1, 4, 4});
  VarPtr grid = exprPlaceholder({1, 2, 2, 2}, LAYOUT_NCHW);
  // The variables own the records read below.
  VarPtr va = exprGridSample(in, grid, 2, 3, true), vb = exprGridSample(in, grid, 1, 2, false);
  // The mode arguments are not copied blindly into the record: sample mode 2 is stored as 0 and
  // padding mode 3 as 0, whereas the second call's 1 and 2 are stored unchanged.
  const GridSampleParams* a = va->node()->op()->paramsAsGridSampleParams();
  EXPECT_EQ(a->sampleMode(), 0);
  EXPECT_EQ(a->paddingMode(), 0);
  EXPECT_TRUE(a->alignCorners());
  const GridSampleParams* b = vb->node()->op()->paramsAsGridSampleParams();
  EXPECT_EQ(b->sampleMode(), 1);
  EXPECT_EQ(b->paddingMode(), 2);
  EXPECT_FALSE(b->alignCorners());
  VarPtr image = exprPlaceholder({1, 4, 4, 1}, LAYOUT_NHWC);
  VarPtr boxes = exprPlaceholder({1, 4}, LAYOUT_NCHW);
  VarPtr vc = exprCropAndResize(image, boxes, intConst({0}), intConst({2, 2}), 2, 0.5f);
  const CropAndResizeParams* c = vc->node()->op()->paramsAsCropAndResizeParams();
  // The method gets the same treatment: 2 is written as 0, while the call below shows 1 kept as 1.
  // The extrapolation value passes through as given.
  EXPECT_EQ(c->method(), 0);
  EXPECT_EQ(c->extrapolationValue(), 0.5f);
  // The unnamed variable lives until the end of the full expression, which is long enough to read
  // its record inline; keeping the record pointer past this statement would leave it dangling.
  EXPECT_EQ(exprCropAndResize(image, boxes, intConst({0}), intConst({2, 2}), 1, 0)
                ->node()->op()->paramsAsCropAndResizeParams()->method(),
            1);

  // Crop the whole 4 x 4 image to 2 x 2 (bilinear): the four corners; the
  // lower right quarter [0.5, 1] x [0.5, 1] samples rows and columns 1.5 and 3.
  std::vector<float> pixels(16);
  // Pixel (r, c) holds 4r + c. That is linear in both directions, so bilinear samples at
  // fractional positions have exact expected values.
  for (int i = 0; i < 16; ++i) pixels[size_t(i)] = float(i);
  VarPtr img = exprPlaceholder({1, 4, 4, 1}, LAYOUT_NHWC);
  std::memcpy(img->writeData(), pixels.data(), 64);
  // Both boxes refer to image 0 through the box index input {0, 0}. Normalised coordinates scale
  // by size - 1 = 3, so 0.5 becomes 1.5; the second box then yields 4 * 1.5 + 1.5 = 7.5, then 9,
  // 13.5 and 15.
  VarPtr crop = exprCropAndResize(img, placeholderWith({2, 4}, {0, 0, 1, 1, 0.5f, 0.5f, 1, 1}), intConst({0, 0}),
                                  intConst({2, 2}), 0, 0.0f);
  EXPECT_EQ(readFloats(crop), (std::vector<float>{0, 3, 12, 15, 7.5f, 9, 13.5f, 15}));

  // Grid sampling at the pixel centres of a 2 x 2 input (align corners:
  // -1 and 1 are the outer centres) gives the input back.
  VarPtr x = exprConvert(placeholderWith({1, 1, 2, 2}, {1, 2, 3, 4}), LAYOUT_NC4HW4);
  VarPtr gxy = placeholderWith({1, 2, 2, 2}, {-1, -1, 1, -1, -1, 1, 1, 1});  // (x, y) per output pixel
  // The second grid point (1, -1) means column 1, row 0 and must return 2. Reading the pairs as
  // (y, x) would return 3 there, so the expected values also fix the coordinate order.
  VarPtr s = exprGridSample(x, gxy, 0, 0, true);
  EXPECT_EQ(readFloats(exprConvert(s, LAYOUT_NCHW)), (std::vector<float>{1, 2, 3, 4}));
}

TEST(ExprSelectBuilders, DetectionRecordsAsWritten) {
  VarPtr feature = exprPlaceholder({1, 8, 10, 10});
  VarPtr image = exprPlaceholder({1, 3, 300, 400});
  // Height comes before width in the argument list, for the image size (300, 400) as well as for
  // the steps (8.7, 16.2). The unequal numbers make a swap visible in the record.
  VarPtr pb = exprPriorBox(feature, image, {30}, {60}, {2, 3}, true, false, {0.1f, 0.1f, 0.2f, 0.2f}, 300, 400, 8.7f,
                           16.2f, 0.5f);
  // UnPack builds a heap object with its own copies of the fields, which the caller must free,
  // hence the unique_ptr.
  std::unique_ptr<PriorBoxParamsObject> p(pb->node()->op()->paramsAsPriorBoxParams()->UnPack());
  EXPECT_EQ(p->minSizes, (std::vector<float>{30}));
  EXPECT_EQ(p->maxSizes, (std::vector<float>{60}));
  EXPECT_EQ(p->aspectRatios, (std::vector<float>{2, 3}));
  EXPECT_EQ(p->x10, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
  EXPECT_TRUE(p->flip);
  EXPECT_FALSE(p->x14);
  EXPECT_EQ(p->x18, 300);  // image height
  EXPECT_EQ(p->x16, 400);  // image width
  EXPECT_EQ(p->x22, 8);    // step height, truncated
  EXPECT_EQ(p->x20, 16);   // step width, truncated
  EXPECT_EQ(p->x24, 0.5f);
  EXPECT_EQ(pb->node()->inputs().size(), 2u);

  // Priors of a 2 x 2 feature map over an 8 x 8 image (size and step from
  // the inputs): one 4 x 4 box per cell centre, then the variances.
  VarPtr small = exprPriorBox(exprPlaceholder({1, 8, 2, 2}), exprPlaceholder({1, 3, 8, 8}), {4}, {}, {}, false, false,
                              {0.1f, 0.1f, 0.2f, 0.2f}, 0, 0, 0, 0, 0.5f);
  const std::vector<float> boxes = readFloats(exprConvert(small, LAYOUT_NCHW));
  // The step is 8 / 2 = 4 and the offset 0.5, so the first centre is at 2 and its box spans 0 to
  // 4, or 0 to 0.5 after division by the image size. The second box is {0.5, 0, 1, 0.5}: x comes
  // first in a box, and cells advance along x first.
  const std::vector<float> wantBoxes = {0, 0, 0.5f, 0.5f, 0.5f, 0, 1, 0.5f, 0, 0.5f, 0.5f, 1, 0.5f, 0.5f, 1, 1};
  // Four boxes of four coordinates make 16 values, and a variance for each coordinate doubles that
  // to 32.
  ASSERT_EQ(boxes.size(), 32u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_NEAR(boxes[i], wantBoxes[i], 1e-6) << i;
    // The second half repeats the four variances once per box, so the position modulo 4 chooses
    // between 0.1 and 0.2.
    EXPECT_NEAR(boxes[16 + i], (i % 4) < 2 ? 0.1f : 0.2f, 1e-6) << i;
  }

  VarPtr dout = exprDetectionOutput(exprPlaceholder({1, 40}), exprPlaceholder({1, 30}), exprPlaceholder({1, 2, 40}),
                                    3, true, 0, 0.45f, 100, 2, false, 50, 0.01f, 0.3f);
  // The checks below run in the order of the call's arguments; the slot notes show that the record
  // is laid out differently. For example, the eighth argument, 50, belongs in slot 10 and the
  // sixth, 2, in slot 20.
  std::unique_ptr<DetectionOutputParamsObject> d(dout->node()->op()->paramsAsDetectionOutputParams()->UnPack());
  EXPECT_EQ(d->numClasses, 3);               // slot 4
  EXPECT_EQ(d->x14, 1);                      // slot 14
  EXPECT_EQ(d->x16, 0);                      // slot 16
  EXPECT_EQ(d->nmsThreshold, 0.45f);         // slot 6
  EXPECT_EQ(d->x8, 100);                     // slot 8
  EXPECT_EQ(d->x20, 2);                      // slot 20
  EXPECT_EQ(d->x18, 0);                      // slot 18
  EXPECT_EQ(d->keepTopK, 50);                // slot 10
  EXPECT_EQ(d->confidenceThreshold, 0.01f);  // slot 12
  EXPECT_EQ(d->objectnessScore, 0.3f);       // slot 22

  VarList post = exprDetectionPostProcess(exprPlaceholder({1, 10, 4}), exprPlaceholder({1, 10, 3}),
                                          exprPlaceholder({10, 4}), 2, 5, 1, 4, true, 0.3f, 0.6f, {10, 10, 5, 5});
  ASSERT_EQ(post.size(), 4u);
  // The four results are outputs 0 to 3 of one node, in that order, so the record can be read
  // through the first of them.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(post[size_t(i)]->node(), post[0]->node());
    EXPECT_EQ(post[size_t(i)]->index(), i);
  }
  std::unique_ptr<DetectionPostProcessParamsObject> q(
      post[0]->node()->op()->paramsAsDetectionPostProcessParams()->UnPack());
  EXPECT_EQ(q->numClasses, 2);
  EXPECT_EQ(q->maxDetections, 5);
  EXPECT_EQ(q->maxClassesPerDetection, 1);
  EXPECT_EQ(q->detectionsPerClass, 4);
  EXPECT_TRUE(q->regularNms);
  EXPECT_EQ(q->scoreThreshold, 0.3f);
  EXPECT_EQ(q->iouThreshold, 0.6f);
  EXPECT_EQ(q->boxScales, (std::vector<float>{10, 10, 5, 5}));
}

TEST(ExprSelectBuilders, ImageProcessRecordAsWritten) {
  ImageProcessConfig config;
  config.filterType = 1;
  config.sourceFormat = 2;
  config.destinationFormat = 3;
  config.wrap = 1;
  const float mean[4] = {1, 2, 3, 4}, normal[4] = {0.5f, 0.25f, 0.125f, 1};
  // The config arrays are filled by raw copy, so the local arrays must have the same four float
  // elements as the config's.
  std::memcpy(config.mean, mean, sizeof mean);
  std::memcpy(config.normal, normal, sizeof normal);
  const float matrix[9] = {1, 0, 2, 0, 1, 3, 0.5f, 0, 1};
  VarPtr y = exprImageProcess(exprPlaceholder({1, 224, 160, 4}, LAYOUT_NHWC, kUInt8), config, matrix, 224, 160, 3, 1,
                              7);
  std::unique_ptr<ImageProcessParamsObject> p(y->node()->op()->paramsAsImageProcessParams()->UnPack());
  EXPECT_EQ(p->filterType, 1);
  EXPECT_EQ(p->sourceFormat, 2);
  EXPECT_EQ(p->destinationFormat, 3);
  EXPECT_EQ(p->wrap, 1);
  EXPECT_EQ(p->mean, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(p->normScale, (std::vector<float>{0.5f, 0.25f, 0.125f, 1}));
  // The nine matrix values are stored in the order given, neither transposed nor inverted; the
  // asymmetric entries 2, 3 and 0.5 would reveal either.
  EXPECT_EQ(p->transform, (std::vector<float>{1, 0, 2, 0, 1, 3, 0.5f, 0, 1}));
  // Height 224, width 160 and 3 channels are reordered to channel-first with a batch of 1. The
  // channel count is the argument's, not the 4 of the NHWC input.
  EXPECT_EQ(p->shape, (std::vector<int32_t>{1, 3, 224, 160}));
  EXPECT_EQ(p->outputType, 1);
  EXPECT_EQ(p->paddingValue, 7);
}

// ---- quantisation ----

TEST(ExprQuantBuilders, BuildTimeChecksAndMessages) {
  // Must run before the table below is built: the builders log while its rows are initialised, and
  // an older error entry would be taken for the first refusal.
  orvia::platform::log_clear();
  const float one = 0.5f;
  const std::vector<float> four = {0.1f, 0.2f, 0.3f, 0.4f};
  VarPtr x = exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kFloat32);
  VarPtr xi = exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kInt8);
  VarPtr s1 = exprConst(&one, {1}, LAYOUT_NCHW);
  VarPtr s4 = exprConst(four.data(), {4}, LAYOUT_NCHW);
  // The calls run inside the initialiser, and a braced list is evaluated left to right, so the log
  // order equals the row order. The loop further down relies on that to pair messages with rows.
  struct Case {
    const char* name;
    VarPtr result;
    const char* message;  // null: accepted
  } cases[] = {
      {"float one scale", _FloatToInt8(x, s1), nullptr},
      {"float per channel", _FloatToInt8(x, s4), nullptr},
      {"half float", _FloatToInt8(exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, ElementType(2, 16)), s1), nullptr},
      {"int8 one scale", _Int8ToFloat(xi, s1), nullptr},
      {"int32 input", _Int8ToFloat(exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kInt32), s4), nullptr},
      {"float empty scale", _FloatToInt8(x, exprConst(nullptr, {0}, LAYOUT_NCHW)),
       "Scale's size not match input's channel: 0 - 4\n"},
      {"float 3 scales", _FloatToInt8(x, exprConst(four.data(), {3}, LAYOUT_NCHW)),
       "Scale's size not match input's channel: 3 - 4\n"},
      {"float NCHW", _FloatToInt8(exprPlaceholder({1, 4, 2, 2}, LAYOUT_NCHW), s1),
       "Not Support Input for FloatToInt8 because var not NC4HW4 or not float\n"},
      {"float int8 input", _FloatToInt8(xi, s1),
       "Not Support Input for FloatToInt8 because var not NC4HW4 or not float\n"},
      {"float unfed scale", _FloatToInt8(x, exprPlaceholder({1}, LAYOUT_NCHW)),
       "Error for FloatToInt8 because var not ready\n"},
      {"int8 float input", _Int8ToFloat(x, s1),
       "Not Support Input for _Int8ToFloat because var not NC4HW4 or not int8\n"},
      {"int8 2 scales", _Int8ToFloat(xi, exprConst(four.data(), {2}, LAYOUT_NCHW)),
       "_Int8ToFloat Scale's size not match input's channel\n"},
      {"int8 unfed scale", _Int8ToFloat(xi, exprPlaceholder({4}, LAYOUT_NCHW)),
       "Error for _Int8ToFloat because var not ready\n"},
      {"int8 null input", _Int8ToFloat(nullptr, s1), "Error for _Int8ToFloat because var not ready\n"},
      // Four int8 scales are 4 bytes, not the 16 a float read would take.
      {"float int8 scales", _FloatToInt8(x, exprConst(std::vector<int8_t>{1, 2, 3, 4}.data(), {4}, LAYOUT_NCHW, kInt8)),
       "Error for FloatToInt8 because var not ready\n"},
  };
  // Taken after the whole table is built, so it holds the messages of all rows at once.
  const std::vector<orvia::platform::LogEntry> logged = orvia::platform::log_captured();
  // Cursor into the log, shared by all rows. It moves forward only, so a message that is missing
  // or out of order shows up as a mismatch at the row concerned.
  size_t next = 0;
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      // An accepted row leaves the cursor where it is. If it had logged an error, that entry would
      // be compared with the next refusal and fail there, or be left over at the end.
      EXPECT_NE(c.result, nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(c.result, nullptr) << c.name;
    // The refusals log one error each, in call order.
    while (next < logged.size() && logged[next].priority != ANDROID_LOG_ERROR) ++next;
    // Ends the test before the log is indexed past its end when a refusal logged nothing.
    ASSERT_LT(next, logged.size()) << c.name;
    EXPECT_EQ(logged[next].tag, "HNQJNI") << c.name;
    EXPECT_EQ(logged[next].text, c.message) << c.name;
    ++next;
  }
  while (next < logged.size() && logged[next].priority != ANDROID_LOG_ERROR) ++next;
  // Skipping the remaining entries of other priorities must reach the end; stopping earlier means
  // an error that no row accounts for.
  EXPECT_EQ(next, logged.size());
  // Seven rows pass x and five of them are refused. A refusal must happen before a node is linked
  // to its input, or the count would be higher.
  EXPECT_EQ(x->node()->consumerCount(), 2u);  // only the two accepted float calls made nodes on x
}

TEST(ExprQuantBuilders, RecordsHoldScalesZeroAndClamp) {
  // The records as written; builders_run_test.cpp runs the conversions
  // through the graph executor and a session.
  const std::vector<float> four = {0.1f, 0.2f, 0.3f, 0.4f};
  VarPtr x = exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kFloat32);
  VarPtr xi = exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kInt8);
  VarPtr s4 = exprConst(four.data(), {4}, LAYOUT_NCHW);
  struct Case {
    VarPtr v;
    OpType type;
    // The two builders take these in different places: _FloatToInt8 has minimum, maximum, then
    // zero point, while _Int8ToFloat has the zero point directly after the scales. Left out, they
    // default to 0 and the full int8 range.
    int zero, clampMin, clampMax;
  } cases[] = {
      {_FloatToInt8(x, s4), OpType_FloatToInt8, 0, -128, 127},
      {_FloatToInt8(x, s4, -127, 127, 0), OpType_FloatToInt8, 0, -127, 127},
      {_FloatToInt8(x, s4, -100, 90, 5), OpType_FloatToInt8, 5, -100, 90},
      {_Int8ToFloat(xi, s4), OpType_Int8ToFloat, 0, -128, 127},
      {_Int8ToFloat(xi, s4, -3), OpType_Int8ToFloat, -3, -128, 127},
  };
  for (const Case& c : cases) {
    // Stops here on a refused call, since the checks below dereference the variable.
    ASSERT_NE(c.v, nullptr);
    EXPECT_EQ(int(c.v->node()->op()->type()), int(c.type));
    EXPECT_EQ(int(c.v->node()->op()->defaultFormat()), 1);
    std::unique_ptr<Int8QuantParamsObject> p(c.v->node()->op()->paramsAsInt8QuantParams()->UnPack());
    // The per-channel scales go into x10; the record's own scale field stays empty, as checked at
    // the end of the loop.
    EXPECT_EQ(p->x10, four);
    // The zero point is stored as the input's in both directions, even where the int8 side is the
    // output: 5 for the third row, with outputZero still 0.
    EXPECT_EQ(p->inputZero, c.zero);
    EXPECT_EQ(p->outputZero, 0);
    EXPECT_EQ(p->clampMin, c.clampMin);
    EXPECT_EQ(p->clampMax, c.clampMax);
    EXPECT_EQ(p->nbits, 8);
    EXPECT_TRUE(p->scale.empty());
  }
}

// ---- optimizer records ----

TEST(ExprOptimizer, PassThroughAndParameters) {
  OptimizerParameters none(0);
  EXPECT_EQ(none.count, 0);
  OptimizerParameters some(5);
  EXPECT_EQ(some.count, 5);
  ASSERT_NE(some.values, nullptr);
  some.values[4] = 1.5f;  // the array is writable to its end (ASan checks the bound)
  // A negative count is treated as zero and allocates nothing, so count stays usable as a loop
  // bound.
  OptimizerParameters negative(-3);
  EXPECT_EQ(negative.count, 0);
  EXPECT_EQ(negative.values, nullptr);
  OptimizerParameters huge(INT32_MAX);
  // A count too large to serve ends in a null array instead of an exception, so values has to be
  // checked before it is written.
  EXPECT_EQ(huge.values, nullptr);
  EXPECT_EQ(emptyOptimizerParameters(), nullptr);

  // A null tuning pointer is accepted and leaves the four tuning fields at zero.
  PassThroughOptimizer zero(0, 4, nullptr);
  EXPECT_EQ(zero.tuning().algorithmMode, 0);
  EXPECT_EQ(zero.tuning().powerMode, 0);
  EXPECT_EQ(zero.tuning().precisionMode, 0);
  EXPECT_EQ(zero.tuning().backupFlag, 0);
  BackendTuning t;
  t.algorithmMode = 1;
  t.powerMode = 2;
  t.precisionMode = 3;
  t.backupFlag = 4;
  PassThroughOptimizer copy(1, 2, &t);
  // Changing the source afterwards must not show through: the optimizer holds its own copy, so the
  // caller's struct may go away after construction.
  t.precisionMode = 9;
  EXPECT_EQ(copy.tuning().precisionMode, 3);
  EXPECT_EQ(copy.tuning().backupFlag, 4);
  EXPECT_EQ(copy.forwardType(), 1);
  EXPECT_EQ(copy.threadCount(), 2);
  std::unique_ptr<PassThroughOptimizer> owned(new PassThroughOptimizer(0, 1, nullptr));
  EXPECT_EQ(owned->fetchParameters(), nullptr);
  // The base behaviour does no tuning: no parameters are offered, the measured cost is zero in
  // both parts, and execute still reports success.
  const OptimizerCost cost = owned->measure();
  EXPECT_EQ(cost.first, 0.0f);
  EXPECT_EQ(cost.second, 0.0f);
  EXPECT_TRUE(owned->execute());
}

}  // namespace
}  // namespace hnq::express
