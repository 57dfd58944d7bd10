// The host's audio-filter interface. The default bodies are inline so that
// they compile into every audio-filter plug-in. Keep the virtual operations in
// this order: the host drives plug-ins by slot.
#pragma once

#include <memory>
#include <string>

#include <orvia_host/IFilter.h>
#include <orvia_host/IZTFrame.h>

namespace Orvia {

class IAudioFilter : public IFilter {
public:
    IAudioFilter() = default;
    IAudioFilter(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat, bool isActive)
        : in(inFormat), out(outFormat), active(isActive) {}

    ~IAudioFilter() override = default;                                          // slots 0, 1

    virtual int setOption(const std::string& key, const std::string& value,
                          const std::string& extra) = 0;                         // 2
    virtual int init(unsigned long arg) = 0;                                     // 3
    virtual int push(std::unique_ptr<IZTFrame>& frame, unsigned long arg) = 0;   // 4
    virtual int pull(std::unique_ptr<IZTFrame>& frame, unsigned long arg) = 0;   // 5
    virtual void flush() = 0;                                                    // 6
    virtual std::string getName() { return std::string(); }                      // 7
    virtual bool is_supported(const std::string& name, int, int, int) { return false; }  // 8
    virtual IAudioFilter* clone(IZTFrame::audioInfo inFormat, IZTFrame::audioInfo outFormat,
                                bool isActive) { return nullptr; }               // 9
    virtual void setInvalid(bool) {}                                             // 10
    // The host's default answers true whatever the filter's own state is.
    virtual bool isInvalid() { return true; }                                    // 11
    virtual void setDCA(const DCACallback& callback) { dca = callback; }         // 12
    virtual void setCurrentTarget(const std::string&) {}                         // 13

protected:
    bool constructed = true;
    IZTFrame::audioInfo in;
    IZTFrame::audioInfo out;
    bool active = false;
    DCACallback dca;
};

}  // namespace Orvia
