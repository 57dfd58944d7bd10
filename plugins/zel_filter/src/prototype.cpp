// The prototype the host clones working filters from, registered while the
// plug-in is being loaded and destroyed at exit.
#include "zel_audio_filter.h"

namespace Orvia {
zelAudioFilter se(0);
}  // namespace Orvia
