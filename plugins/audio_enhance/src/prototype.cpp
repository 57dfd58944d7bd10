// The prototype the host clones working filters from, registered while the
// plug-in is being loaded and destroyed at exit.
#include "audio_enhance_filter.h"

namespace Orvia {
audioEnhanceFilter se(0);
}  // namespace Orvia
