// The host's video-filter interface. The default bodies are inline so that
// they compile into every video-filter plug-in. Keep the virtual operations in
// this order: the host drives plug-ins by slot.
#pragma once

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
    IZTFrame::videoInfo in_format;
    IZTFrame::videoInfo out_format;
    bool invalid = true;
    bool active = false;
    float speed = 1.0f;
    double fps = 25.0;
    std::string current_target;
    DCACallback dca;
};

}  // namespace Orvia
