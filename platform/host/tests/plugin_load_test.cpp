// Loads the test plug-in with dlopen, as the player does, and drives what its
// static initialisers registered through every slot of the host interfaces.
#include <orvia_host/orvia_host.h>
#include <orvia_platform/decoder_driver.h>
#include <orvia_platform/host_control.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>
#include <vector>

#include "orvia_test/tree_paths.h"

namespace {

// The function-local static runs dlopen once per process, and the handle is not closed here, so
// the registered prototypes stay mapped for every test. RTLD_NOW resolves undefined functions at
// load, so a missing one fails here rather than at its first call.
void* loadTestPlugin() {
    static void* handle = dlopen(orvia_test::buildPath(ORVIA_TEST_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}

class PluginTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can take the plug-in
    // as loaded.
    void SetUp() override { ASSERT_NE(loadTestPlugin(), nullptr) << dlerror(); }
};

TEST_F(PluginTest, StaticInitialisersRegisterEverythingOnce) {
    // A second load of the same library runs no initialiser again.
    void* again = dlopen(orvia_test::buildPath(ORVIA_TEST_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(again, nullptr);

    std::vector<Orvia::IVideoFilter*> video = filterPrototype::videoPrototypes();
    std::vector<Orvia::IAudioFilter*> audio = filterPrototype::audioPrototypes();
    // Counted after both loads, so a second registration would show as 2. ASSERT, since the lines
    // below index element 0.
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0]->getName(), "testVideoFilter");
    EXPECT_EQ(audio[0]->getName(), "testAudioFilter");

    // Found by the name they answer to, and by the name is_supported accepts.
    EXPECT_EQ(filterPrototype::findVideoFilter("testVideoFilter"), video[0]);
    EXPECT_EQ(filterPrototype::findVideoFilter("test_video"), video[0]);
    EXPECT_EQ(filterPrototype::findAudioFilter("test_audio"), audio[0]);
    // Each kind has its own lookup: a name that finds the audio filter gives null among the video
    // filters.
    EXPECT_EQ(filterPrototype::findVideoFilter("test_audio"), nullptr);
    EXPECT_EQ(filterPrototype::findAudioFilter("zel"), nullptr);

    ASSERT_EQ(codecPluginManager::codecPlugins().size(), 2u);
    Orvia::ICodecPlugin* pcm = codecPluginManager::findCodecPlugin("test_pcm");
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->getCodecId(), AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(codecPluginManager::findCodecPlugin(AV_CODEC_ID_RAWVIDEO)->getCodecName(), "test_video");
    EXPECT_EQ(codecPluginManager::findCodecPlugin("vvc"), nullptr);

    const FFExternalDecoder* decoder = tornel::findExternalDecoder("orvia_test_pcm");
    ASSERT_NE(decoder, nullptr);
    // Compares addresses, not contents: an equal copy of the record would fail.
    EXPECT_EQ(&decoder->p, pcm->getAVCodecItem()) << "the plug-in hands out its registered record";
    EXPECT_EQ(tornel::findExternalDecoder(AV_CODEC_ID_RAWVIDEO), tornel::findExternalDecoder("orvia_test_video"));
    EXPECT_EQ(tornel::findExternalDecoder("vvc"), nullptr);
    EXPECT_EQ(tornel::externalDecoders().size(), 2u);
}

struct Events {
    std::vector<std::string> texts;
    // The lambda captures `this`, so the callback is valid only while this Events object lives and
    // stays at the same address.
    Orvia::DCACallback callback() {
        return [this](int code, const std::string& text) {
            EXPECT_EQ(code, 0);
            texts.push_back(text);
        };
    }
};

TEST_F(PluginTest, VideoFilterCloneIsDrivenThroughEverySlot) {
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("test_video");
    ASSERT_NE(prototype, nullptr);
    IZTFrame::videoInfo in{960, 540, IZTFrame::TEXTURE_FORMAT};
    IZTFrame::videoInfo out{1920, 1080, IZTFrame::TEXTURE_FORMAT};
    // clone returns a raw pointer that the caller owns, while the prototype remains with the
    // registry and is not deleted here.
    std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone(in, out, false));
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(filter.get(), prototype);

    Events events;
    filter->setDCA(events.callback());
    EXPECT_EQ(filter->getType(), 1);
    EXPECT_TRUE(filter->is_supported("test_video", 0, 0, 0));
    // is_supported is narrower than the registry lookup, which finds this filter under either
    // name.
    EXPECT_FALSE(filter->is_supported("testVideoFilter", 0, 0, 0));
    EXPECT_TRUE(filter->isFeatureSupported(static_cast<Orvia::IVideoFilter::Feature>(1)));
    EXPECT_FALSE(filter->isFeatureSupported(static_cast<Orvia::IVideoFilter::Feature>(8)));
    filter->setCurrentTarget("surface-1");
    EXPECT_EQ(filter->setOption(filterPrototype::VIDEO_FPS_OPTION, "30", ""), 1);
    EXPECT_EQ(filter->setOption(filterPrototype::PLAYER_SPEED_OPTION, "2.5", ""), 1);
    // Read straight after the two setOption calls with no wait, so the notice must have been
    // delivered by the time they return. The size check also guards the index below.
    ASSERT_EQ(events.texts.size(), 1u);
    EXPECT_EQ(events.texts[0], std::string("testVideoFilter:") + filterPrototype::FILTER_INVALID_OVER_FPS);
    EXPECT_EQ(filter->init(0), 1);

    // A clone starts invalid: frames pass through untouched.
    EXPECT_TRUE(filter->isInvalid());
    std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(960, 540, 5);
    EXPECT_EQ(filter->push(frame, 0), 0);
    // push takes the pointer by reference: on 0 it moves the frame out and leaves null, so each
    // push needs a new frame.
    EXPECT_EQ(frame, nullptr) << "push took the frame";
    std::unique_ptr<IZTFrame> result;
    ASSERT_EQ(filter->pull(result, 0), 0);
    EXPECT_EQ(result->getInfo().video.width, 960);
    EXPECT_EQ(result->getInfo().texture.names[0], 5u);

    filter->setInvalid(false);
    EXPECT_FALSE(filter->isInvalid());
    frame = std::make_unique<ZTTextureFrame>(960, 540, 5);
    ASSERT_EQ(filter->push(frame, 0), 0);
    ASSERT_EQ(filter->pull(result, 0), 0);
    EXPECT_EQ(result->getInfo().video.width, 1920);
    EXPECT_EQ(result->getInfo().video.height, 1080);
    // Texture 5 comes back as 1005 at the clone's output size, which tells a processed frame from
    // the pass-through above, where 5 and the width 960 were kept.
    EXPECT_EQ(result->getInfo().texture.names[0], 1005u);

    // Empty output: -11 and the caller's frame stays.
    IZTFrame* kept = result.get();
    EXPECT_EQ(filter->pull(result, 0), -11);
    EXPECT_EQ(result.get(), kept);

    // Full queues: the third frame is refused and stays with the caller.
    for (int i = 0; i < 3; ++i) {
        frame = std::make_unique<ZTTextureFrame>(16, 16, i);
        EXPECT_EQ(filter->push(frame, 0), 0) << i;
    }
    // The loop's three pushes were accepted with no pull between them, so this is the fourth. A
    // refused frame stays non-null, and the caller can offer it again.
    frame = std::make_unique<ZTTextureFrame>(16, 16, 9);
    EXPECT_EQ(filter->push(frame, 0), -11);
    EXPECT_NE(frame, nullptr);
    filter->flush();
    // A frame left on either the input or the output side could still be delivered here and make
    // pull return 0.
    EXPECT_EQ(filter->pull(result, 0), -11) << "flush dropped the queued frames";
}

TEST_F(PluginTest, AudioFilterProcessesRealFramesOnItsWorkerThread) {
    Orvia::IAudioFilter* prototype = filterPrototype::findAudioFilter("testAudioFilter");
    ASSERT_NE(prototype, nullptr);
    IZTFrame::audioInfo format{1024, 2, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16};
    std::unique_ptr<Orvia::IAudioFilter> filter(prototype->clone(format, format, true));
    ASSERT_NE(filter, nullptr);
    EXPECT_TRUE(filter->isInvalid()) << "the host default answers true";
    EXPECT_TRUE(filter->is_supported("test_audio", 0, 0, 0));
    EXPECT_FALSE(filter->is_supported("testAudioFilter", 0, 0, 0));
    Events events;
    filter->setDCA(events.callback());
    filter->setCurrentTarget("speaker");
    // setOption answers 0 for text it cannot parse and 1 for the valid gain that follows; that
    // gain of 0.5 is what the sample checks below rely on.
    EXPECT_EQ(filter->setOption(filterPrototype::FILTER_OPTION, "not json", ""), 0);
    EXPECT_EQ(filter->setOption(filterPrototype::FILTER_OPTION, R"({"gain": 0.5})", ""), 1);
    // Without this the filter would still report itself invalid, as checked above, and the halved
    // samples expected below depend on it processing.
    filter->setInvalid(false);
    EXPECT_EQ(filter->init(0), 1);

    const int kFrames = 20;
    int pushed = 0;
    int pulled = 0;
    // No deadline: a busy machine only makes the worker slower, and a worker
    // that never delivers is ended by the test's time-out.
    while (pulled < kFrames) {
        // Each pass tries one push and one pull, so a full queue cannot block the loop. A refused
        // push leaves `pushed` unchanged, and the next pass builds the same frame again.
        if (pushed < kFrames) {
            std::unique_ptr<AVZTFrame> f = AVZTFrame::allocAudio(AV_SAMPLE_FMT_S16, 2, 48000, 1024);
            ASSERT_NE(f, nullptr);
            auto* s = reinterpret_cast<int16_t*>(f->getAVFrame()->data[0]);
            // Every frame carries its own value, and the step of 2 keeps the half whole: frame 3
            // holds 1006 and must come out as 503. A lost, repeated or reordered frame therefore
            // breaks the check.
            for (int i = 0; i < 2048; ++i) s[i] = static_cast<int16_t>(1000 + 2 * pushed);
            // push needs an lvalue of the base pointer type, so ownership moves from the AVZTFrame
            // pointer into a new one.
            std::unique_ptr<IZTFrame> frame(f.release());
            if (filter->push(frame, 0) == 0) ++pushed;
        }
        std::unique_ptr<IZTFrame> out;
        if (filter->pull(out, 0) == 0) {
            auto* s = reinterpret_cast<int16_t*>(out->getAVFrame()->data[0]);
            EXPECT_EQ(s[0], 500 + pulled) << "frame " << pulled << " in order and halved";
            // Index 2047 is the last of 1024 x 2 interleaved samples, so the gain must have
            // reached the end of the frame.
            EXPECT_EQ(s[2047], 500 + pulled);
            ++pulled;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(pulled, kFrames);
    filter->flush();
    // `events` is declared after the filter and would be destroyed before it at scope end;
    // resetting here ends the filter while its callback target still exists.
    filter.reset();  // stops the worker
}

}  // namespace
