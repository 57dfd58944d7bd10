// The filter on records the AVS3 decoder's own metadata reader produces: the
// metadata syntax of a scene (a stereo bed and one object with a gain, moved by
// dynamic metadata) is written with the decoder tests' bit writer and read with
// the decoder's reader, as for every decoded frame; the frames that carry these
// records are pushed through the loaded plug-in as the player does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/filterPrototype.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
}

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_frame.h"
#include "avs3_metadata.h"
#include "orvia_test/tree_paths.h"

namespace {

using av3a_test::BitWriter;
constexpr int kNb = 1024;

struct Scene {
    bool muted = false;
    uint32_t azimuthCode = 192;  // (192 - 128) * 360 / 255 = 90.35 degrees: the left
};

// The metadata part of one frame: programme -> content 0 -> objects 1 (a
// Stereo bed, channels 0 and 1) and 2 (an object, channel 2, gain code 5 in
// dB: -6.35 dB, muted on request); then one dynamic object.
std::vector<uint8_t> syntax(const Scene& s) {
    BitWriter w;
    w.Put(1, 1);                                  // static metadata
    w.Put(0, 1), w.Put(0, 3);                     // no VR extension, format 0
    w.Put(0, 4);                                  // programme flags
    w.Put(0, 2), w.Put(0, 2);                     // one content reference: content 0
    w.Put(0, 2);                                  // one content
    w.Put(0, 2), w.Put(0, 4);                     // content 0, no flags
    w.Put(1, 3), w.Put(1, 3), w.Put(2, 3);        // two object references: 1, 2
    w.Put(1, 3);                                  // two objects
    w.Put(1, 3), w.Put(0, 8), w.Put(0, 3), w.Put(3, 3);  // object 1: no flags, pack 3
    w.Put(2, 3);                                         // object 2
    for (int f = 0; f < 8; ++f) w.Put(f == 5 || (f == 7 && s.muted) ? 1 : 0, 1);
    w.Put(1, 1), w.Put(0, 1), w.Put(5, 6);        // gain in dB, negative, code 5
    w.Put(0, 3), w.Put(4, 3);                     // pack 4
    w.Put(1, 3);                                  // two packs
    w.Put(3, 3), w.Put(0, 1), w.Put(0, 1), w.Put(1, 3), w.Put(0, 5), w.Put(2, 6);  // pack 3: bed, Stereo
    w.Put(0, 5), w.Put(1, 5), w.Put(0, 5), w.Put(1, 5);  // two channels: 0, 1
    w.Put(4, 3), w.Put(0, 1), w.Put(0, 1), w.Put(3, 3), w.Put(0, 5);  // pack 4: objects
    w.Put(0, 5), w.Put(0, 5), w.Put(2, 5);        // one channel: 2
    w.Put(2, 5);                                  // three channel formats
    for (uint32_t c = 0; c < 3; ++c) w.Put(c, 5), w.Put(0, 1);
    w.Put(1, 1), w.Put(0, 3);                     // dynamic metadata, mode 0
    w.Put(0, 1), w.Put(0, 5);                     // object 0: not skipped
    w.Put(0, 5);                                  // polar, no extent, gain, diffuseness, importance
    w.Put(s.azimuthCode, 8), w.Put(32, 6), w.Put(15, 4);  // azimuth, elevation 0, distance 1
    w.Put(0, 1);
    w.Align();
    return w.Bytes();
}

std::vector<uint8_t> decodedRecord(const Scene& s) {
    auto bs = std::make_unique<Avs3Bitstream>();
    ResetBitstream(bs.get());
    const std::vector<uint8_t> bytes = syntax(s);
    std::memcpy(bs->data, bytes.data(), bytes.size());
    std::vector<uint8_t> record(sizeof(Avs3MetaDataStructure), 0);
    Avs3Decoder decoder{};
    decoder.bitstream = bs.get();
    decoder.metadata = reinterpret_cast<Avs3MetaDataStructure*>(record.data());
    decoder.numObjects = 1;
    Avs3MetadataDec(&decoder);
    return record;
}

std::unique_ptr<IZTFrame> frame(unsigned seed, const std::vector<uint8_t>& record) {
    auto f = AVZTFrame::allocAudio(AV_SAMPLE_FMT_S16P, 3, 48000, kNb);
    AVFrame* av = f->getAVFrame();
    unsigned x = seed * 2654435761u + 1;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < kNb; ++i) {
            x = x * 1664525u + 1013904223u;
            // The bed is silent: what is heard is the object.
            reinterpret_cast<int16_t*>(av->extended_data[c])[i] = c == 2 ? int16_t((x >> 17) - 16384) : 0;
        }
    av->opaque_ref = av_buffer_alloc(record.size());
    std::memcpy(av->opaque_ref->data, record.data(), record.size());
    return std::unique_ptr<IZTFrame>(f.release());
}

struct Energy {
    double left = 0, right = 0;
};

Energy render(const Scene& s) {
    static void* handle = dlopen(orvia_test::buildPath(VIVID_PLUGIN).c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    Orvia::IAudioFilter* p = filterPrototype::findAudioFilter("vivid");
    IZTFrame::audioInfo info;
    info.nb_samples = kNb, info.channels = 3, info.sample_rate = 48000, info.format = AV_SAMPLE_FMT_S16P;
    info.channel_layout = AV_CH_LAYOUT_SURROUND;
    std::unique_ptr<Orvia::IAudioFilter> f(p->clone(info, info, false));
    f->setInvalid(false);
    const std::vector<uint8_t> record = decodedRecord(s);
    Energy e;
    for (int k = 0; k < 4; ++k) {
        auto in = frame(static_cast<unsigned>(k + 1), record);
        EXPECT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        EXPECT_EQ(f->pull(out, 0), 0);
        if (!out) continue;
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_FLT);
        const float* v = reinterpret_cast<const float*>(out->getAVFrame()->data[0]);
        for (int i = 0; i < kNb; ++i) e.left += double(v[2 * i]) * v[2 * i], e.right += double(v[2 * i + 1]) * v[2 * i + 1];
    }
    return e;
}

TEST(DecodedMetadata, TheReadersRecordMakesTheScene) {
    const std::vector<uint8_t> bytes = decodedRecord(Scene{});
    const auto* md = reinterpret_cast<const Avs3MetaDataStructure*>(bytes.data());
    ASSERT_EQ(md->hasStaticMetadata, 1);
    ASSERT_EQ(md->numPackFormats, 2);
    EXPECT_EQ(md->objects[1].flags[5], 1);
    EXPECT_NEAR(md->objects[1].gain, -5 * 80.0 / 63, 1e-4);
    EXPECT_NEAR(md->dynamicObjects[0].polarPosition[0], 64 * 360.0 / 255, 1e-3);

    const Energy left = render(Scene{});
    EXPECT_GT(left.left, 4 * left.right);  // the object from the left
    Scene right;
    right.azimuthCode = 64;  // -90.35 degrees
    const Energy r = render(right);
    EXPECT_GT(r.right, 4 * r.left);
    // The same scene with the object muted: the silent bed alone.
    Scene muted;
    muted.muted = true;
    const Energy m = render(muted);
    EXPECT_EQ(m.left + m.right, 0.0);
}

}  // namespace
