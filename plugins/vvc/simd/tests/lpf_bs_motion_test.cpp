// Boundary-strength motion tests (loop-filter slots 10-13) against the motion
// conditions of the H.266 boundary filtering strength derivation, written
// here from the standard's wording: reference pictures compared as the set of
// pictures used (whatever list or index names them), vectors compared in
// 1/16 sample with a threshold of 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "lpf_kernels.h"

namespace {

// Three reference pictures: only their identity matters.
const char kPicA = 'a', kPicB = 'b', kPicC = 'c';

struct Sample {
  std::vector<VVCD_LPF_MotionUnit> units;
  std::vector<VVCD_LPF_RefPics> refs;
  std::vector<int32_t> sliceOfCtu;
  VVCD_LPF_MotionTable table{};

  void bind() {
    table.units = units.data();
    table.refs = refs.data();
    table.sliceOfCtu = sliceOfCtu.data();
    table.ctuUnitsLog2 = 0;  // one unit per "CTU": each unit picks its slice
  }
};

// (picture, vector) pairs of a unit as the standard sees its prediction.
std::vector<std::pair<const void*, std::pair<int, int>>> predictions(const Sample& s, int unit) {
  std::vector<std::pair<const void*, std::pair<int, int>>> out;
  const VVCD_LPF_MotionUnit& u = s.units[unit];
  const VVCD_LPF_RefPics& r = s.refs[s.sliceOfCtu[unit]];
  for (int l = 0; l < 2; ++l)
    if (u.refIdx[l] >= 0 && r.pic[l][u.refIdx[l]] != nullptr)
      out.push_back({r.pic[l][u.refIdx[l]], {u.mv[l][0], u.mv[l][1]}});
  return out;
}

bool differ(std::pair<int, int> a, std::pair<int, int> b) {
  return std::abs(a.first - b.first) >= 8 || std::abs(a.second - b.second) >= 8;
}

// The standard's motion conditions for strength 1 between two inter units.
int referenceStrength(const Sample& s, int q, int p) {
  const auto P = predictions(s, p), Q = predictions(s, q);
  if (P.size() != Q.size()) return 1;  // a different number of vectors
  std::vector<const void*> picsP, picsQ;
  for (const auto& e : P) picsP.push_back(e.first);
  for (const auto& e : Q) picsQ.push_back(e.first);
  std::sort(picsP.begin(), picsP.end());
  std::sort(picsQ.begin(), picsQ.end());
  if (picsP != picsQ) return 1;  // different reference pictures
  if (P.empty()) return 0;
  if (P.size() == 1) return differ(P[0].second, Q[0].second) ? 1 : 0;
  if (P[0].first != P[1].first) {
    // Two pictures: the vectors of the same picture are compared.
    for (const auto& e : P) {
      const auto& f = Q[0].first == e.first ? Q[0] : Q[1];
      if (differ(e.second, f.second)) return 1;
    }
    return 0;
  }
  // Both vectors of each side refer to one picture: both pairings must fail.
  const bool straight = differ(P[0].second, Q[0].second) || differ(P[1].second, Q[1].second);
  const bool crossed = differ(P[0].second, Q[1].second) || differ(P[1].second, Q[0].second);
  return straight && crossed ? 1 : 0;
}

VVCD_LPF_Kernels table8() {
  VVCD_LPF_Kernels k{};
  VVCD_LPF_InitKernelsPortable(&k, 8);
  return k;
}

VVCD_LPF_MotionUnit unit(int l0x, int l0y, int r0, int l1x, int l1y, int r1) {
  VVCD_LPF_MotionUnit u{};
  u.mv[0][0] = l0x;
  u.mv[0][1] = l0y;
  u.mv[1][0] = l1x;
  u.mv[1][1] = l1y;
  u.refIdx[0] = static_cast<int8_t>(r0);
  u.refIdx[1] = static_cast<int8_t>(r1);
  return u;
}

TEST(LpfBsMotion, EverySampleTableFillsTheFourSlots) {
  for (int depth : {8, 10}) {
    VVCD_LPF_Kernels portable{}, neon{};
    VVCD_LPF_InitKernelsPortable(&portable, depth);
    for (int i = 0; i < 4; ++i) EXPECT_NE(portable.bsMotionCheck[i], nullptr) << i;
    if (VVCD_LPF_InitKernelsNeon(&neon, depth)) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(neon.bsMotionCheck[i], portable.bsMotionCheck[i]) << i;
    }
  }
}

