// TransformMatrix and the 2-D matrix operations: composed transforms, inverses
// and products against float64 numpy references (data/matrix_fixtures.inc,
// written by gen_matrix_fixtures.py), identities (M^-1 M = I, a polygon map
// takes its points to their targets) and hand-worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hnq_core/matrix.h"
#include "hnq_core/transform_matrix.h"
#include "orvia_platform/log_capture.h"

namespace hnq {
namespace {

// One operation of a fixture: apply() picks the TransformMatrix method from op, and argc picks
// between its short and long overloads. For the two perspective ops, a[0] and a[1] become m6 and
// m7 and argc is not read.
struct Step {
  const char* op;
  int argc;
  float a[4];
};
struct TransformCase {
  const char* name;
  // The first stepCount entries are run, in order, on one matrix; the rest are padding.
  Step steps[3];
  int stepCount;
  double matrix[9];
  // The three kMapPoints after the transform, as x, y pairs.
  double mapped[6];
};
struct InverseCase {
  const char* name;
  float matrix[9];
  double inverse[9];
};

#include "data/matrix_fixtures.inc"

// |got - want| within an absolute and a relative part.
::testing::AssertionResult near(double got, double want, double tolerance) {
  // Mixed tolerance: with 2e-6, a want of 0 allows 2e-6 and a want of 100 allows 2.02e-4. A NaN
  // makes the comparison false, so it fails here.
  if (std::fabs(got - want) <= tolerance * (1.0 + std::fabs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want;
}

// Runs one step on m. Pre and post steps build on what m already holds, so the order of calls
// decides the result; set steps replace it.
void apply(TransformMatrix& m, const Step& s) {
  const std::string op = s.op;
  const float* a = s.a;
  if (op == "setTranslate") m.setTranslation(a[0], a[1]);
  else if (op == "preTranslate") m.preTranslation(a[0], a[1]);
  else if (op == "postTranslate") m.postTranslation(a[0], a[1]);
  else if (op == "setScale") s.argc == 2 ? m.setScaling(a[0], a[1]) : m.setScaling(a[0], a[1], a[2], a[3]);
  else if (op == "preScale") s.argc == 2 ? m.preScaling(a[0], a[1]) : m.preScaling(a[0], a[1], a[2], a[3]);
  else if (op == "postScale") s.argc == 2 ? m.postScaling(a[0], a[1]) : m.postScaling(a[0], a[1], a[2], a[3]);
  else if (op == "setRotate") s.argc == 1 ? m.setRotation(a[0]) : m.setRotation(a[0], a[1], a[2]);
  else if (op == "preRotate") s.argc == 1 ? m.preRotation(a[0]) : m.preRotation(a[0], a[1], a[2]);
  else if (op == "postRotate") s.argc == 1 ? m.postRotation(a[0]) : m.postRotation(a[0], a[1], a[2]);
  else if (op == "setShear") s.argc == 2 ? m.setShear(a[0], a[1]) : m.setShear(a[0], a[1], a[2], a[3]);
  else if (op == "preShear") s.argc == 2 ? m.preShear(a[0], a[1]) : m.preShear(a[0], a[1], a[2], a[3]);
  else if (op == "postShear") s.argc == 2 ? m.postShear(a[0], a[1]) : m.postShear(a[0], a[1], a[2], a[3]);
  else if (op == "prePerspective" || op == "postPerspective") {
    TransformMatrix p;
    // Row-major identity with the first two entries of the bottom row replaced, so w depends on x
    // and y.
    const float v[9] = {1, 0, 0, 0, 1, 0, a[0], a[1], 1};
    p.setValues(v);
    // The second letter is enough to tell the two names apart: 'r' in "prePerspective", 'o' in
    // "postPerspective".
    op[1] == 'r' ? m.preMultiply(p) : m.postMultiply(p);
  } else {
    // A misspelt op in the fixtures must not pass as a step that does nothing.
    ADD_FAILURE() << "unknown step " << op;
  }
}

// For each fixture the steps are replayed, the nine entries compared, the points mapped in three
// ways, and the result then undone through the inverse. The later checks reuse m and points, so a
// failure early on tends to bring others with it.
TEST(TransformMatrix, ComposedTransformsMatchNumpy) {
  for (const TransformCase& c : kTransformCases) {
    SCOPED_TRACE(c.name);
    TransformMatrix m;
    for (int i = 0; i < c.stepCount; ++i) apply(m, c.steps[i]);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(near(m[i], c.matrix[i], 2e-6)) << "m" << i;
    // Both mapping roads, in place and out of place.
    float points[6];
    // The count is in points, not floats: 3 points fill 6 floats.
    m.mapPointArray(points, kMapPoints, 3);
    std::vector<float> inPlace(kMapPoints, kMapPoints + 6);
    m.mapPointArray(inPlace.data(), inPlace.data(), 3);
    for (int k = 0; k < 6; ++k) {
      EXPECT_TRUE(near(points[k], c.mapped[k], 2e-6)) << "point coordinate " << k;
      // Exact equality, not near(): source and destination being the same buffer must not change a
      // single bit. It would if x were overwritten before y had been computed from it.
      EXPECT_EQ(inPlace[k], points[k]);
    }
    for (int k = 0; k < 3; ++k) {
      float one[2];
      // The single-point call is held to numpy within the tolerance, not to the bits of the array
      // call.
      m.mapSinglePoint(kMapPoints[2 * k], kMapPoints[2 * k + 1], one);
      EXPECT_TRUE(near(one[0], c.mapped[2 * k], 2e-6));
      EXPECT_TRUE(near(one[1], c.mapped[2 * k + 1], 2e-6));
    }
    // The inverse takes the mapped points back.
    TransformMatrix inv;
    ASSERT_TRUE(m.invert(&inv));
    float back[6];
    // Starts from the rounded float points, so the errors of mapping and inverting add up; hence
    // 1e-5 rather than 2e-6.
    inv.mapPointArray(back, points, 3);
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(near(back[k], kMapPoints[k], 1e-5)) << "back " << k;
    // And M^-1 M is the identity.
    TransformMatrix product;
    product.setProduct(inv, m);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The targets are 0 and 1, so a plain absolute tolerance will do.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(product[i], id[i], 1e-5) << "m" << i;
  }
}

TEST(TransformMatrix, InverseMatchesNumpy) {
  for (const InverseCase& c : kInverseCases) {
    SCOPED_TRACE(c.name);
    TransformMatrix m, inv;
    m.setValues(c.matrix);
    ASSERT_TRUE(m.invert(&inv));
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(near(inv[i], c.inverse[i], 1e-6)) << "m" << i;
    // Inverting in place gives the same.
    TransformMatrix self = m;
    // Source and destination are one object, so the inverse may not write entries it still has to
    // read. The comparison with inv shows that it does not.
    ASSERT_TRUE(self.invert(&self));
    EXPECT_TRUE(self.equals(inv));
    // With a null destination, invert just answers whether the matrix can be inverted.
    EXPECT_TRUE(m.invert(nullptr));
  }
}

TEST(TransformMatrix, MasksOfHandMadeMatrices) {
  struct Case {
    const char* what;
    float v[9];
    int32_t mask;
  };
  // Neighbouring rows show what moves the mask. From the identity's 0x10, a translation gives 0x11
  // and a scale 0x12, while a zero scale factor loses 0x10 and leaves 0x02. Either m6 = 0.5 or m8
  // = 2 alone gives 0x0F. Negative zeros must count as zeros, which a comparison of raw bits would
  // get wrong.
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0x10},
      {"only m8 = 2", {1, 0, 0, 0, 1, 0, 0, 0, 2}, 0x0F},
      {"m6 set", {1, 0, 0, 0, 1, 0, 0.5f, 0, 1}, 0x0F},
      {"negative zeros", {1, -0.0f, -0.0f, -0.0f, 1, -0.0f, -0.0f, -0.0f, 1}, 0x10},
      {"translation", {1, 0, 3, 0, 1, 0, 0, 0, 1}, 0x11},
      {"scale", {2, 0, 0, 0, 3, 0, 0, 0, 1}, 0x12},
      {"scale with a zero", {0, 0, 0, 0, 3, 0, 0, 0, 1}, 0x02},
      {"quarter turn", {0, -1, 0, 1, 0, 0, 0, 0, 1}, 0x16},
      {"shear", {1, 0.5f, 1, 0, 1, 0, 0, 0, 1}, 0x07},
  };
  for (const Case& c : cases) {
    TransformMatrix m;
    m.setValues(c.v);
    // The order of these three checks matters. setValues leaves 0x80 as the stored mask,
    // typeMask() works out the real one and stores it, so storedMask() has to be read before and
    // after that call.
    EXPECT_EQ(m.storedMask(), 0x80) << c.what;
    EXPECT_EQ(m.typeMask(), c.mask) << c.what;
    EXPECT_EQ(m.storedMask(), c.mask) << c.what << ": the recomputed mask is kept";
  }
}

TEST(TransformMatrix, WorkedCases) {
  TransformMatrix m;
  // A zero translation must give the identity mask, and the negative zero must be stored as a
  // positive one. The sign is tested with signbit because -0.0f == 0.0f would hide it.
  m.setTranslation(0.0f, -0.0f);
  EXPECT_EQ(m.storedMask(), 0x10);
  EXPECT_FALSE(std::signbit(m[2]));
  EXPECT_FALSE(std::signbit(m[5]));

  // Scale 2, 4 and translation 6, 8.
  const float st[9] = {2, 0, 6, 0, 4, 8, 0, 0, 1};
  m.setValues(st);
  TransformMatrix inv;
  ASSERT_TRUE(m.invert(&inv));
  // Worked by hand: 1/2 and 1/4 on the diagonal, then -6/2 = -3 and -8/4 = -2. These are exact in
  // float, so EXPECT_EQ is fair.
  const float want[9] = {0.5f, 0, -3, 0, 0.25f, -2, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(inv[i], want[i]) << i;
  // No typeMask() call comes before this, so invert itself has to store the mask of its result.
  EXPECT_EQ(inv.storedMask(), 0x13);

  // Not invertible: a zero scale, an affine matrix with equal rows, a
  // singular perspective; out stays untouched.
  const float zeroScale[9] = {0, 0, 1, 0, 2, 0, 0, 0, 1};
  const float equalRows[9] = {1, 2, 3, 1, 2, 3, 0, 0, 1};
  // The second row is twice the first and the third is half of it, so the determinant is 0.
  const float singularPerspective[9] = {1, 2, 3, 2, 4, 6, 0.5f, 1, 1.5f};
  for (const float* v : {zeroScale, equalRows, singularPerspective}) {
    TransformMatrix bad, out;
    bad.setValues(v);
    // A recognisable value in out: after the failed inversion both the 7 and the mask 0x11 must
    // still be there.
    out.setTranslation(7, 7);
    EXPECT_FALSE(bad.invert(&out));
    EXPECT_FALSE(bad.invert(nullptr));
    EXPECT_EQ(out[2], 7.0f);
    EXPECT_EQ(out.storedMask(), 0x11);
  }

  // Rect mapping from (0, 0, 10, 20) to (0, 0, 100, 100).
  const float src[4] = {0, 0, 10, 20}, dst[4] = {0, 0, 100, 100};
  struct Fit {
    RectFitMode mode;
    float sx, sy, tx, ty;
    int32_t mask;
  };
  // The scales are 100/10 = 10 and 100/20 = 5. Fill keeps both; the other modes use the smaller,
  // 5, for both axes, which makes the source 50 wide and leaves 50 spare in x. Start puts none of
  // that on the left, center 25 and end 50. The mask goes from 0x12 to 0x13 once there is a
  // translation.
  const Fit fits[] = {{RECT_FIT_FILL, 10, 5, 0, 0, 0x12},
                      {RECT_FIT_START, 5, 5, 0, 0, 0x12},
                      {RECT_FIT_CENTER, 5, 5, 25, 0, 0x13},
                      {RECT_FIT_END, 5, 5, 50, 0, 0x13}};
  for (const Fit& f : fits) {
    ASSERT_TRUE(m.setRectMapping(src, dst, f.mode));
    EXPECT_EQ(m[0], f.sx) << f.mode;
    EXPECT_EQ(m[4], f.sy) << f.mode;
    EXPECT_EQ(m[2], f.tx) << f.mode;
    EXPECT_EQ(m[5], f.ty) << f.mode;
    EXPECT_EQ(m.storedMask(), f.mask) << f.mode;
  }
  // Left and right are both 5, so the width is 0 and there is no scale to compute.
  const float empty[4] = {5, 5, 5, 9};
  EXPECT_FALSE(m.setRectMapping(empty, dst, RECT_FIT_FILL));
  // Unlike a failed invert, which leaves its output alone, a failed setRectMapping resets the
  // matrix to the identity.
  EXPECT_TRUE(m.isIdentity());

  // A perspective point with w = 0 maps to the origin.
  const float p[9] = {1, 0, 5, 0, 1, 5, 1, 0, 0};
  m.setValues(p);
  float out[2] = {9, 9};
  m.mapSinglePoint(0, 3, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);

  // Rect bounds: a mirroring scale swaps the corners; a shear has none.
  m.setScaling(-2, 3);
  m.postTranslation(1, 1);
  const float rect[4] = {1, 1, 4, 2};
  float bounds[4] = {0, 0, 0, 0};
  ASSERT_TRUE(m.mapRectBounds(bounds, rect));
  // x maps to -2x + 1, so 1 and 4 become -1 and -7; y maps to 3y + 1, so 1 and 2 become 4 and 7.
  // The x values arrive in reverse and must be sorted.
  const float wantBounds[4] = {-7, 4, -1, 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bounds[i], wantBounds[i]) << i;
  m.setShear(1, 0);
  EXPECT_FALSE(m.mapRectBounds(bounds, rect));
  // The refused call leaves the bounds of the previous one in place.
  EXPECT_EQ(bounds[0], -7.0f);

  // Affine columns round trip.
  const float cols[6] = {1, 2, 3, 4, 5, 6};
  m.setAffineColumns(cols);
  EXPECT_EQ(m[1], 3.0f);
  EXPECT_EQ(m[3], 2.0f);
  float back[6];
  EXPECT_TRUE(m.getAffineColumns(back));
  EXPECT_EQ(0, std::memcmp(back, cols, sizeof cols));
  EXPECT_TRUE(m.getAffineColumns(nullptr));
  // A zero divisor is refused without touching m: the next call still finds 5 and 6 in m2 and m5
  // and gives 5/2 = 2.5 and 6/4 = 1.5.
  EXPECT_FALSE(m.postDivide(0, 1));
  EXPECT_TRUE(m.postDivide(2, 4));
  EXPECT_EQ(m[2], 2.5f);
  EXPECT_EQ(m[5], 1.5f);
}

TEST(TransformMatrix, PolyToPolyTakesPointsToTargets) {
  const float src[8] = {0, 0, 10, 0, 10, 10, 0, 10};
  // Not a parallelogram: opposite corners have x sums 2 + 15 = 17 and 13 - 1 = 12. With four
  // points no affine matrix can hit all targets, so the perspective row is needed.
  const float dst[8] = {2, 3, 13, 1, 15, 12, -1, 9};
  for (int count = 1; count <= 4; ++count) {
    TransformMatrix m;
    ASSERT_TRUE(m.setPolyToPoly(src, dst, count)) << count;
    float mapped[8];
    // Just the first count points take part in the fit, so just those are checked against their
    // targets.
    m.mapPointArray(mapped, src, count);
    for (int k = 0; k < 2 * count; ++k) EXPECT_NEAR(mapped[k], dst[k], 1e-4) << count << " points, " << k;
  }
  // A square onto itself is the identity; no points too.
  TransformMatrix m;
  ASSERT_TRUE(m.setPolyToPoly(src, src, 4));
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], id[i], 1e-6) << i;
  // Gives m something other than the identity, so that the check after the call with no points
  // proves a reset.
  m.setTranslation(4, 4);
  ASSERT_TRUE(m.setPolyToPoly(src, dst, 0));
  EXPECT_TRUE(m.isIdentity());
  // Five points are refused with a log line; three collinear ones too.
  orvia::platform::log_clear();
  // src and dst hold four points, so the count has to be rejected before the arrays are read.
  EXPECT_FALSE(m.setPolyToPoly(src, dst, 5));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "setPolyToPoly count out of range 5"));
  const float line[6] = {0, 0, 1, 1, 2, 2};
  EXPECT_FALSE(m.setPolyToPoly(line, dst, 3));
}

