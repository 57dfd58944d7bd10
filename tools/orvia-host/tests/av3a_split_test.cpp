// The one frame splitter of decode, filter and play: a damaged frame header,
// whatever byte of it and whatever value, costs that frame alone: the
// stream keeps its number of frames and every other frame its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_stream.h"
#include "avs3_frame.h"
#include "cmd_decode_av3a.h"
#include "orvia_test/tree_paths.h"

namespace {

using av3a_test::StreamMode;

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> offsets;  // of each frame
    int headerBytes = 7;
};

Stream make(StreamMode mode, int frames) {
    const av3a_test::TestStream s =
        av3a_test::BuildStream(mode, orvia_test::sourcePath(AV3A_DEFAULT_MODEL), frames);
    Stream out;
    out.headerBytes = s.headerBytes;
    for (const auto& f : s.frames) {
        out.offsets.push_back(out.bytes.size());
        out.bytes.insert(out.bytes.end(), f.begin(), f.end());
    }
    return out;
}

TEST(Av3aSplit, EveryDamagedHeaderByteCostsOneFrameAndNoneAfterIt) {
    constexpr int kFrames = 6, kDamaged = 2;
    for (StreamMode mode : {StreamMode::Mono, StreamMode::Surround51, StreamMode::BedAndObjects, StreamMode::Hoa2}) {
        SCOPED_TRACE(av3a_test::StreamModeName(mode));
        const Stream s = make(mode, kFrames);
        const orvia_host::Av3aSplit whole = orvia_host::splitAv3aStream(s.bytes, Avs3ParseBsFrameHeader);
        ASSERT_EQ(whole.frames.size(), static_cast<size_t>(kFrames));
        ASSERT_TRUE(whole.gaps.empty());
        for (int at = 0; at < s.headerBytes; ++at) {
            for (int value = 0; value < 256; ++value) {
                std::vector<uint8_t> bytes = s.bytes;
                uint8_t& b = bytes[s.offsets[kDamaged] + static_cast<size_t>(at)];
                if (b == value) continue;
                b = static_cast<uint8_t>(value);
                const orvia_host::Av3aSplit split = orvia_host::splitAv3aStream(bytes, Avs3ParseBsFrameHeader);
                SCOPED_TRACE("header byte " + std::to_string(at) + " = " + std::to_string(value));
                ASSERT_EQ(split.frames.size(), static_cast<size_t>(kFrames));
                EXPECT_EQ(split.skipped, 0u);
                EXPECT_EQ(split.cut.second, 0u);
                for (int f = 0; f < kFrames; ++f) {
                    if (f == kDamaged) continue;
                    EXPECT_EQ(split.frames[f].offset, s.offsets[f]) << f;
                    EXPECT_EQ(split.frames[f].size, whole.frames[f].size) << f;
                }
                // The damaged one is lost or, where the change left it a header
                // of the stream (a CRC byte), in its place for the decoder.
                if (split.frames[kDamaged].size == 0) {
                    ASSERT_EQ(split.gaps.size(), 1u);
                    EXPECT_EQ(split.gaps[0].firstFrame, static_cast<size_t>(kDamaged));
                    EXPECT_EQ(split.gaps[0].frames, 1u);
                } else {
                    EXPECT_EQ(split.frames[kDamaged].offset, s.offsets[kDamaged]);
                }
            }
        }
    }
}

TEST(Av3aSplit, SpansWithoutAHeader) {
    const Stream s = make(StreamMode::StereoMs, 5);
    const size_t size = s.offsets[1];
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t frames, lost, skipped, cutAt;
    };
    std::vector<Case> cases;
    // Bytes before the first frame, fewer than half a frame: skipped only.
    std::vector<uint8_t> b(37, 0x55);
    b.insert(b.end(), s.bytes.begin(), s.bytes.end());
    cases.push_back({"garbage prefix", b, 5, 0, 37, 0});
    // Two whole frames gone to noise in mid-stream: two frames lost.
    b = s.bytes;
    for (size_t i = s.offsets[1]; i < s.offsets[3]; ++i) b[i] = static_cast<uint8_t>(i * 97 + 13);
    cases.push_back({"two frames of noise", b, 5, 2, 0, 0});
    // The first header damaged.
    b = s.bytes;
    b[1] = 0x00;
    cases.push_back({"first header", b, 5, 1, 0, 0});
    // The last frame cut short: left out, its place said.
    b.assign(s.bytes.begin(), s.bytes.end() - 10);
    cases.push_back({"cut short", b, 4, 0, 0, s.offsets[4]});
    // A few bytes inserted between frames.
    b = s.bytes;
    b.insert(b.begin() + static_cast<long>(s.offsets[2]), {0xFF, 0xF2, 0x00, 0x12, 0x34});
    cases.push_back({"bytes inserted", b, 5, 0, 5, 0});
    // Nothing but noise: no frame.
    b.assign(4 * size, 0);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    cases.push_back({"noise", b, 0, 0, 4 * size, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orvia_host::Av3aSplit split = orvia_host::splitAv3aStream(c.bytes, Avs3ParseBsFrameHeader);
        EXPECT_EQ(split.frames.size(), c.frames);
        EXPECT_EQ(split.frames.size() - split.decodable(), c.lost);
        EXPECT_EQ(split.skipped, c.skipped);
        EXPECT_EQ(split.cut.first, c.cutAt);
        EXPECT_EQ(split.cut.second, c.cutAt ? size : 0u);
    }
}

}  // namespace
