// IniFile: the NDB cluster's config.ini as a typed record: the default
// sections and one list of slots per node type. The leader keeps the current
// one in the replicated internal state, changes its slots only through slot
// changes (ApplySlotChanges) and sends it as JSON to the management-server
// hosts, which render it into config.ini text and parse it back.
//
// Plain data: copying an IniFile copies everything (no shared storage).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "base/result.h"
#include "config_virelo/slots.h"

namespace merrow::config_virelo {

class SlotChanges;

// [NDBD DEFAULT]. Every member is optional; a present 0 or false is written.
struct NdbdSlotsDefault {
  std::optional<bool> AutomaticMemoryConfig;
  std::optional<bool> AutomaticThreadConfig;
  std::optional<int64_t> NumCPUs;
  std::optional<int64_t> MaxNoOfTables;
  std::optional<int64_t> MaxNoOfAttributes;
  std::optional<int64_t> MaxNoOfTriggers;
  std::optional<std::string> TransactionMemory;
  std::optional<std::string> SharedGlobalMemory;
  std::optional<int64_t> ReservedConcurrentOperations;
  std::optional<std::string> FragmentLogFileSize;
  std::optional<int8_t> NoOfReplicas;
  std::optional<std::string> TotalMemoryConfig;
  std::optional<bool> TcpBind_INADDR_ANY;
  std::optional<int64_t> MaxNoOfConcurrentOperations;
  std::optional<std::string> MaxDMLOperationsPerTransaction;
  std::optional<int64_t> MaxNoOfConcurrentScans;
  std::optional<int64_t> TransactionInactiveTimeout;
  std::optional<int64_t> TransactionDeadlockDetectionTimeout;
  std::optional<int64_t> LockPagesInMainMemory;
  std::optional<int64_t> CompressedLCP;
  std::optional<int64_t> CompressedBackup;
  std::optional<std::string> BackupLogBufferSize;
  std::optional<std::string> MaxAllocate;
  std::optional<int64_t> ODirect;
  std::optional<int64_t> Numa;
  std::optional<std::string> InitialLogFileGroup;
  std::optional<std::string> InitialTablespace;

  bool operator==(const NdbdSlotsDefault&) const = default;
  MERROW_FIELDS(NdbdSlotsDefault, AutomaticMemoryConfig, AutomaticThreadConfig, NumCPUs, MaxNoOfTables,
                MaxNoOfAttributes, MaxNoOfTriggers, TransactionMemory, SharedGlobalMemory,
                ReservedConcurrentOperations, FragmentLogFileSize, NoOfReplicas, TotalMemoryConfig,
                TcpBind_INADDR_ANY, MaxNoOfConcurrentOperations, MaxDMLOperationsPerTransaction,
                MaxNoOfConcurrentScans, TransactionInactiveTimeout, TransactionDeadlockDetectionTimeout,
                LockPagesInMainMemory, CompressedLCP, CompressedBackup, BackupLogBufferSize, MaxAllocate, ODirect,
                Numa, InitialLogFileGroup, InitialTablespace)
};

// [MYSQLD DEFAULT]: always present and empty.
struct MysqldSlotsDefault {
  bool operator==(const MysqldSlotsDefault&) const = default;
  template <class Self, class V>
  static void Fields(Self&, V&&) {}
};

// [NDB_MGMD DEFAULT]: always present and empty.
struct MgmdSlotsDefault {
  bool operator==(const MgmdSlotsDefault&) const = default;
  template <class Self, class V>
  static void Fields(Self&, V&&) {}
};

// [TCP DEFAULT].
struct TcpDefault {
  std::optional<int64_t> OverloadLimit;
  std::optional<bool> AllowUnresolvedHostnames;

