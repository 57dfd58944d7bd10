// The host drives plug-ins by virtual slot, so the slot order is part of the
// binary interface; and the default bodies are what every plug-in inherits.
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/ICodecPlugin.h>
#include <orvia_host/IVideoFilter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Itanium C++ ABI (x86_64, aarch64): a pointer to a virtual member function
// holds 1 + the byte offset of its slot in the vtable.
template <typename MemberFunction>
size_t slotOf(MemberFunction f) {
    // The ABI stores such a pointer as two words, the function word and an adjustment of this. Any
    // other size means the decoding below does not apply.
    static_assert(sizeof(f) == 2 * sizeof(void*), "Itanium member function pointer");
    uintptr_t raw = 0;
    // Copies only the first word; the adjustment is not needed to find the slot.
    std::memcpy(&raw, &f, sizeof(raw));
    EXPECT_EQ(raw % sizeof(void*), 1u) << "not a virtual function";
    // With 8-byte pointers a raw value of 17 gives (17 - 1) / 8 = slot 2.
    return (raw - 1) / sizeof(void*);
}

TEST(HostInterfaces, VideoFilterSlotOrder) {
    using F = Orvia::IVideoFilter;
    // A virtual destructor takes two vtable entries in this ABI, so one declared first puts the
    // next virtual function in slot 2. Inserting or moving a virtual function shifts those after
    // it and breaks plug-ins that are already built.
    EXPECT_EQ(slotOf(&F::setOption), 2u);
    EXPECT_EQ(slotOf(&F::init), 3u);
    EXPECT_EQ(slotOf(&F::push), 4u);
    EXPECT_EQ(slotOf(&F::pull), 5u);
    EXPECT_EQ(slotOf(&F::flush), 6u);
    EXPECT_EQ(slotOf(&F::getName), 7u);
    EXPECT_EQ(slotOf(&F::is_supported), 8u);
    EXPECT_EQ(slotOf(&F::clone), 9u);
    EXPECT_EQ(slotOf(&F::isFeatureSupported), 10u);
    EXPECT_EQ(slotOf(&F::setInvalid), 11u);
    EXPECT_EQ(slotOf(&F::isInvalid), 12u);
    EXPECT_EQ(slotOf(&F::setDCA), 13u);
    EXPECT_EQ(slotOf(&F::setCurrentTarget), 14u);
    EXPECT_EQ(slotOf(&F::getType), 15u);
}

TEST(HostInterfaces, AudioFilterSlotOrder) {
    using F = Orvia::IAudioFilter;
    EXPECT_EQ(slotOf(&F::setOption), 2u);
    EXPECT_EQ(slotOf(&F::init), 3u);
    EXPECT_EQ(slotOf(&F::push), 4u);
    EXPECT_EQ(slotOf(&F::pull), 5u);
    EXPECT_EQ(slotOf(&F::flush), 6u);
    EXPECT_EQ(slotOf(&F::getName), 7u);
    EXPECT_EQ(slotOf(&F::is_supported), 8u);
    EXPECT_EQ(slotOf(&F::clone), 9u);
    // The audio interface has no isFeatureSupported check after clone, so from here on its slots
    // are one lower than the video ones: setInvalid is 10 here and 11 there. The two tables cannot
    // be shared.
    EXPECT_EQ(slotOf(&F::setInvalid), 10u);
    EXPECT_EQ(slotOf(&F::isInvalid), 11u);
    EXPECT_EQ(slotOf(&F::setDCA), 12u);
    EXPECT_EQ(slotOf(&F::setCurrentTarget), 13u);
}

TEST(HostInterfaces, CodecPluginSlotOrder) {
    EXPECT_EQ(slotOf(&Orvia::ICodecPlugin::getAVCodecItem), 2u);
}

