/*
 * Resolves the chain from a PPS id to its SPS and VPS and records the result as active ids. A
 * missing PPS or SPS fails the call and sets activeSpsId to -1, while a missing VPS is only
 * logged. APS activation is separate: it appends to its own list, which activating a PPS does not
 * clear.
 */
#include "ps_store.h"

namespace vvc {

bool VvcPsStore::activatePpsAndSps(int32_t ppsId, bool /*isIrap*/) {
  const VvcPps* pps = ppsMap.lookup(ppsId);
  if (pps == nullptr) {
    vvcd_log_print(kLogWarning, "[%s] Warning: tried to activate a non-existing PPS.", kLogTag);
    activeSpsId = -1;
    return false;
  }
  const int32_t spsId = pps->pps_seq_parameter_set_id;
  const VvcSps* sps = spsMap.lookup(spsId);
  if (sps == nullptr) {
    vvcd_log_print(kLogWarning,
                   "[%s] Warning: tried to activate a PPS that refers to a non-existing SPS.",
                   kLogTag);
    activeSpsId = -1;
    return false;
  }
  const int32_t vpsId = sps->sps_video_parameter_set_id;
  // VPS id 0 means the SPS refers to no VPS, so a default record stands in.
  if (vpsId == 0) {
    vpsMap.activeIds.clear();
    getOrCreateVps(0);
    activeVpsId = 0;
    vpsMap.activeIds.push_back(0);
  } else if (vpsMap.lookup(vpsId) != nullptr) {
    activeVpsId = vpsId;
    vpsMap.activeIds.push_back(vpsId);
  } else {
    vvcd_log_print(kLogWarning,
                   "[%s] Warning: tried to activate a PPS that refers to a non-existing VPS.",
                   kLogTag);
  }
  spsMap.activeIds = {spsId};
  activeSpsId = spsId;
  ppsMap.activeIds = {ppsId};
  return true;
}

VvcVps* VvcPsStore::getOrCreateVps(int32_t vpsId) {
  if (VvcVps* existing = vpsMap.lookup(vpsId)) return existing;
  VvcVps* vps = vpsMap.getOrCreate(vpsId);
  vps->vps_video_parameter_set_id = vpsId;
  return vps;
}

bool VvcPsStore::setApsActive(int32_t apsId, int32_t apsType) {
  // The type takes the low three bits: id 5 with type 1 gives key 41.
  const int32_t key = apsId * 8 + apsType;
  if (apsMap.lookup(key) != nullptr) {
    apsMap.activeIds.push_back(key);
    return true;
  }
  vvcd_log_print(kLogWarning, "[%s] Warning: tried to activate a non-existing APS.", kLogTag);
  return false;
}

}  // namespace vvc
