// How init_instance gets its back end: the HiAI back end first, then the
// NNAPI-accelerator back end. Each back end supplies its creator, which
// decides itself whether the device suits it (device detection) and loads
// the model container; a creator gives null when it cannot build a back end.
#pragma once

#include <functional>
#include <memory>

#include "srqiv/sr_backend.h"

namespace srqiv {

struct BackendRequest {
    const char* model_path;
    int update_interval_s;
    int selector;
};

using BackendCreator = std::function<std::shared_ptr<SRBackend>(const BackendRequest&)>;

// Installs the creators (either may be empty). Called before instances are
// created, normally from the back ends' own start-up.
void set_backend_creators(BackendCreator hiai, BackendCreator accelerator);

// Tries the creators in order; null when neither gives a back end.
std::shared_ptr<SRBackend> create_backend(const BackendRequest& request);

}  // namespace srqiv
