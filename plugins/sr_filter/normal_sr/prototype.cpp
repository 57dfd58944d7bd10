// The prototype the host clones working filters from, registered while the
// plug-in is being loaded and destroyed at exit.
#include "normal_sr_video_filter.h"

namespace {

Orvia::srVideoFilter se(0);

}  // namespace