// Filters that implement only what has no default.
struct MinimalVideo : Orvia::IVideoFilter {
    using IVideoFilter::IVideoFilter;
    // The override keyword ties these signatures to the interface: if a parameter type changes
    // there, this struct no longer compiles.
    int setOption(const std::string&, const std::string&, const std::string&) override { return 1; }
    int init(int) override { return 1; }
    int push(std::unique_ptr<IZTFrame>&, uint64_t) override { return 0; }
    int pull(std::unique_ptr<IZTFrame>&, uint64_t) override { return -11; }
    void flush() override {}
    // This and the accessors below read fields inherited from the interface, so a test can see
    // what its constructor and default setters stored.
    const std::string& target() const { return current_target; }
    bool hasCallback() const { return static_cast<bool>(dca); }
    // Needs a callback set through setDCA first.
    void report(const std::string& text) { dca(0, text); }
    float playbackSpeed() const { return speed; }
    double frameRate() const { return fps; }
    bool isActive() const { return active; }
    IZTFrame::videoInfo input() const { return in_format; }
};

struct MinimalAudio : Orvia::IAudioFilter {
    using IAudioFilter::IAudioFilter;
    int setOption(const std::string&, const std::string&, const std::string&) override { return 1; }
    // The time and size parameters are unsigned long here, where the video interface takes int and
    // uint64_t.
    int init(unsigned long) override { return 1; }
    int push(std::unique_ptr<IZTFrame>&, unsigned long) override { return 0; }
    int pull(std::unique_ptr<IZTFrame>&, unsigned long) override { return -11; }
    void flush() override {}
    bool hasCallback() const { return static_cast<bool>(dca); }
    bool flag() const { return constructed; }
    IZTFrame::audioInfo input() const { return in; }
    bool isActive() const { return active; }
};

TEST(HostInterfaces, VideoFilterDefaults) {
    IZTFrame::videoInfo in{1280, 720, IZTFrame::TEXTURE_FORMAT};
    MinimalVideo f(in, IZTFrame::videoInfo{}, true);
    // Calls go through the interface as a host's would. MinimalVideo overrides none of the
    // functions called on base, so the inherited bodies answer.
    Orvia::IVideoFilter& base = f;
    EXPECT_EQ(base.getName(), "");
    EXPECT_FALSE(base.is_supported("anything", 0, 0, 0));
    EXPECT_EQ(base.clone(in, in, false), nullptr);
    EXPECT_FALSE(base.isFeatureSupported(static_cast<Orvia::IVideoFilter::Feature>(1)));
    EXPECT_EQ(base.getType(), 1);
    EXPECT_TRUE(f.isActive());
    EXPECT_EQ(f.input().width, 1280);
    // Nothing has set speed or rate yet, so 1.0 and 25 are the values a filter starts with.
    EXPECT_FLOAT_EQ(f.playbackSpeed(), 1.0f);
    EXPECT_DOUBLE_EQ(f.frameRate(), 25.0);

    EXPECT_TRUE(base.isInvalid()) << "a new filter starts invalid";
    base.setInvalid(false);
    EXPECT_FALSE(base.isInvalid());

    base.setCurrentTarget("surface");
    EXPECT_EQ(f.target(), "surface");

    EXPECT_FALSE(f.hasCallback());
    std::string got;
    Orvia::DCACallback cb = [&](int, const std::string& text) { got = text; };
    base.setDCA(cb);
    cb = nullptr;  // the filter keeps its own copy
    // Had the filter kept a reference to cb, the callback would be empty by now and the text would
    // not arrive.
    f.report("srVideoFilter:event");
    EXPECT_EQ(got, "srVideoFilter:event");
}

TEST(HostInterfaces, AudioFilterDefaults) {
    IZTFrame::audioInfo in{1024, 2, 48000, 3, 1};
    MinimalAudio f(in, in, false);
    Orvia::IAudioFilter& base = f;
    EXPECT_TRUE(f.flag());
    EXPECT_EQ(f.input().sample_rate, 48000);
    // The constructor's last argument comes back as the active flag: false here, true in the video
    // test.
    EXPECT_FALSE(f.isActive());
    EXPECT_EQ(base.getName(), "");
    EXPECT_FALSE(base.is_supported("zel", 0, 0, 0));
    EXPECT_EQ(base.clone(in, in, true), nullptr);
    base.setInvalid(false);
    // Unlike the video default, setInvalid(false) does not show in isInvalid. An audio filter that
    // wants to report itself valid has to override isInvalid.
    EXPECT_TRUE(base.isInvalid()) << "the audio default answers true whatever was set";
    base.setCurrentTarget("ignored");
    base.setDCA([](int, const std::string&) {});
    EXPECT_TRUE(f.hasCallback());
}

}  // namespace
