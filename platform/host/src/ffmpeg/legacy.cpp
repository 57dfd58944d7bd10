// Entry points of the older FFmpeg interface that plug-ins still call.
#include <orvia_host/tornelffmpeg.h>

extern "C" void avfilter_register_all(void) {
    // libavfilter registers its filters statically; nothing to do.
}
