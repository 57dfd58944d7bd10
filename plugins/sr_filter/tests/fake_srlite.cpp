// A stand-in for libsrlite's processor for the "normal_sr" build's thread
// tests: no GL, every frame doubled at once (texture + 1000), and its own
// state touched only under its lock, so that what the thread sanitizer
// reports is the filter's. Init takes a moment, as the real one does
// (it loads a network), so that a worker started before it can meet it.
#include <chrono>
#include <mutex>
#include <thread>

#include "srlite/super_resolution_interface.h"

namespace {

class FakeProcessor : public SuperResolutionInterface {
public:
    int GetSupportFormat() override { return 0; }
    int SelectNetType(NetType type) override {
        std::lock_guard<std::mutex> lock(mutex_);
        net_ = type;
        return 0;
    }
    int Init(std::string path) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = std::move(path);
        initialised_ = true;
        return 0;
    }
    int Clear() override {
        std::lock_guard<std::mutex> lock(mutex_);
        initialised_ = false;
        return 0;
    }
    int ProcessDataTex(TextureInput* request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialised_) return 7;
        request->out_tex = request->in_tex + 1000;
        request->out_w = 2 * request->in_w;
        request->out_h = 2 * request->in_h;
        return 0;
    }
    int SetFrameStatus() override { return 0; }
    int GetDeviceType() override { return 0; }

private:
    std::mutex mutex_;
    NetType net_ = kNetDegrade;
    std::string path_;
    bool initialised_ = false;
};

}  // namespace

SuperResolutionInterface* SuperResolutionInterface::Create() { return new FakeProcessor(); }
