// The plug-in as the player loads it: dlopen registers the "normal_sr"
// prototype, and a clone passes frames through before init.
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>

namespace {

TEST(NormalSrFilterPlugin, LoadingRegistersNormalSr) {
    void* handle = dlopen(NORMAL_SR_FILTER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("normal_sr");
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->getName(), "srVideoFilter");

    std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone(
        {64, 32, IZTFrame::TEXTURE_FORMAT}, {128, 64, IZTFrame::TEXTURE_FORMAT}, false));
    ASSERT_TRUE(filter);
    filter->setInvalid(false);
    std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(64, 32, 9);
    ASSERT_EQ(filter->push(frame, 0), 0);
    std::unique_ptr<IZTFrame> out;
    ASSERT_EQ(filter->pull(out, 0), 0);
    EXPECT_EQ(out->getInfo().texture.names[0], 9u);
}

}  // namespace
