// Compilations for one device: the device's support decides at finish.
#include "objects.h"

using nnsub::counters;

namespace {

// Both public create functions end here after their null checks, so the pointers are used
// untested. The output is cleared first, which leaves a caller with null instead of a stale handle
// when the model is not finished.
int create(ANeuralNetworksModel* model, const ANeuralNetworksDevice* device,
           ANeuralNetworksCompilation** compilation) {
    *compilation = nullptr;
    if (!model->finished) return ANEURALNETWORKS_BAD_STATE;
    auto* c = new ANeuralNetworksCompilation;
    c->desc = model->desc;
    c->device = &device->info;
    *compilation = c;
    // Live count, balanced by the decrement in ANeuralNetworksCompilation_free.
    ++counters().compilations;
    return ANEURALNETWORKS_NO_ERROR;
}

}  // namespace

extern "C" int ANeuralNetworksCompilation_create(ANeuralNetworksModel* model,
                                                 ANeuralNetworksCompilation** compilation) {
    if (!model || !compilation) return ANEURALNETWORKS_UNEXPECTED_NULL;
    const auto& devices = nnsub::device_list();
    // The first device of the list is the default; an empty list makes this call fail and leaves
    // the caller's pointer untouched.
    if (devices.empty()) return ANEURALNETWORKS_UNAVAILABLE_DEVICE;
    return create(model, devices[0], compilation);
}

extern "C" int ANeuralNetworksCompilation_createForDevices(
    ANeuralNetworksModel* model, const ANeuralNetworksDevice* const* devices,
    uint32_t numDevices, ANeuralNetworksCompilation** compilation) {
    if (!model || !devices || !compilation) return ANEURALNETWORKS_UNEXPECTED_NULL;
    // Exactly one device is accepted. The count is tested first, so devices[0] is not read when
    // numDevices is 0.
    if (numDevices != 1 || !nnsub::is_device(devices[0])) {
        *compilation = nullptr;
        return ANEURALNETWORKS_BAD_DATA;
    }
    return create(model, devices[0], compilation);
}

extern "C" void ANeuralNetworksCompilation_free(ANeuralNetworksCompilation* compilation) {
    if (!compilation) return;
    delete compilation;
    --counters().compilations;
}

extern "C" int ANeuralNetworksCompilation_setPreference(ANeuralNetworksCompilation* compilation,
                                                        int32_t preference) {
    if (!compilation) return ANEURALNETWORKS_UNEXPECTED_NULL;
    // The preference is fixed once finish has succeeded; after a failed finish it can still be
    // changed.
    if (compilation->finished) return ANEURALNETWORKS_BAD_STATE;
    if (preference < 0 || preference > 2) return ANEURALNETWORKS_BAD_DATA;
    compilation->preference = preference;
    // Kept globally as well, so nnsub_stats can report it after the compilation is freed.
    counters().preference = preference;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksCompilation_finish(ANeuralNetworksCompilation* compilation) {
    if (!compilation) return ANEURALNETWORKS_UNEXPECTED_NULL;
    // Counted before the checks below, so attempts minus successes gives the number of failed
    // finishes, repeated calls on a finished compilation included.
    ++counters().attempted;
    if (compilation->finished) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("compilation_finish")) return ANEURALNETWORKS_OP_FAILED;
    const nnsub::ModelDesc& d = *compilation->desc;
    // Recorded before the support check, so a model the device refuses can still be inspected; an
    // injected failure returns earlier and leaves the previous record in place.
    nnsub::record_compiled_model(d);
    for (const nnsub::Operation& op : d.operations) {
        if (!nnsub::device_supports(*compilation->device, d, op)) return ANEURALNETWORKS_BAD_DATA;
    }
    // Constants held by reference live in the caller's memory. Their checksums are stored with the
    // operand number, giving a baseline from which a later rewrite can be noticed.
    for (uint32_t i = 0; i < d.operands.size(); ++i) {
        const nnsub::Operand& o = d.operands[i];
        if (o.lifetime == nnsub::Lifetime::ConstantRef) {
            compilation->ref_checksums.emplace_back(i, nnsub::checksum(o.ref, o.ref_length));
        }
    }
    compilation->finished = true;
    ++counters().finished;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksBurst_create(ANeuralNetworksCompilation* compilation,
                                           ANeuralNetworksBurst** burst) {
    if (!compilation || !burst) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *burst = nullptr;
    // A burst keeps a pointer to its compilation, so the compilation has to be finished first and
    // must outlive the burst.
    if (!compilation->finished) return ANEURALNETWORKS_BAD_STATE;
    if (nnsub::inject_failure("burst_create")) return ANEURALNETWORKS_OP_FAILED;
    *burst = new ANeuralNetworksBurst{compilation};
    ++counters().bursts;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" void ANeuralNetworksBurst_free(ANeuralNetworksBurst* burst) {
    if (!burst) return;
    delete burst;
    --counters().bursts;
}
