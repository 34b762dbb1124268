// Slots: the node entries of the NDB config.ini. A slot is a node id reserved
// for a management server, a data node, a MySQL server or an API client, with
// the host that may use it and whether it is active. Node ids are never added
// or removed once the first config.ini exists; nodes move by giving slots
// another host and by activating and deactivating them.
//
// The four kinds (MgmdSlot, NdbdSlot, MysqldSlot, ApiSlot) are plain values
// and share the interface SlotIntf. `Slots` is a mixed list of shared slot
// pointers; a Slots list made from an IniFile (GetAllSlots, ToIntf) holds
// copies of the file's slots, so the file never changes under it. Edits go
// through DeepCloneSlot and ApplySlotChanges (slot_changes.h).
//
// Every value is optional: a present value is written into config.ini and
// JSON, an absent one is left out of config.ini and written as null in JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "base/result.h"
#include "config_virelo/json_list.h"
#include "config_virelo/node_type.h"

namespace merrow::config_virelo {

namespace detail {
// `self` as a reference to its base B, keeping constness (for Fields of kinds).
template <class B, class S>
auto& AsBase(S& self) {
  if constexpr (std::is_const_v<S>) return static_cast<const B&>(self);
  else return static_cast<B&>(self);
}
}  // namespace detail

// The values every slot section has.
struct BaseSlot {
  std::optional<int64_t> NodeId;
  std::optional<int64_t> LocationDomainId;  // the system writes 0
  std::optional<std::string> HostName;      // the host (an IP) that may run the node
  std::optional<int64_t> NodeActive;        // 1 active, 0 inactive; absent means active

  // NodeId, 0 when absent.
  int64_t GetNodeId() const { return NodeId.value_or(0); }
  // HostName, "" when absent.
  std::string GetHostname() const { return HostName.value_or(""); }
  // GetHostname without a copy.
  const std::string& HostnameRef() const {
    static const std::string kNone;
    return HostName ? *HostName : kNone;
  }
  // NodeActive, 1 when absent.
  int64_t GetNodeActive() const { return NodeActive.value_or(1); }
  void SetHostname(std::string host) { HostName = std::move(host); }
  void SetNodeActive(int64_t active) { NodeActive = active; }
  BaseSlot DeepClone() const { return *this; }
  // The JSON object of the four values.
  std::string String() const;

  bool operator==(const BaseSlot&) const = default;
  MERROW_FIELDS(BaseSlot, NodeId, LocationDomainId, HostName, NodeActive)
};

// The interface of the four slot kinds (a closed set).
class SlotIntf {
 public:
  virtual ~SlotIntf() = default;
  virtual std::string GetHostname() const = 0;
  virtual int64_t GetNodeActive() const = 0;
  virtual int64_t GetNodeId() const = 0;
  // The kind's port, 0 when absent.
  virtual uint16_t GetPort() const = 0;
  virtual VireloNodeType GetVireloType() const = 0;
  virtual void SetHostname(std::string host) = 0;
  virtual void SetNodeActive(int64_t active) = 0;
  // A fixed prefix naming the kind followed by the slot's JSON object.
  virtual std::string String() const = 0;

 protected:
  SlotIntf() = default;
  SlotIntf(const SlotIntf&) = default;
  SlotIntf& operator=(const SlotIntf&) = default;
};

using SlotPtr = std::shared_ptr<SlotIntf>;

// What the four kinds share: the BaseSlot values and the SlotIntf operations
// on them.
struct SlotCommon : BaseSlot, SlotIntf {
  std::string GetHostname() const override { return BaseSlot::GetHostname(); }
  int64_t GetNodeActive() const override { return BaseSlot::GetNodeActive(); }
  int64_t GetNodeId() const override { return BaseSlot::GetNodeId(); }
  void SetHostname(std::string host) override { BaseSlot::SetHostname(std::move(host)); }
  void SetNodeActive(int64_t active) override { BaseSlot::SetNodeActive(active); }
  const BaseSlot& Base() const { return *this; }
};

// [NDB_MGMD]: a management server.
struct MgmdSlot final : SlotCommon {
  std::optional<uint16_t> PortNumber;
  std::optional<std::string> DataDir;
  std::optional<std::string> LogDestination;
  std::optional<int64_t> ArbitrationRank;