// Worked cases, each with the standard's answer stated by hand.
TEST(LpfBsMotion, GeneralTestWorkedCases) {
  Sample s;
  VVCD_LPF_RefPics r{};
  r.pic[0][0] = &kPicA;
  r.pic[0][1] = &kPicB;
  r.pic[1][0] = &kPicB;
  r.pic[1][1] = &kPicA;
  r.pic[1][2] = &kPicA;
  s.refs = {r};
  struct Case {
    VVCD_LPF_MotionUnit q, p;
    int expected;
  };
  const Case cases[] = {
      // Uni-predicted, same picture: 7 apart is 0, 8 apart is 1 (either component).
      {unit(0, 0, 0, 0, 0, -1), unit(7, -7, 0, 0, 0, -1), 0},
      {unit(0, 0, 0, 0, 0, -1), unit(8, 0, 0, 0, 0, -1), 1},
      {unit(0, 0, 0, 0, 0, -1), unit(0, -8, 0, 0, 0, -1), 1},
      // The same picture through another list and index: the vectors decide.
      {unit(0, 0, 0, 0, 0, -1), unit(0, 0, -1, 3, 3, 1), 0},
      // Different pictures: 1 even with equal vectors.
      {unit(0, 0, 0, 0, 0, -1), unit(0, 0, 1, 0, 0, -1), 1},
      // One vector against two: 1.
      {unit(0, 0, 0, 0, 0, -1), unit(0, 0, 0, 0, 0, 0), 1},
      // Bi {A, B} against {B, A} crossed: vectors paired by picture.
      {unit(10, 0, 0, 20, 0, 0), unit(20, 0, 1, 10, 0, 1), 0},
      {unit(10, 0, 0, 20, 0, 0), unit(20, 0, 1, 18, 0, 1), 1},
      // Bi {A, B} against {A, A}: different pictures.
      {unit(0, 0, 0, 0, 0, 0), unit(0, 0, 0, 0, 0, 1), 1},
      // Both sides {A, A}: 1 only when the straight and the crossed pairing differ.
      {unit(0, 0, 0, 16, 0, 1), unit(16, 0, 0, 0, 0, 2), 0},   // crossed matches
      {unit(0, 0, 0, 16, 0, 1), unit(0, 0, 0, 16, 0, 2), 0},   // straight matches
      {unit(0, 0, 0, 16, 0, 1), unit(0, 8, 0, 16, 0, 2), 1},   // neither matches
  };
  const VVCD_LPF_Kernels k = table8();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    s.units = {cases[i].q, cases[i].p};
    s.sliceOfCtu = {0, 0};
    s.bind();
    EXPECT_EQ(referenceStrength(s, 0, 1), cases[i].expected) << "case " << i;
    EXPECT_EQ(k.bsMotionCheck[0](&s.table, 0, 1), cases[i].expected) << "case " << i;
    EXPECT_EQ(k.bsMotionCheck[0](&s.table, 1, 0), cases[i].expected) << "case " << i << " swapped";
  }
  // The same entry on both sides.
  s.units = {unit(0, 0, 0, 0, 0, -1)};
  s.sliceOfCtu = {0};
  s.bind();
  EXPECT_EQ(k.bsMotionCheck[0](&s.table, 0, 0), 0);
}

