// Damaged frames: garbage payloads, and real frames cut short (a frame coded
// at a high bitrate read under a header of a low one, so that every count in
// it asks for more bits than the payload holds). The decoder reads nothing
// past a frame's payload: whatever lies behind it in the bit-stream buffer
// cannot change the result, and under AddressSanitizer those bytes are
// poisoned, so a single read of one of them stops the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "avs3_internal.h"
#include "av3a_test_encoder/avs3_model_writer.h"
#include "av3a_test_encoder/avs3_stream.h"
#include "orvia_test/temp_files.h"

#if defined(__SANITIZE_ADDRESS__)
#define DAMAGED_FRAME_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DAMAGED_FRAME_ASAN 1
#endif
#endif
#ifdef DAMAGED_FRAME_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace av3a_test;

namespace av3a_damaged_frame_test {
namespace {

// The test's own byte source (xorshift32), so every run sees the same frames.
struct Bytes {
    uint32_t state;
    uint8_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<uint8_t>(state >> 24);
    }
};

uint32_t PayloadBytes(const Avs3Decoder* d) { return (static_cast<uint32_t>(d->bitsPerFrame) + 7u) / 8u; }

class Decoder {
public:
    Decoder(const HeaderFields& fields, const std::string& model) {
        std::vector<uint8_t> header = WriteFrameHeader(fields);
        header.resize(AVS3_MAX_HEADER_BYTES, 0);
        ok_ = Avs3DecoderLibCreate(&handle_, header.data(), model.c_str()) == 0;
        int16_t shift = 0, bytes = 0;
        ok_ = ok_ && Avs3DecoderLibParseHeader(handle_, header.data(), &shift, &bytes) == 0;
    }
    ~Decoder() { Avs3DecoderLibClose(&handle_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool ok() const { return ok_; }
    Avs3Decoder* d() { return handle_->decoder; }

    // Decodes `payload` (cut or padded with zeros to the frame's payload
    // length) with `filler` in every byte of the buffer behind it.
    int16_t Decode(const std::vector<uint8_t>& payload, uint8_t filler, std::vector<int16_t>* pcm) {
        Avs3Bitstream* bs = d()->bitstream;
        const uint32_t bytes = PayloadBytes(d());
        std::memset(bs->data, filler, sizeof(bs->data));
        std::memset(bs->data, 0, bytes);
        std::memcpy(bs->data, payload.data(), std::min<size_t>(payload.size(), bytes));
        bs->bitPos = 0;
        pcm->assign(static_cast<size_t>(AVS3_MAX_CHANNELS) * AVS3_FRAME_LENGTH, 0);
#ifdef DAMAGED_FRAME_ASAN
        ASAN_POISON_MEMORY_REGION(bs->data + bytes, sizeof(bs->data) - bytes);
#endif
        const int16_t r = Avs3Decode(d(), pcm->data());
#ifdef DAMAGED_FRAME_ASAN
        ASAN_UNPOISON_MEMORY_REGION(bs->data + bytes, sizeof(bs->data) - bytes);
#endif
        return r;
    }

private:
    Avs3DecoderLibHandle* handle_ = nullptr;
    bool ok_ = false;
};

struct Case {
    const char* name;
    StreamMode mode;           // the stream whose frames are cut short
    uint32_t lowBitrateIndex;  // bitrate column (bed and objects alike) of the header they are read under
};

const Case kCases[] = {
    {"Mono128kAt16k", StreamMode::Mono, 0},
    {"Stereo192kAt24k", StreamMode::StereoMs, 0},
    {"Surround51At144k", StreamMode::Surround51, 8},
    {"BedAndObjectsAt24kAnd16k", StreamMode::BedAndObjects, 0},
    {"FoaAt48k", StreamMode::Foa, 0},
    {"Hoa2At192k", StreamMode::Hoa2, 0},
    {"StereoMcrAt24k", StreamMode::StereoMcr, 0},
};

class DamagedFrames : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        const std::vector<uint8_t> model = TestModelFile();
        modelPath_ = orvia_test::writeTempFile("av3a_damaged_model_", model.data(), model.size());
    }
    static void TearDownTestSuite() {
        if (!modelPath_.empty()) std::remove(modelPath_.c_str());
    }
    static std::string modelPath_;
};
std::string DamagedFrames::modelPath_;

// Two decoders of one configuration get the same frames, one with zeros
// behind each payload, the other with ones: results and outputs agree frame
// by frame, and both decoders stay in step.
TEST_P(DamagedFrames, NothingBehindThePayloadIsRead) {
    ASSERT_FALSE(modelPath_.empty());
    const Case& c = GetParam();
    const TestStream stream = BuildStream(c.mode, modelPath_, 3);
    ASSERT_EQ(stream.frames.size(), 3u);

    HeaderFields low = StreamHeader(c.mode);
    low.bitrateIndex = c.lowBitrateIndex;
    low.bedBitrateIndex = c.lowBitrateIndex;
    low.objectBitrateIndex = c.lowBitrateIndex;
    Decoder zeros(low, modelPath_), ones(low, modelPath_);
    ASSERT_TRUE(zeros.ok() && ones.ok());
    const uint32_t bytes = PayloadBytes(zeros.d());
    ASSERT_LT(bytes + static_cast<uint32_t>(stream.headerBytes), stream.frames[0].size())
        << "the cut frames must be longer than the payload they are read as";

    std::vector<std::vector<uint8_t>> frames;
    for (const auto& f : stream.frames) frames.emplace_back(f.begin() + stream.headerBytes, f.end());
    Bytes source{0x9E3779B9u ^ bytes};
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> garbage(bytes);
        for (uint8_t& b : garbage) b = source.Next();
        frames.push_back(garbage);
    }
    frames.emplace_back(bytes, 0xFF);