  uint16_t GetPort() const override { return PortNumber.value_or(0); }
  VireloNodeType GetVireloType() const override { return VireloNodeType::NDB_MGM; }
  std::string String() const override;  // "<MGMd slot> {...}"
  MgmdSlot Clone() const { return *this; }

  bool operator==(const MgmdSlot& o) const {
    return Base() == o.Base() && PortNumber == o.PortNumber && DataDir == o.DataDir &&
           LogDestination == o.LogDestination && ArbitrationRank == o.ArbitrationRank;
  }
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    BaseSlot::Fields(detail::AsBase<BaseSlot>(self), v);
    v("PortNumber", self.PortNumber);
    v("DataDir", self.DataDir);
    v("LogDestination", self.LogDestination);
    v("ArbitrationRank", self.ArbitrationRank);
  }
};

// [NDBD]: a data node.
struct NdbdSlot final : SlotCommon {
  std::optional<int64_t> NodeGroup;
  std::optional<uint16_t> ServerPort;
  std::optional<std::string> DataDir;
  std::optional<std::string> FileSystemPath;
  std::optional<std::string> FileSystemPathDD;
  std::optional<std::string> BackupDataDir;

  uint16_t GetPort() const override { return ServerPort.value_or(0); }
  VireloNodeType GetVireloType() const override { return VireloNodeType::NDB_NDBD; }
  std::string String() const override;  // "<ndbd slot> {...}"
  NdbdSlot Clone() const { return *this; }

  bool operator==(const NdbdSlot& o) const {
    return Base() == o.Base() && NodeGroup == o.NodeGroup && ServerPort == o.ServerPort && DataDir == o.DataDir &&
           FileSystemPath == o.FileSystemPath && FileSystemPathDD == o.FileSystemPathDD &&
           BackupDataDir == o.BackupDataDir;
  }
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    BaseSlot::Fields(detail::AsBase<BaseSlot>(self), v);
    v("NodeGroup", self.NodeGroup);
    v("ServerPort", self.ServerPort);
    v("DataDir", self.DataDir);
    v("FileSystemPath", self.FileSystemPath);
    v("FileSystemPathDD", self.FileSystemPathDD);
    v("BackupDataDir", self.BackupDataDir);
  }
};

// [MYSQLD] and [API] carry the same values, so one body serves both kinds:
//  - MysqldSlot, a MySQL server. `Port` is the MySQL server's own port; it
//    lives in the model and in JSON only and is never part of config.ini.
//  - ApiSlot, an API client. The system never sets `Port`, so an API slot's
//    port is 0.
template <VireloNodeType kType>
struct ClientSlot final : SlotCommon {
  std::optional<int64_t> ArbitrationRank;
  std::optional<uint16_t> Port;

  uint16_t GetPort() const override { return Port.value_or(0); }
  VireloNodeType GetVireloType() const override { return kType; }
  std::string String() const override;  // "<MySQLd slot> {...}", "<api slot> {...}"
  ClientSlot Clone() const { return *this; }

  bool operator==(const ClientSlot& o) const {
    return Base() == o.Base() && ArbitrationRank == o.ArbitrationRank && Port == o.Port;
  }
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    BaseSlot::Fields(detail::AsBase<BaseSlot>(self), v);
    v("ArbitrationRank", self.ArbitrationRank);
    v("Port", self.Port);
  }
};
using MysqldSlot = ClientSlot<VireloNodeType::MYSQLD>;
using ApiSlot = ClientSlot<VireloNodeType::NDB_API>;
template <>
std::string MysqldSlot::String() const;
template <>
std::string ApiSlot::String() const;

class Slots;