// Random units of two slices whose lists name the same three pictures in
// other places, against the standard's conditions.
TEST(LpfBsMotion, GeneralTestMatchesTheStandardAcrossSlices) {
  Sample s;
  VVCD_LPF_RefPics r0{}, r1{};
  const void* order0[2][4] = {{&kPicA, &kPicB, &kPicC, &kPicA}, {&kPicB, &kPicA, &kPicA, &kPicC}};
  const void* order1[2][4] = {{&kPicC, &kPicA, &kPicB, &kPicB}, {&kPicA, &kPicC, &kPicB, &kPicA}};
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < 4; ++i) {
      r0.pic[l][i] = order0[l][i];
      r1.pic[l][i] = order1[l][i];
    }
  s.refs = {r0, r1};
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> ref(-1, 3), mv(-12, 12), near(-9, 9), slice(0, 1), coin(0, 1);
  const int n = 4000;
  for (int i = 0; i < n; i += 2) {
    int r0i = ref(rng), r1i = ref(rng);
    if (r0i < 0 && r1i < 0) r0i = 0;  // inter units have a vector
    const VVCD_LPF_MotionUnit q = unit(mv(rng), mv(rng), r0i, mv(rng), mv(rng), r1i);
    const int sq = slice(rng);
    s.units.push_back(q);
    s.sliceOfCtu.push_back(sq);
    // The P side: half of the time the same indices in the same slice with
    // vectors near Q's, otherwise drawn anew.
    if (coin(rng)) {
      s.units.push_back(unit(q.mv[0][0] + near(rng), q.mv[0][1] + near(rng), r0i, q.mv[1][0] + near(rng),
                             q.mv[1][1] + near(rng), r1i));
      s.sliceOfCtu.push_back(sq);
    } else {
      int p0 = ref(rng), p1 = ref(rng);
      if (p0 < 0 && p1 < 0) p1 = 0;
      s.units.push_back(unit(mv(rng), mv(rng), p0, mv(rng), mv(rng), p1));
      s.sliceOfCtu.push_back(slice(rng));
    }
  }
  s.bind();
  const VVCD_LPF_Kernels k = table8();
  int ones = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const int expected = referenceStrength(s, i, i + 1);
    ones += expected;
    ASSERT_EQ(k.bsMotionCheck[0](&s.table, i, i + 1), expected) << "pair " << i;
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(ones, n / 10);
  EXPECT_LT(ones, n / 2 - n / 10);
}

// The list tests serve two units of one CU: same slice, same reference
// indices. There they must agree with the general test.
TEST(LpfBsMotion, ListTestsMatchTheStandardInsideOneCu) {
  Sample s;
  VVCD_LPF_RefPics r{};
  r.pic[0][0] = &kPicA;
  r.pic[0][1] = &kPicB;
  r.pic[1][0] = &kPicB;
  r.pic[1][1] = &kPicA;
  s.refs = {r};
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> mv(-12, 12), idx(0, 1);
  const VVCD_LPF_Kernels k = table8();
  const int n = 3000;
  for (int predList = 1; predList <= 3; ++predList) {
    s.units.clear();
    s.sliceOfCtu.clear();
    for (int i = 0; i < n; i += 2) {
      const int a = predList & 1 ? idx(rng) : -1, b = predList & 2 ? idx(rng) : -1;
      for (int j = 0; j < 2; ++j) {
        s.units.push_back(unit(mv(rng), mv(rng), a, mv(rng), mv(rng), b));
        s.sliceOfCtu.push_back(0);
      }
    }
    s.bind();
    int ones = 0;
    for (int i = 0; i + 1 < n; i += 2) {
      const int expected = referenceStrength(s, i, i + 1);
      ones += expected;
      ASSERT_EQ(k.bsMotionCheck[predList](&s.table, i, i + 1), expected)
          << "list " << predList << " pair " << i;
    }
    EXPECT_GT(ones, n / 20) << predList;
    EXPECT_LT(ones, n / 2) << predList;
  }
}

}  // namespace
