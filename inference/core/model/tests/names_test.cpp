/*
 * Checks the lookups that turn numeric codes into text or element kinds: operator, backend and
 * data format names, and the mapping from data type codes to an ElementKind and its byte size. The
 * sampled operator and data type codes are parameter lists, with each entry run as its own test;
 * the rest are plain tests. A code without a name must give an empty string, and a refused data
 * type code gives None with size 0. The tests share no mutable state.
 */
#include "hnq_model/names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

#include "hnq_model/data_type.h"

namespace hnq {
namespace {

struct NamedCase {
  int value;
  const char* name;
};

// gtest finds this by argument-dependent lookup and prints the number; otherwise it would dump the
// struct's raw bytes, pointer included.
void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.value; }

class OpTypeNameTest : public ::testing::TestWithParam<NamedCase> {};

// EXPECT_STREQ compares text and treats null as different from "", so an unnamed value must return
// an empty string and not a null pointer.
TEST_P(OpTypeNameTest, GivesTheTableEntry) {
  EXPECT_STREQ(opTypeName(GetParam().value), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OpTypeNameTest,
    ::testing::Values(
        NamedCase{0, "AbsVal"}, NamedCase{12, "Convolution"}, NamedCase{121, "Dilation2D"},
        NamedCase{128, "Raster"}, NamedCase{148, "CumSum"}, NamedCase{256, "Plugin"},
        NamedCase{259, "Broastcast"}, NamedCase{268, "ZeroGrad"}, NamedCase{512, "Extra"},
        NamedCase{518, "EltwiseInt8"}, NamedCase{600, "While"}, NamedCase{601, "If"},
        NamedCase{603, "LayerNorm"}, NamedCase{604, "GridSample"},
        // unnamed values and values outside 0..604
        NamedCase{122, ""}, NamedCase{127, ""}, NamedCase{149, ""}, NamedCase{255, ""},
        NamedCase{269, ""}, NamedCase{511, ""}, NamedCase{519, ""}, NamedCase{599, ""},
        NamedCase{602, ""}, NamedCase{605, ""}, NamedCase{-1, ""}, NamedCase{INT_MAX, ""},
        NamedCase{INT_MIN, ""}),
    [](const ::testing::TestParamInfo<NamedCase>& info) {
      // Test names may not contain '-', hence the minus prefix. The value is widened before
      // negation because -INT_MIN overflows int; INT_MIN becomes minus2147483648.
      const int v = info.param.value;
      return (v < 0 ? "minus" + std::to_string(-static_cast<int64_t>(v)) : std::to_string(v));
    });

TEST(OpTypeNames, HoldsSixHundredFiveEntriesOf167Names) {
  int named = 0;
  // Counting over the whole range catches a name lost or added between the sampled values above.
  for (int value = 0; value < kOpTypeCount; ++value) named += isNamedOpType(value) ? 1 : 0;
  EXPECT_EQ(named, 167);
  EXPECT_EQ(OpType_MAX, kOpTypeCount - 1);
  EXPECT_FALSE(isNamedOpType(kOpTypeCount));
}

TEST(BackendNames, PrintForwardTypesZeroToFour) {
  EXPECT_STREQ(backendName(0), "CPU");
  EXPECT_STREQ(backendName(1), "METAL");
  EXPECT_STREQ(backendName(2), "OPENCL");
  EXPECT_STREQ(backendName(3), "OPENGLES");
  EXPECT_STREQ(backendName(4), "VULKAN");
  EXPECT_STREQ(backendName(5), "");
  EXPECT_STREQ(backendName(-1), "");
}

TEST(DataFormatNames, AreTheEnginesText) {
  EXPECT_STREQ(dataFormatName(DataFormat_NCHW), "NCHW");
  EXPECT_STREQ(dataFormatName(DataFormat_NHWC), "NHWC");
  EXPECT_STREQ(dataFormatName(DataFormat_NC4HW4), "NC4HW4");
  EXPECT_STREQ(dataFormatName(DataFormat_NHWC4), "NHWC4");
  // UNKNOWN is a named format, distinct from an undefined value such as 5, which gives an empty
  // string.
  EXPECT_STREQ(dataFormatName(DataFormat_UNKNOWN), "UNKNOWN");
  EXPECT_STREQ(dataFormatName(5), "");
  EXPECT_STREQ(dataFormatName(-1), "");
}

struct CodeCase {
  int32_t code;
  ElementKind kind;
  int bytes;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << "code " << c.code; }

class DataTypeCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(DataTypeCodeTest, MapsToTheTensorLayersElementKind) {
  EXPECT_EQ(elementKindOf(GetParam().code), GetParam().kind) << "code " << GetParam().code;
  // Both lookups are chained, so the size is checked for the kind that the code really maps to.
  EXPECT_EQ(elementBytes(elementKindOf(GetParam().code)), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DataTypeCodeTest,
    ::testing::Values(CodeCase{1, ElementKind::Float32, 4}, CodeCase{2, ElementKind::Float32, 4},
                      CodeCase{3, ElementKind::Int32, 4}, CodeCase{9, ElementKind::Int32, 4},
                      CodeCase{10, ElementKind::Int32, 4}, CodeCase{13, ElementKind::Int32, 4},
                      CodeCase{4, ElementKind::UInt8, 1}, CodeCase{12, ElementKind::UInt8, 1},
                      CodeCase{5, ElementKind::Int16, 2}, CodeCase{15, ElementKind::Int16, 2},
                      CodeCase{6, ElementKind::Int8, 1}, CodeCase{11, ElementKind::Int8, 1},
                      CodeCase{14, ElementKind::Float16, 2}, CodeCase{16, ElementKind::UInt16, 2},
                      CodeCase{17, ElementKind::UInt16, 2},
                      // refused by the tensor layer (19 only marks constant data)
                      CodeCase{0, ElementKind::None, 0}, CodeCase{7, ElementKind::None, 0},
                      CodeCase{8, ElementKind::None, 0}, CodeCase{18, ElementKind::None, 0},
                      CodeCase{19, ElementKind::None, 0}, CodeCase{20, ElementKind::None, 0},
                      CodeCase{-1, ElementKind::None, 0}),
    [](const ::testing::TestParamInfo<CodeCase>& info) {
      // Plain negation is enough while -1 is the only negative code listed; INT32_MIN would need
      // widening first.
      const int32_t code = info.param.code;
      return code < 0 ? "minus" + std::to_string(-code) : std::to_string(code);
    });

}  // namespace
}  // namespace hnq
