// The plug-in as the player loads it: dlopen registers the prototype, and a
// clone runs over the real libSRQIV. This machine has no half-precision
// processor as far as the engine is told (ORVIA_CPU_FP16=0), so the engine
// reports an unsupported device and frames pass through untouched.
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

namespace {

void* load_plugin() {
    static void* handle = dlopen(SR_FILTER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

TEST(SrFilterPlugin, LoadingRegistersTheSrPrototypeOnce) {
    ASSERT_NE(load_plugin(), nullptr) << dlerror();
    ASSERT_NE(dlopen(SR_FILTER_PLUGIN, RTLD_NOW | RTLD_LOCAL), nullptr);
    const std::vector<Orvia::IVideoFilter*> prototypes = filterPrototype::videoPrototypes();
    ASSERT_EQ(prototypes.size(), 1u);
    EXPECT_EQ(prototypes[0]->getName(), "srVideoFilter");
    EXPECT_EQ(filterPrototype::findVideoFilter("sr"), prototypes[0]);
    // The class stays inside the plug-in.
    EXPECT_EQ(dlsym(load_plugin(), "_ZN5Orvia13srVideoFilter4pushERSt10unique_ptrI8IZTFrameSt14default_deleteIS2_EEm"),
              nullptr);
}

TEST(SrFilterPlugin, CloneOverTheEnginePassesFramesThrough) {
    ASSERT_NE(load_plugin(), nullptr) << dlerror();
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("sr");
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Orvia::IVideoFilter> filter(
        prototype->clone({960, 540, IZTFrame::TEXTURE_FORMAT}, {1920, 1080, IZTFrame::TEXTURE_FORMAT}, false));
    std::vector<std::string> events;
    filter->setDCA([&](int, const std::string& text) { events.push_back(text); });
    EXPECT_EQ(filter->init(0), 0);
    EXPECT_EQ(events, std::vector<std::string>{"srVideoFilter:is not support this device"});
    filter->setInvalid(false);

    std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(960, 540, 12);
    ASSERT_EQ(filter->push(frame, 0), 0);
    std::unique_ptr<IZTFrame> out;
    ASSERT_EQ(filter->pull(out, 0), 0);
    EXPECT_EQ(out->getInfo().video.width, 960);
    EXPECT_EQ(out->getInfo().video.height, 540);
    EXPECT_EQ(out->getInfo().texture.names[0], 12u);
}

}  // namespace