    std::vector<int16_t> a, b;
    for (size_t i = 0; i < frames.size(); ++i) {
        const int16_t ra = zeros.Decode(frames[i], 0x00, &a);
        const int16_t rb = ones.Decode(frames[i], 0xFF, &b);
        EXPECT_EQ(ra, rb) << "frame " << i;
        EXPECT_TRUE(a == b) << "frame " << i << ": the output depends on bytes past the payload";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DamagedFrames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Reads that cross the end of a payload, worked by hand: the payload is the
// three bytes A5 3C 0F of a larger buffer whose next byte is FF.
TEST(PayloadBound, BitsPastThePayloadReadAsZero) {
    const uint8_t buffer[4] = {0xA5, 0x3C, 0x0F, 0xFF};
    const avs3_internal::FramePayload payload(buffer, 3);
    uint32_t pos = 20;
    // Bits 20..23 are the low nibble of 0F, then eight bits past the end.
    EXPECT_EQ(GetNextIndice(buffer, &pos, 12), 0xF00u);
    EXPECT_EQ(pos, 32u) << "the position advances by the count asked for";
    EXPECT_EQ(GetNextIndice(buffer, &pos, 16), 0u);
    EXPECT_EQ(pos, 48u);
    pos = 4;
    EXPECT_EQ(GetNextIndice(buffer, &pos, 8), 0x53u) << "inside the payload nothing changes";
    {
        // Another buffer on the same thread keeps its own (larger) bound.
        const uint8_t other[2] = {0x12, 0x34};
        uint32_t p = 0;
        EXPECT_EQ(GetNextIndice(other, &p, 16), 0x1234u);
    }
    {
        // A nested scope hides the outer one until it ends.
        const avs3_internal::FramePayload inner(buffer, 1);
        pos = 8;
        EXPECT_EQ(GetNextIndice(buffer, &pos, 8), 0u);
    }
    pos = 8;
    EXPECT_EQ(GetNextIndice(buffer, &pos, 8), 0x3Cu);
}

// Runs of whole bytes at every bit offset, inside and across the payload's
// end, against the bits taken one by one here (0 past the bound).
TEST(PayloadBound, ByteRunsAreTheBitsFromTheirPosition) {
    uint8_t buffer[12];
    for (int i = 0; i < 12; ++i) buffer[i] = static_cast<uint8_t>(0x9D * (i + 1) + 0x31);
    for (const uint32_t bound : {12u, 7u}) {
        const avs3_internal::FramePayload payload(buffer, bound);
        auto bit = [&](uint32_t i) { return (i >> 3) < bound ? (buffer[i >> 3] >> (7 - (i & 7))) & 1 : 0; };
        for (uint32_t start = 0; start < 16; ++start)
            for (int count = 0; count <= 9; ++count) {
                uint8_t out[9] = {};
                uint32_t pos = start;
                avs3_internal::GetNextBytes(buffer, &pos, out, count);
                ASSERT_EQ(pos, start + 8u * static_cast<uint32_t>(count));
                for (int k = 0; k < count; ++k) {
                    uint32_t want = 0;
                    for (int b = 0; b < 8; ++b) want = want << 1 | static_cast<uint32_t>(bit(start + 8u * k + b));
                    ASSERT_EQ(out[k], want) << "bound " << bound << ", start " << start << ", byte " << k;
                }
            }
    }
}

}  // namespace
}  // namespace av3a_damaged_frame_test