  bool operator==(const TcpDefault&) const = default;
  MERROW_FIELDS(TcpDefault, OverloadLimit, AllowUnresolvedHostnames)
};

struct IniFile {
  config_virelo::NdbdSlotsDefault NdbdSlotsDefault;
  config_virelo::MysqldSlotsDefault MysqldSlotsDefault;
  config_virelo::MgmdSlotsDefault MgmdSlotsDefault;
  config_virelo::TcpDefault TcpDefault;
  config_virelo::MgmdSlots MgmdSlots;
  config_virelo::NdbdSlots NdbdSlots;
  config_virelo::MysqldSlots MysqldSlots;
  config_virelo::ApiSlots ApiSlots;

  // An independent copy: present values, every slot, list order.
  IniFile DeepCopy() const { return *this; }

  // Of the management list (see MgmdSlots).
  std::vector<std::string> GetSliceOfActiveAddresses() const { return MgmdSlots.GetSliceOfActiveAddresses(); }
  std::string GetMgmConnectionString() const { return MgmdSlots.GetMgmConnectionString(); }
  // Of the data-node list (see NdbdSlots).
  config_virelo::NdbdSlots FilterByNodeGroup(int64_t nodeGroup) const { return NdbdSlots.FilterByNodeGroup(nodeGroup); }
  std::map<int64_t, int64_t> GetActiveReplicationFactorPerNodeGroup() const {
    return NdbdSlots.GetActiveReplicationFactorPerNodeGroup();
  }
  int64_t GetNumberNodeGroups() const { return NdbdSlots.GetNumberNodeGroups(); }
  base::Status CheckNoDuplicateIps() const { return NdbdSlots.CheckNoDuplicateIps(); }

  // Management, data-node, MySQL-server and API slots, each group in list order.
  Slots GetAllSlots() const;
  // Calls f(const SlotIntf&) for every slot in the order of GetAllSlots,
  // without copying any.
  template <class F>
  void ForEachSlot(F&& f) const {
    ForEachSlotCommon([&](const SlotCommon& s) { f(static_cast<const SlotIntf&>(s)); });
  }

  // ForEachSlot, giving each slot with its BaseSlot values: f(const SlotCommon&).
  template <class F>
  void ForEachSlotCommon(F&& f) const {
    for (const auto& s : MgmdSlots) f(static_cast<const SlotCommon&>(s));
    for (const auto& s : NdbdSlots) f(static_cast<const SlotCommon&>(s));
    for (const auto& s : MysqldSlots) f(static_cast<const SlotCommon&>(s));
    for (const auto& s : ApiSlots) f(static_cast<const SlotCommon&>(s));
  }
  // The first slot in the order of GetAllSlots whose GetNodeId() is
  // `nodeId`, or null; no slot is copied.
  const SlotCommon* FindSlot(int64_t nodeId) const;

  // A new file with `changes` applied; this one is left unchanged (slot_changes.cpp).
  IniFile ApplySlotChanges(const SlotChanges& changes) const;

  // JSON: the members of NdbdSlotsDefault and TcpDefault as the object's own
  // keys (27 + 2, in declared order), then MgmdSlots, NdbdSlots, MysqldSlots,
  // ApiSlots. An empty list is written as null; reading accepts null and [].
  void WriteJson(base::json::Writer& w) const;
  base::Status ReadJson(const base::json::Node& n);

  bool operator==(const IniFile&) const = default;
  MERROW_FIELDS(IniFile, NdbdSlotsDefault, MysqldSlotsDefault, MgmdSlotsDefault, TcpDefault, MgmdSlots, NdbdSlots,
                MysqldSlots, ApiSlots)
};

// GetAllSlots of a file that may be absent; empty for an absent one.
Slots GetAllSlots(const IniFile* file);
inline Slots GetAllSlots(const std::optional<IniFile>& file) { return GetAllSlots(file ? &*file : nullptr); }

// A new file with the defaults of the data-node and TCP sections and empty
// slot lists; reads test.docker-test when called. With `restoreFromBackup`,
// InitialLogFileGroup and InitialTablespace are absent.
IniFile NewIniFileWithDefaults(bool restoreFromBackup);

}  // namespace merrow::config_virelo
