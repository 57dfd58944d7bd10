/*
 * Holds the two back-end creators and runs them in order of preference. The defaults are set
 * during static initialisation, with the HiAI one empty unless SRQIV_WITH_HIAI is defined, and
 * set_backend_creators replaces both under the mutex.
 */
#include "srqiv/backend_factory.h"

#include <mutex>

#include "srqiv/srqivext_backend.h"
#ifdef SRQIV_WITH_HIAI
#include "srqiv/hiai_backend.h"
#endif

namespace srqiv {
namespace {

std::mutex g_creators_mutex;
#ifdef SRQIV_WITH_HIAI
BackendCreator g_hiai = [](const BackendRequest& request) {
    return create_hiai_backend(request.model_path, request.selector);
};
#else
BackendCreator g_hiai;
#endif
BackendCreator g_accelerator = [](const BackendRequest& request) {
    return create_srqivext_backend(request.model_path, request.update_interval_s, request.selector);
};

}  // namespace

void set_backend_creators(BackendCreator hiai, BackendCreator accelerator) {
    std::lock_guard<std::mutex> lock(g_creators_mutex);
    g_hiai = std::move(hiai);
    g_accelerator = std::move(accelerator);
}

std::shared_ptr<SRBackend> create_backend(const BackendRequest& request) {
    BackendCreator hiai, accelerator;
    {
        // The creators are copied under the lock and called outside it, so a slow model load does
        // not block other threads.
        std::lock_guard<std::mutex> lock(g_creators_mutex);
        hiai = g_hiai;
        accelerator = g_accelerator;
    }
    std::shared_ptr<SRBackend> backend;
    if (hiai) backend = hiai(request);
    // Reached also when the HiAI creator ran and gave null.
    if (!backend && accelerator) backend = accelerator(request);
    return backend;
}

}  // namespace srqiv
