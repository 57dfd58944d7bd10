// The engine side of the filter over libsrlite ("normal_sr"): one libsrlite
// processor per working filter, made on the first init from the model
// configuration the JSON option names, and texture frames through it. There
// is no resolution guard and no processing-time window in this build.
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/ztThread.h>
#include <orvia_host/zt_utils.h>

#include "filter_log.h"
#include "sr_video_filter.h"
#include "srlite/super_resolution_interface.h"

namespace Orvia {

const char* srVideoFilter::filterName() { return "normal_sr"; }

void srVideoFilter::logConstruct() { SRF_LOGI("normal_sr interpreter addddd............."); }

void srVideoFilter::logDestruct() { SRF_LOGI("normal_sr filter destruct"); }

int srVideoFilter::setEngineOption(const std::string& key, const std::string& value) {
    if (key != filterPrototype::FILTER_CONFIG_KEY_OPTIONS) return 1;
    OrviaJSONItem item(value);
    if (!item.isValid()) {
        SRF_LOGW("options not json item");
        return 0;
    }
    if (item.hasItem("path")) config_path = item.getString("path", "");
    return 1;
}

int srVideoFilter::initEngine() {
    SRF_LOGD("normal_sr interpreter init");
    // A processor whose Init failed is kept: a later init does not retry.
    if (sr_plugin.load() != nullptr) return 1;
    // The worker may already run: it gets the processor once Init (and, when
    // that succeeded, the choice of network) is done with it.
    SuperResolutionInterface* plugin = SuperResolutionInterface::Create();
    const int code = plugin->Init(config_path);
    if (code != 0) {
        sr_plugin.store(plugin);
        SRF_LOGE("normal_sr interpreter init failed! flag = %d", code);
        return 0;
    }
    SRF_LOGI("normal_sr interpreter init success");
    plugin->SelectNetType(kNetMain);
    sr_plugin.store(plugin);
    return 1;
}

void srVideoFilter::releaseEngine() {
    SuperResolutionInterface* plugin = sr_plugin.exchange(nullptr);
    if (plugin == nullptr) return;
    plugin->Clear();
    delete plugin;
}

// The worker is stopped (not paused) and started again afterwards.
void srVideoFilter::holdWorker() { worker->stop(); }

bool srVideoFilter::isFeatureSupported(Feature feature) { return feature != 8; }

void srVideoFilter::setInvalid(bool value) {
    if (invalid.load() != value) invalid.store(value);
}

bool srVideoFilter::isInvalid() { return invalid.load(); }

int srVideoFilter::FilterLoop() {
    SuperResolutionInterface* const plugin = sr_plugin.load();
    while (!input_queue.empty()) {
        if (output_queue.producerCount() >= kFullOutput) break;
        IZTFrame* frame = input_queue.pop();
        if (plugin == nullptr) {
            output_queue.push(frame);
            return 0;
        }
        if (invalid.load() || over_fps.load()) {
            plugin->SetFrameStatus();
            output_queue.push(frame);
            return 0;
        }
        IZTFrame::frameInfo& info = frame->getInfo();
        TextureInput request{};
        request.in_w = info.video.width;
        request.in_h = info.video.height;
        request.in_tex = info.texture.names[0];
        SRF_LOGD("normal_sr input size: in_w=%d, in_h=%d\n", request.in_w, request.in_h);
        const int64_t t0 = zt_getsteady_ms();
        const int code = plugin->ProcessDataTex(&request);
        if (code == 0 || code == 3) {
            SRF_LOGD("normal_sr ReadTexture time interval %f\n", request.read_texture_ms);
            SRF_LOGD("normal_sr function time interval %f\n", request.function_ms);
            SRF_LOGD("normal_sr WriteTexture time interval %f\n", request.write_texture_ms);
            const int64_t t1 = zt_getsteady_ms();
            SRF_LOGD("normal_sr time interval %ld and ret %d, output size: out_w=%d, out_h=%d\n",
                     static_cast<long>(t1 - t0), code, request.out_w, request.out_h);
            info.texture.names[0] = request.out_tex;
            info.video.width = request.out_w;
            info.video.height = request.out_h;
            output_queue.push(frame);
            continue;
        }
        if (code != 1 && code != 2) plugin->SetFrameStatus();
        output_queue.push(frame);
        SRF_LOGD("SR Process failed! Rendering the original frame! ret = %d\n", code);
        return 0;
    }
    if (active) zt_msleep(10);
    return 1;
}

}  // namespace Orvia
