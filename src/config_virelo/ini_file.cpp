/*
 * Turns an IniFile into one flat JSON object and back, gathers or looks up its slots across the
 * four lists, and builds a new file with default settings. Writing and reading both walk the
 * Fields lists of the two default sections, so a member named there takes part in both directions.
 * Management slots come first, then data-node, MySQL-server and API slots, in the JSON,
 * GetAllSlots and FindSlot alike.
 */
#include "config_virelo/ini_file.h"

#include "configuration/configuration.h"

namespace merrow::config_virelo {

namespace {

template <class List>
void WriteSlotList(base::json::Writer& w, std::string_view key, const List& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    base::json::WriteValue(w, list.AsVector());
  }
}

// Looks up each field of rec by name in n itself, not in a nested object. A key that n lacks
// leaves the member as it was.
template <class Rec>
base::Status ReadFlattened(const base::json::Node& n, Rec& rec) {
  base::Status st;
  Rec::Fields(rec, [&](std::string_view key, auto& member) {
    // The visitor cannot end the walk, so after the first error the remaining fields are passed
    // over and that error is the one returned.
    if (!st.ok()) return;
    if (auto m = n.Find(key)) st = base::json::ReadValue(*m, member, key);
  });
  return st;
}

}  // namespace

void IniFile::WriteJson(base::json::Writer& w) const {
  w.BeginObject();
  auto write = [&](std::string_view key, const auto& member) {
    w.Key(key);
    base::json::WriteValue(w, member);
  };
  // Both sections write into the same object, so their member names must stay distinct from each
  // other and from the list keys.
  config_virelo::NdbdSlotsDefault::Fields(NdbdSlotsDefault, write);
  config_virelo::TcpDefault::Fields(TcpDefault, write);
  WriteSlotList(w, "MgmdSlots", MgmdSlots);
  WriteSlotList(w, "NdbdSlots", NdbdSlots);
  WriteSlotList(w, "MysqldSlots", MysqldSlots);
  WriteSlotList(w, "ApiSlots", ApiSlots);
  w.EndObject();
}

// Reads straight into this object: null changes nothing, absent keys keep their old values, and an
// error midway leaves the fields read before it in place.
base::Status IniFile::ReadJson(const base::json::Node& n) {
  if (n.IsNull()) return base::Ok();
  if (!n.IsObject()) return base::json::detail::TypeError(n, "object", "IniFile");
  MERROW_RETURN_IF_ERROR(ReadFlattened(n, NdbdSlotsDefault));
  MERROW_RETURN_IF_ERROR(ReadFlattened(n, TcpDefault));
  auto readList = [&](std::string_view key, auto& list) -> base::Status {
    if (auto m = n.Find(key)) return base::json::ReadValue(*m, list.AsVector(), key);
    return base::Ok();
  };
  MERROW_RETURN_IF_ERROR(readList("MgmdSlots", MgmdSlots));
  MERROW_RETURN_IF_ERROR(readList("NdbdSlots", NdbdSlots));
  MERROW_RETURN_IF_ERROR(readList("MysqldSlots", MysqldSlots));
  MERROW_RETURN_IF_ERROR(readList("ApiSlots", ApiSlots));
  return base::Ok();
}

Slots IniFile::GetAllSlots() const {
  Slots out;
  out.reserve(MgmdSlots.size() + NdbdSlots.size() + MysqldSlots.size() + ApiSlots.size());
  // Each entry is a new slot copied from the list, so a change made through the result does not
  // reach the file.
  for (const auto& s : MgmdSlots) out.push_back(std::make_shared<MgmdSlot>(s));
  for (const auto& s : NdbdSlots) out.push_back(std::make_shared<NdbdSlot>(s));
  for (const auto& s : MysqldSlots) out.push_back(std::make_shared<MysqldSlot>(s));
  for (const auto& s : ApiSlots) out.push_back(std::make_shared<ApiSlot>(s));
  return out;
}

namespace {

// Returns a pointer into the list, which stays valid only while the list keeps that element in
// place.
template <class List>
const SlotCommon* FindInList(const List& list, int64_t nodeId) {
  for (const auto& s : list) {
    if (s.GetNodeId() == nodeId) return &s;
  }
  return nullptr;
}

}  // namespace

const SlotCommon* IniFile::FindSlot(int64_t nodeId) const {
  if (const SlotCommon* s = FindInList(MgmdSlots, nodeId)) return s;
  if (const SlotCommon* s = FindInList(NdbdSlots, nodeId)) return s;
  if (const SlotCommon* s = FindInList(MysqldSlots, nodeId)) return s;
  return FindInList(ApiSlots, nodeId);
}

Slots GetAllSlots(const IniFile* file) { return file ? file->GetAllSlots() : Slots{}; }

IniFile NewIniFileWithDefaults(bool restoreFromBackup) {
  IniFile f;
  auto& d = f.NdbdSlotsDefault;
  d.AutomaticMemoryConfig = true;
  d.AutomaticThreadConfig = true;
  d.TcpBind_INADDR_ANY = false;
  d.MaxNoOfConcurrentOperations = 200000;
  d.MaxDMLOperationsPerTransaction = "32K";
  d.MaxNoOfConcurrentScans = 500;
  d.TransactionInactiveTimeout = 1500;
  d.TransactionDeadlockDetectionTimeout = 1500;
  d.LockPagesInMainMemory = 1;
  d.CompressedLCP = 0;
  d.CompressedBackup = 1;
  d.BackupLogBufferSize = "16M";
  d.MaxAllocate = "32M";
  d.ODirect = 0;
  d.Numa = 1;
  d.InitialLogFileGroup = "name=lg_1;undo_buffer_size=128M;undo_log_0.log:4G";
  d.InitialTablespace = "name=ts_1;extent_size=16M;ts_1_data_file_0.dat:8G";
  f.TcpDefault.OverloadLimit = 0;

  if (configuration::GetBool(configuration::DOCKER_TEST)) {
    // Small containers: fewer resources, shorter files, relaxed timeouts.
    d.MaxNoOfConcurrentOperations = 100000;
    d.TransactionInactiveTimeout = 5000;
    d.TransactionDeadlockDetectionTimeout = 5000;
    d.LockPagesInMainMemory = 0;
    d.InitialLogFileGroup = "name=lg_1;undo_buffer_size=32M;undo_log_0.log:1G";
    d.InitialTablespace = "name=ts_1;extent_size=16M;ts_1_data_file_0.dat:2G";
    d.NumCPUs = 2;
    d.MaxNoOfTables = 128;
    d.MaxNoOfAttributes = 4000;
    d.MaxNoOfTriggers = 1000;
    d.TransactionMemory = "150M";
    d.SharedGlobalMemory = "150M";
    d.ReservedConcurrentOperations = 20000;
    d.FragmentLogFileSize = "32M";
    f.TcpDefault.AllowUnresolvedHostnames = true;
  }
  // Runs after the container settings so that both values end up absent in either mode; done
  // earlier, the container branch would set them again.
  if (restoreFromBackup) {
    // A restore brings its own log file group and tablespace.
    d.InitialLogFileGroup.reset();
    d.InitialTablespace.reset();
  }
  return f;
}

}  // namespace merrow::config_virelo
