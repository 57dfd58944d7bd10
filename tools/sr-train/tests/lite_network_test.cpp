// The exporter of trained libsrlite networks writes exactly the graph of the
// known-weight networks: given their weights it reproduces the generator's
// files byte for byte; malformed weight blobs are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lite_network.h"
#include "sr_network.h"

namespace {

using srlite_networks::Kind;

// Floats go on the end as raw bytes in host order, with no count or marker between arrays. Only
// the order and sizes of the calls determine where a layer begins.
void put_floats(std::vector<uint8_t>* blob, const std::vector<float>& v) {
  const size_t at = blob->size();
  blob->resize(at + v.size() * sizeof(float));
  std::memcpy(blob->data() + at, v.data(), v.size() * sizeof(float));
}

// The known weights as the generator documents them: channel 0 of the first
// layer carries the luma, ecb7 doubles it (bilinear for the main network,
// nearest for the degrade one) into channels 0 to 3, y1x1 scales by 1.164.
std::vector<uint8_t> known_blob(Kind kind) {
  const int c = srlite_networks::channel_width(kind);
  std::vector<uint8_t> blob(4);
  // The blob opens with the width as a four-byte integer, so on a little-endian host its first
  // byte is 4 or 8.
  const int32_t width = c;
  std::memcpy(blob.data(), &width, 4);
  // Appends one layer as weights, then zero biases, with the input channel varying fastest. The
  // bias count is passed separately because the depthwise first layer has out = 1 but still needs
  // c biases.
  auto layer = [&](int out, int kh, int kw, int in, int biases, auto fill) {
    std::vector<float> w(static_cast<size_t>(out) * kh * kw * in, 0.0f);
    fill(w);
    put_floats(&blob, w);
    put_floats(&blob, std::vector<float>(static_cast<size_t>(biases), 0.0f));
  };
  auto none = [](std::vector<float>&) {};
  // Centre tap of the 5 x 5 kernel for channel 0: index 48 when c is 4, 96 when c is 8.
  layer(1, 5, 5, c, c, [&](std::vector<float>& w) { w[(2 * 5 + 2) * c + 0] = 1.0f; });
  layer(2 * c, 2, 2, c, 2 * c, none);
  layer(2 * c, 1, 1, 2 * c, 2 * c, none);
  layer(2 * c, 3, 3, 2 * c, 2 * c, none);
  layer(2 * c, 1, 1, 2 * c, 2 * c, none);
  layer(4 * c, 1, 1, 2 * c, 4 * c, none);
  layer(c, 3, 3, c, c, none);
  layer(c, 3, 3, c, c, none);
  layer(c, 3, 3, c, c, none);
  layer(2 * c, 3, 3, c, 2 * c, [&](std::vector<float>& w) {
    for (int q = 0; q < 4; ++q) {
      const int dy = q / 2, dx = q % 2;
      for (int oy = -1; oy <= 1; ++oy)
        for (int ox = -1; ox <= 1; ++ox) {
          // Gives 3 for the pixel itself, 1 for the neighbour on the sub-pixel's side and 0 for
          // the other. With d = 0, offsets -1, 0, 1 give 1, 3, 0.
          auto axis = [](int d, int o) { return o == 0 ? 3.0f : (o == (d == 0 ? -1 : 1) ? 1.0f : 0.0f); };
          const float v = kind == Kind::kDegrade ? (oy == 0 && ox == 0 ? 1.0f : 0.0f)
                                                 : axis(dy, oy) * axis(dx, ox) / 16.0f;
          // For q = 1, oy = 0, ox = 1 the index is 14 * c, and the main network stores 1 * 3 / 16
          // = 0.1875 there. Input channels above 0 stay zero.
          w[((static_cast<size_t>(q) * 3 + oy + 1) * 3 + ox + 1) * c] = v;
        }
    }
  });
  layer(4, 1, 1, 2 * c, 4, [&](std::vector<float>& w) {
    for (int q = 0; q < 4; ++q) w[static_cast<size_t>(q) * 2 * c + q] = 1.164f;
  });
  return blob;
}

class LiteNetworkTest : public ::testing::TestWithParam<Kind> {};

TEST_P(LiteNetworkTest, KnownWeightsGiveTheGeneratorsFile) {
  std::string error;
  const std::vector<uint8_t> bytes = sr_train::lite_network_from_blob(known_blob(GetParam()), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(bytes, srlite_networks::build_network(GetParam()));
}

TEST_P(LiteNetworkTest, RefusesMalformedBlobs) {
  const std::vector<uint8_t> good = known_blob(GetParam());
  struct Case {
    std::vector<uint8_t> blob;
    const char* error;
  };
  std::vector<uint8_t> wrong_width = good;
  // On a little-endian host this turns the stored width into 6 and leaves the rest of the blob
  // unchanged.
  wrong_width[0] = 6;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // Dropping four bytes removes the last bias of y1x1; keeping eight leaves the width and a single
  // float of ecb1.
  const Case cases[] = {
      {{}, "not the weights of a network of width 4 or 8"},
      {wrong_width, "not the weights of a network of width 4 or 8"},
      {std::vector<uint8_t>(good.begin(), good.end() - 4), "too short (layer y1x1.0)"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 8), "too short (layer ecb1.0)"},
      {longer, "longer than a network of width "},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(sr_train::lite_network_from_blob(c.blob, &error).empty());
    // Finding the text at position 0 makes this a prefix match, so a message may go on with
    // details such as the width.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, LiteNetworkTest, ::testing::Values(Kind::kMain, Kind::kDegrade));

}  // namespace
