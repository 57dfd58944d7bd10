// The engine-facing side of the filter: texture frames through libsrlite.
#include <orvia_host/zt_utils.h>

#include "normal_sr_log.h"
#include "normal_sr_video_filter.h"
#include "srlite/super_resolution_interface.h"

namespace Orvia {

// Runs on the worker when active and inside push otherwise. Frames leave in the order they came,
// and those not processed go out unchanged.
int srVideoFilter::FilterLoop() {
    while (!input_queue.empty()) {
        // The check precedes the pop, so with a full output the frame stays queued.
        if (output_queue.size() >= 3) break;
        IZTFrame* frame = input_queue.pop();
        if (sr_plugin == nullptr) {
            output_queue.push(frame);
            return 0;
        }
        if (invalid || over_fps) {
            sr_plugin->SetFrameStatus();
            output_queue.push(frame);
            return 0;
        }
        IZTFrame::frameInfo& info = frame->getInfo();
        TextureInput request{};
        request.in_w = info.video.width;
        request.in_h = info.video.height;
        request.in_tex = info.texture.names[0];
        NSR_LOGD("normal_sr input size: in_w=%d, in_h=%d\n", request.in_w, request.in_h);
        const int64_t t0 = zt_getsteady_ms();
        const int code = sr_plugin->ProcessDataTex(&request);
        // Codes 0 and 3 both deliver an output texture. The same frame object goes on, with its
        // texture name and size replaced.
        if (code == 0 || code == 3) {
            NSR_LOGD("normal_sr ReadTexture time interval %f\n", request.read_texture_ms);
            NSR_LOGD("normal_sr function time interval %f\n", request.function_ms);
            NSR_LOGD("normal_sr WriteTexture time interval %f\n", request.write_texture_ms);
            const int64_t t1 = zt_getsteady_ms();
            NSR_LOGD("normal_sr time interval %ld and ret %d, output size: out_w=%d, out_h=%d\n",
                     static_cast<long>(t1 - t0), code, request.out_w, request.out_h);
            info.texture.names[0] = request.out_tex;
            info.video.width = request.out_w;
            info.video.height = request.out_h;
            output_queue.push(frame);
            continue;
        }
        // Nothing in the frame has been changed on this path, so it still describes the original
        // texture and can be shown as it is.
        if (code != 1 && code != 2) sr_plugin->SetFrameStatus();
        output_queue.push(frame);
        NSR_LOGD("SR Process failed! Rendering the original frame! ret = %d\n", code);
        return 0;
    }
    // Only the worker waits, so it does not spin on an empty input or a full output; inline, the
    // sleep would hold up the caller of push.
    if (active) zt_msleep(10);
    return 1;
}

}  // namespace Orvia