// ---- 2-D matrices -----------------------------------------------------------

using MatrixPtr = std::unique_ptr<Tensor>;

// Makes a matrix of w columns and h rows, in that argument order, and copies w * h floats into it
// as one block, which assumes rows without padding. The caller owns the result.
MatrixPtr matrixOf(const float* v, int w, int h) {
  MatrixPtr m(createMatrix(w, h));
  std::memcpy(m->host, v, sizeof(float) * size_t(w) * size_t(h));
  return m;
}

TEST(Matrix2D, ProductInverseAndPolynomialMatchNumpy) {
  // Sizes are width first: a has 3 rows of 5 and b has 5 rows of 4, so the product has 3 rows of
  // 4.
  MatrixPtr a = matrixOf(kProductA, 5, 3), b = matrixOf(kProductB, 4, 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->host) % 64, 0u);
  MatrixPtr c(createMatrix(4, 3));
  matrixMultiply(c.get(), a.get(), b.get());
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(c->data<float>()[i], kProductAB[i], 1e-6) << i;

  MatrixPtr g = matrixOf(kInvertible4, 4, 4), inv(createMatrix(4, 4));
  matrixInverse(inv.get(), g.get());
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(inv->data<float>()[i], kInverse4[i], 1e-5) << i;

  MatrixPtr p = matrixOf(kPolyA, 3, 1), q = matrixOf(kPolyB, 4, 1);
  std::shared_ptr<Tensor> pq = polynomialMultiply(p.get(), q.get());
  // Coefficient lists of length 3 and 4 multiply to 3 + 4 - 1 = 6 coefficients, kept as a single
  // row.
  ASSERT_EQ(pq->extent(1), 6);
  ASSERT_EQ(pq->extent(0), 1);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(pq->data<float>()[i], kPolyAB[i], 1e-6) << i;

  MatrixPtr d3 = matrixOf(kDet3, 3, 3), d2 = matrixOf(kDet2, 2, 2);
  EXPECT_NEAR(matrixSarrusSum(d3.get()), kDet3Value, 1e-5);
  EXPECT_NEAR(matrixSarrusSum(d2.get()), kDet2Value, 1e-6);
  // Four wrapped diagonals of the identity: one full product, no anti-diagonal.
  const float id4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  MatrixPtr i4 = matrixOf(id4, 4, 4);
  EXPECT_EQ(matrixSarrusSum(i4.get()), 1.0f);
  const float one = 5;
  MatrixPtr i1 = matrixOf(&one, 1, 1);
  // A 1 x 1 matrix gives 0, not its element 5, so this sum cannot stand in for a determinant at
  // that size.
  EXPECT_EQ(matrixSarrusSum(i1.get()), 0.0f);
}