// The lists of an IniFile, in config.ini order (node ids are not re-sorted).
struct MgmdSlots : JsonList<MgmdSlot> {
  using JsonList<MgmdSlot>::JsonList;
  Slots ToIntf() const;
  // One address per active management slot (NodeActive absent or 1) that has
  // a host name, in list order: "host:port" when PortNumber is present and not
  // 0, else the host alone.
  std::vector<std::string> GetSliceOfActiveAddresses() const;
  // GetSliceOfActiveAddresses joined with ","; "" when there are none.
  std::string GetMgmConnectionString() const;
};

struct NdbdSlots : JsonList<NdbdSlot> {
  using JsonList<NdbdSlot>::JsonList;
  Slots ToIntf() const;
  // The slots, active or not, whose NodeGroup equals `nodeGroup`, in list order.
  // A slot without NodeGroup belongs to no node group here and below.
  NdbdSlots FilterByNodeGroup(int64_t nodeGroup) const;
  // Node group -> number of active slots; groups without an active slot have no entry.
  std::map<int64_t, int64_t> GetActiveReplicationFactorPerNodeGroup() const;
  // The number of distinct NodeGroup values among all slots, active or not.
  int64_t GetNumberNodeGroups() const;
  // Fails with "ip '<host>' is duplicated" at the first active slot whose host
  // name an earlier active slot already has.
  base::Status CheckNoDuplicateIps() const;
};

struct MysqldSlots : JsonList<MysqldSlot> {
  using JsonList<MysqldSlot>::JsonList;
  Slots ToIntf() const;
};

struct ApiSlots : JsonList<ApiSlot> {
  using JsonList<ApiSlot>::JsonList;
  Slots ToIntf() const;
};

// An ordered list of slots of any kind. Every query gives a new list or set and
// keeps the order of the input; none fails. Entries are never null.
class Slots : public std::vector<SlotPtr> {
 public:
  using std::vector<SlotPtr>::vector;

  Slots FilterByNodeId(int64_t nodeId) const;
  // Host equal to `ip` exactly; "" finds the slots without host.
  Slots FilterByIp(const std::string& ip) const;
  Slots FilterByPort(uint16_t port) const;
  // GetNodeActive() == 1 (absent counts as 1).
  Slots FilterByActive() const;
  // GetNodeActive() == 0.
  Slots FilterByInactive() const;
  Slots FilterByType(VireloNodeType type) const;
  Slots ExcludeType(VireloNodeType type) const;
  // The first slot of every pair of type and host; slots without host are dropped.
  Slots FilterByUniqueIpsPerType() const;
  // The distinct non-empty hosts, in order of first appearance.
  std::vector<std::string> GetUniqueIps() const;
  std::set<int64_t> GetMapIds() const;
  // The hosts, "" included when a slot has none.
  std::set<std::string> GetMapIps() const;
  // The node ids in list order, repetitions kept.
  std::vector<int64_t> GetNodeIds() const;
  // Sorts in place by type, management first, API last (stable).
  void SortByType();

  // The slots of one kind, in order, as copies.
  MgmdSlots GetMgmds() const;
  NdbdSlots GetNdbds() const;
  MysqldSlots GetMysqlds() const;
  ApiSlots GetApis() const;
};

// A management slot with LocationDomainId 0, DataDir <base>/log and
// LogDestination "FILE:filename=<base>/log/cluster.log,maxsize=10000000,maxfiles=6",
// where <base> is virelo-internal.data.base-dir read at each call.
MgmdSlot NewMgmdSlotWithDefaults();
// A data-node slot with NodeId and LocationDomainId 0, DataDir <base>/log,
// FileSystemPath <base>/ndb_data, FileSystemPathDD <base>/ndb_disk_columns and
// BackupDataDir <base>/ndb/backups.
NdbdSlot NewNdbdSlotWithDefaults(int64_t nodeId);

// A deep copy of `slot` of the same kind. A slot of any other kind is an
// internal fault: throws std::logic_error("slot cannot be type cast into an
// existing type").
SlotPtr DeepCloneSlot(const SlotIntf& slot);

}  // namespace merrow::config_virelo
