// Store of every parameter set the stream delivered, one map per kind, with
// the rule that decides whether a re-sent set replaces the stored one, and
// the record of which sets are active for the current picture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "aps.h"
#include "log.h"
#include "pps.h"
#include "sps.h"
#include "vps.h"

namespace vvc {

template <typename T>
class VvcPsMap {
 public:
  struct Entry {
    uint8_t changed = 0;
    std::vector<uint8_t> nalBytes;
    std::shared_ptr<T> record;
  };

  explicit VvcPsMap(int32_t idLimit) : idLimit_(idLimit) {}

  T* lookup(int32_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.record.get();
  }
  std::shared_ptr<T> handle(int32_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.record;
  }

  // Takes ownership of `record` in every case: stores it or destroys it.
  int storePS(int32_t id, std::unique_ptr<T> record, const std::vector<uint8_t>* nalBytes) {
    if (id < 0 || id >= idLimit_) return logFailure("storePS", __LINE__, -1);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      Entry& entry = it->second;
      if (!entry.changed) {
        entry.changed = nalBytes == nullptr || *nalBytes != entry.nalBytes;
      }
      if (!entry.changed) return 0;  // identical: the stored record stays
      if (isActive(id)) std::swap(entry.record, lastActive_);
      entry.nalBytes.clear();
      entry.record = std::move(record);
    } else {
      it = entries_.emplace(id, Entry()).first;
      it->second.record = std::move(record);
    }
    it->second.changed = 0;
    it->second.nalBytes = nalBytes ? *nalBytes : std::vector<uint8_t>();
    return 0;
  }

  // Creates a default record that any later real one replaces.
  T* getOrCreate(int32_t id) {
    auto it = entries_.find(id);
    if (it != entries_.end()) return it->second.record.get();
    Entry& entry = entries_[id];
    entry.changed = 1;
    entry.record = std::make_shared<T>();
    return entry.record.get();
  }

  bool isActive(int32_t id) const {
    for (int32_t a : activeIds) if (a == id) return true;
    return false;
  }

  std::vector<int32_t> activeIds;

 private:
  int32_t idLimit_;
  std::map<int32_t, Entry> entries_;
  std::shared_ptr<T> lastActive_;
};

class VvcPsStore {
 public:
  virtual ~VvcPsStore() = default;

  VvcPsMap<VvcSps> spsMap{16};
  VvcPsMap<VvcPps> ppsMap{64};
  VvcPsMap<VvcAps> apsMap{256};
  VvcPsMap<VvcVps> vpsMap{16};
  VvcAps* alfAps[8] = {};
  int32_t activeSpsId = -1;
  int32_t activeVpsId = -1;

  bool activatePpsAndSps(int32_t ppsId, bool isIrap = false);
  VvcVps* getOrCreateVps(int32_t vpsId);
  bool setApsActive(int32_t apsId, int32_t apsType);
};

}  // namespace vvc
