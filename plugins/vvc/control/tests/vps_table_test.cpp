// The block decoder's table of video parameter sets, as the NAL dispatch
// fills it, for VPS NAL units spelled out bit by bit from the standard's
// syntax: a single-layer VPS (vps_max_layers_minus1 0) whose id is the only
// difference between the units.
#include <gtest/gtest.h>

#include <vector>

#include "decoder.h"
#include "decoder_ctx.h"
#include "vps.h"

namespace vvc {
namespace test {
namespace {

// NAL unit bytes (emulation prevention included) of a VPS with the given id:
// header (type 14, TemporalId 0); vps_video_parameter_set_id u(4),
// vps_max_layers_minus1 u(6) 0, vps_max_sublayers_minus1 u(3) 0,
// vps_layer_id[0] u(6) 0, zero alignment bits; profile_tier_level: profile
// 1, main tier, level 51, frame-only 1, multilayer 0, no constraint
// information, alignment, no sub-profiles; vps_extension_flag 0; trailing bits.
VvcNalUnit vpsNal(int id) {
  VvcNalUnit nal;
  nal.payload.data = {0x00, 0x71, static_cast<uint8_t>(id << 4), 0x00, 0x00, 0x03,
                      0x02, 0x33, 0x80, 0x00, 0x40};
  if (id == 0) nal.payload.data = {0x00, 0x71, 0x00, 0x00, 0x03, 0x00, 0x02, 0x33, 0x80, 0x00, 0x40};
  return nal;
}

TEST(BlockDecoderVpsTable, FollowsTheParameterSetStore) {
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  const VVCD_DECODER_Ctx* ctx = decoder.blockDecoderContext();
  ASSERT_NE(ctx, nullptr);
  for (const VvcVps* entry : ctx->vps) EXPECT_EQ(entry, nullptr);

  VvcNalUnit first = vpsNal(1);
  ASSERT_EQ(decoder.decodeNalUnit(first), 0);
  const VvcVps* stored = decoder.parser().currentVps;
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->vps_video_parameter_set_id, 1);
  EXPECT_EQ(ctx->vps[1], stored);

  // The same VPS again: the store keeps the first object, and so does the table.
  VvcNalUnit again = vpsNal(1);
  ASSERT_EQ(decoder.decodeNalUnit(again), 0);
  EXPECT_EQ(ctx->vps[1], stored);

  VvcNalUnit second = vpsNal(2);
  ASSERT_EQ(decoder.decodeNalUnit(second), 0);
  ASSERT_NE(ctx->vps[2], nullptr);
  EXPECT_EQ(ctx->vps[2]->vps_video_parameter_set_id, 2);
  EXPECT_EQ(ctx->vps[1], stored);

  // Id 0 is not allowed: the VPS fails and the table stays as it was.
  VvcNalUnit bad = vpsNal(0);
  EXPECT_NE(decoder.decodeNalUnit(bad), 0);
  EXPECT_EQ(ctx->vps[0], nullptr);
  EXPECT_EQ(ctx->vps[1], stored);
  decoder.destroy();
}

}  // namespace
}  // namespace test
}  // namespace vvc
