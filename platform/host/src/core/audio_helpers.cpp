// Channel-layout and sample-format helpers over libavutil.
#include <orvia_host/zt_utils.h>

#include <climits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

// Gives 0 when no bit mask can stand for the channel count: for counts below 1, and for counts
// whose default layout is not in native order, where u.mask holds nothing usable. Two channels
// give 3, front left plus front right.
extern "C" int zt_get_default_channel_layout(int channels) {
    if (channels <= 0) return 0;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    int mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int>(layout.u.mask) : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

extern "C" const char* zt_get_sample_fmt_name(int format) {
    const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
    return name != nullptr ? name : "";
}

extern "C" int getPCMDataLen(int channels, int format, int samples) {
    int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(format));
    if (bytes <= 0 || channels < 0 || samples < 0) return 0;
    // The product is widened before it is compared with INT_MAX. Stereo 16-bit with 1024 samples
    // gives 2 * 1024 * 2 = 4096.
    long long length = static_cast<long long>(channels) * samples * bytes;
    return length > INT_MAX ? 0 : static_cast<int>(length);
}