TEST(Matrix2D, ElementwiseAndRowOperationsHonourRowPitch) {
  // A is 2 x 3 stored with a pitch of 4 (the fourth column is not part of it).
  float aData[8] = {1, 2, 3, -99, 4, 5, 6, -99};
  MatrixPtr a(createMatrixWithData(3, 2, aData));
  // Row 1 now starts at aData[4]. Code that stepped by the width 3 would read -99 first and get
  // -99 + 40 = -59 in the sum instead of 44.
  a->dims[0].stride = 4;
  const float bData[6] = {10, 20, 30, 40, 50, 60};
  MatrixPtr b = matrixOf(bData, 3, 2);
  MatrixPtr c(createMatrix(3, 2));
  struct Case {
    const char* what;
    std::function<void()> run;
    float want[6];
  };
  // One factor per row of a: row 0 is multiplied or divided by 2, row 1 by 4.
  float vData[2] = {2, 4};
  MatrixPtr v(createMatrixWithData(2, 1, vData));
  // A 1-D row added to every row.
  MatrixPtr row(Tensor::createHost({3}, kFloat32, nullptr, DIMENSION_NCHW));
  const float rowData[3] = {100, 200, 300};
  std::memcpy(row->host, rowData, sizeof rowData);
  const Case cases[] = {
      {"sum", [&] { matrixAdd(c.get(), a.get(), b.get()); }, {11, 22, 33, 44, 55, 66}},
      {"sum with a 1-D row", [&] { matrixAdd(c.get(), a.get(), row.get()); }, {101, 202, 303, 104, 205, 306}},
      {"element product", [&] { matrixMultiplyElementwise(c.get(), a.get(), b.get()); }, {10, 40, 90, 160, 250, 360}},
      {"rows times", [&] { matrixMultiplyRows(c.get(), a.get(), v.get()); }, {2, 4, 6, 16, 20, 24}},
      {"rows divided", [&] { matrixDivideRows(c.get(), a.get(), v.get()); }, {0.5f, 1, 1.5f, 1, 1.25f, 1.5f}},
  };
  for (const Case& k : cases) {
    // All cases share c, so it is cleared first; an operation that wrote nothing would otherwise
    // be judged on the previous result.
    std::memset(c->host, 0, 6 * sizeof(float));
    k.run();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c->data<float>()[i], k.want[i]) << k.what << " " << i;
  }
  MatrixPtr t(createMatrix(2, 3));
  matrixTranspose(t.get(), a.get());
  const float wantT[6] = {1, 4, 2, 5, 3, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t->data<float>()[i], wantT[i]) << i;
}

TEST(Matrix2D, SingularInverseLogsOnceAndPrintListsRows) {
  // The determinant is 1*4 - 2*2 = 0.
  const float singular[4] = {1, 2, 2, 4};
  MatrixPtr s = matrixOf(singular, 2, 2), c(createMatrix(2, 2));
  orvia::platform::log_clear();
  matrixInverse(c.get(), s.get());
  int lines = 0;
  for (const auto& e : orvia::platform::log_captured())
    if (e.text.find("This matrix have no inverse!") != std::string::npos) ++lines;
  // Exactly one line: a message logged per row or per element would fail here.
  EXPECT_EQ(lines, 1);

  orvia::platform::log_clear();
  const float v[4] = {1, 0.5f, -2, 3};
  MatrixPtr m = matrixOf(v, 2, 2);
  matrixPrint(m.get(), "weights");
  const auto entries = orvia::platform::log_captured();
  // One entry for the title and one for each of the two rows. Values have seven decimals, and a
  // tab follows the last one too.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "weights\n");
  EXPECT_EQ(entries[1].text, "1.0000000\t0.5000000\t\n");
  EXPECT_EQ(entries[2].text, "-2.0000000\t3.0000000\t\n");
}

}  // namespace
}  // namespace hnq
