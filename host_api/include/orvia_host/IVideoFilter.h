// The host's video-filter interface. The default bodies are inline so that
// they compile into every video-filter plug-in. Keep the virtual operations in
// this order: the host drives plug-ins by slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <orvia_host/IFilter.h>
#include <orvia_host/IZTFrame.h>

namespace Orvia {

class IVideoFilter : public IFilter {
public:
    // The host numbers its features; only the numeric value is meaningful.
    enum Feature : int {};

    IVideoFilter() = default;
    IVideoFilter(IZTFrame::videoInfo in, IZTFrame::videoInfo out, bool isActive)
        : in_format(in), out_format(out), active(isActive) {}

    ~IVideoFilter() override = default;                                          // slots 0, 1

    virtual int setOption(const std::string& key, const std::string& value,
                          const std::string& extra) = 0;                         // 2
    virtual int init(int arg) = 0;                                               // 3
    virtual int push(std::unique_ptr<IZTFrame>& frame, uint64_t arg) = 0;        // 4
    virtual int pull(std::unique_ptr<IZTFrame>& frame, uint64_t arg) = 0;        // 5
    virtual void flush() = 0;                                                    // 6
    virtual std::string getName() { return std::string(); }                      // 7
    virtual bool is_supported(const std::string& name, int, int, int) { return false; }  // 8
    virtual IVideoFilter* clone(IZTFrame::videoInfo in, IZTFrame::videoInfo out,
                                bool isActive) { return nullptr; }               // 9
    virtual bool isFeatureSupported(Feature feature) { return false; }           // 10
    virtual void setInvalid(bool value) { invalid = value; }                     // 11
    virtual bool isInvalid() { return invalid; }                                 // 12
    virtual void setDCA(const DCACallback& callback) { dca = callback; }         // 13
    virtual void setCurrentTarget(const std::string& target) { current_target = target; }  // 14
    virtual int getType() { return 1; }                                          // 15

protected:
    // A filter with a worker thread reads `invalid`, `speed` and `fps` there
    // while the host sets them: they are atomic (each the size and alignment
    // of the plain value, so the members keep their places). `dca` is not:
    // the default setDCA assigns it in place, so a filter whose worker sends
    // events overrides setDCA and hands the worker a copy taken under a lock.
    IZTFrame::videoInfo in_format;
    IZTFrame::videoInfo out_format;
    std::atomic<bool> invalid{true};
    bool active = false;
    std::atomic<float> speed{1.0f};
    std::atomic<double> fps{25.0};
    std::string current_target;
    DCACallback dca;

    static_assert(std::atomic<bool>::is_always_lock_free && sizeof(std::atomic<bool>) == sizeof(bool) &&
                      alignof(std::atomic<bool>) == alignof(bool),
                  "the flag keeps the layout of a bool");
    static_assert(std::atomic<float>::is_always_lock_free && sizeof(std::atomic<float>) == sizeof(float) &&
                      alignof(std::atomic<float>) == alignof(float),
                  "the speed keeps the layout of a float");
    static_assert(std::atomic<double>::is_always_lock_free && sizeof(std::atomic<double>) == sizeof(double) &&
                      alignof(std::atomic<double>) == alignof(double),
                  "the frame rate keeps the layout of a double");
};

}  // namespace Orvia
