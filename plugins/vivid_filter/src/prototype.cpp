// The prototype the host clones working filters from, registered while the
// plug-in is being loaded and destroyed at exit.
#include "vivid_audio_filter.h"

namespace Orvia {
vividAudioFilter se(0);
}  // namespace Orvia
