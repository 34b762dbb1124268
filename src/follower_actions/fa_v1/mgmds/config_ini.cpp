/*
 * Converts the cluster configuration between a config_virelo::IniFile and config.ini text, and
 * saves that text to the configured target. SaveIniFile runs the text check, then the rendering,
 * then an atomic replacement, so a refused value stops the save before the target is touched.
 * Reading splits the text with ReadIni and maps its sections by name onto the same records. The
 * slot records' Fields visitor supplies member names and members to both directions, so the names
 * double as the file's keys. An empty optional stands for a setting that is not given: an empty
 * line when written, an absent member when read.
 */
#include "follower_actions/fa_v1/mgmds/config_ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/format.h"
#include "base/strconv.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "follower_actions/fa_v1/mgmds/ini_reader.h"

namespace merrow::mgmds {

namespace cv = config_virelo;

namespace {

// ---- Rendering ---------------------------------------------------------------

template <class T>
std::string ValueText(const T& v) {
  // The branches are chosen at compile time, and bool has to come first because it is an integral
  // type too: otherwise true would be written as "1".
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // Widening by signedness gives integers of each width one path; an int8_t of -128 comes out as
    // "-128" and a uint16_t of 65535 as "65535".
    return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  } else {
    return v;
  }
}

// Collects the output line by line. Line and Key each end exactly one line, which is what lets
// RenderConfigIni keep a fixed layout.
class Lines {
 public:
  void Line(std::string_view text = {}) {
    text_ += text;
    text_ += '\n';
  }
  // "<key>=<value>", or an empty line when the value is absent.
  template <class T>
  void Key(std::string_view key, const std::optional<T>& value) {
    if (value) {
      text_ += key;
      text_ += '=';
      text_ += ValueText(*value);
    }
    // The line feed is outside the test, so an absent value still takes up its line and the lines
    // after it keep their numbers.
    text_ += '\n';
  }
  // Every member of a slot in declared order, but the MySQL-server and API
  // port, which is no config.ini key.
  template <class Slot>
  void SlotKeys(const Slot& slot) {
    // A member added to a slot's Fields gets its line here and is read back by MapSection without
    // further change. The lambda is generic because the members have different types.
    Slot::Fields(slot, [&](const char* name, const auto& value) {
      if (std::string_view(name) != "Port") Key(name, value);
    });
  }
  // Moves the text out, so call it once, after the last line.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// ---- Reading -----------------------------------------------------------------

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "true", "y", "yes", "on"}) {
    if (base::EqualFold(v, t)) return true;
  }
  for (std::string_view f : {"0", "f", "false", "n", "no", "off"}) {
    if (base::EqualFold(v, f)) return false;
  }
  // A word from neither list, such as "maybe", gives no value rather than false.
  return std::nullopt;
}

// A decimal integer of type T; nullopt when the text is not one or the number
// lies outside T's range (it is never narrowed).
template <class T>
std::optional<T> ParseInteger(std::string_view v) {
  // std::from_chars takes a minus sign but no plus, so a plus is dropped when something follows
  // it: "+12" is read as 12, while a lone "+" stays and fails below.
  if (v.size() > 1 && v.front() == '+') v.remove_prefix(1);
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide wide{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), wide);
  // The whole text has to be consumed: "0x10" stops after its first 0 and is refused.
  // 9223372036854775808 is one beyond int64_t, so from_chars reports an error.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  // The range test is made on the wide value, before the cast: 70000 fits uint64_t but is refused
  // for a uint16_t, where a cast alone would give 4464.
  if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(wide);
}

// Sets one member from its key. A key the section lacks leaves the member as it was, whereas a key
// whose value does not convert clears it.
template <class T>
void Assign(const IniSection& section, std::string_view key, std::optional<T>& member) {
  const std::optional<std::string> value = section.Get(key);
  if (!value) return;
  if constexpr (std::is_same_v<T, bool>) {
    member = ParseBool(*value);
  } else if constexpr (std::is_integral_v<T>) {
    member = ParseInteger<T>(*value);
  } else {
    member = *value;
  }
}

// Sets every member of `record` whose key the section holds; the slots' Port
// is no config.ini key.
template <class Record>
void MapSection(const IniSection& section, Record& record) {
  Record::Fields(record, [&](const char* name, auto& member) {
    if (std::string_view(name) != "Port") Assign(section, name, member);
  });
}

// Appends one slot for each section called `name`, in the order SectionsNamed gives them. Repeated
// sections are separate slots, not merged or overwritten.
template <class List>
void MapSlots(const base::LoggerPtr& log, const IniDocument& doc, std::string_view name, List& list) {
  const std::vector<const IniSection*> sections = doc.SectionsNamed(name);
  // A configuration without slots of some kind is valid, so this only logs and leaves the list as
  // it is.
  if (sections.empty()) {
    log->Debugf("error getting section %s: %v", name, base::Sprintf("section %q does not exist", name));
    return;
  }
  for (const IniSection* s : sections) {
    // The slot starts without the values of the New...WithDefaults functions, so a key the section
    // lacks stays absent and can be told from one that was given.
    typename List::value_type slot;
    MapSection(*s, slot);
    list.push_back(std::move(slot));
  }
}

// Checks every text member of a record.
template <class Record>
base::Status CheckRecordText(const Record& record) {
  // Fields visits the members without stopping early, so the out.ok() tests below keep the first
  // error from being replaced by a later one.
  base::Status out;
  Record::Fields(record, [&](const char* name, const auto& member) {
    using M = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      // The explicit length 3 puts the NUL into the search set; a view made from the literal alone
      // would end before it.
      if (out.ok() && member && member->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        out = base::Errorf("config.ini value %s cannot hold a line break or NUL character", name);
      }
      // The file's reader ends a value at its inline comment, so such a
      // value would not read back as written.
      if (out.ok() && member && (member->find(" #") != std::string::npos || member->find(" ;") != std::string::npos)) {
        out = base::Errorf("config.ini value %s cannot hold \" #\" or \" ;\", which start a comment", name);
      }
      // A slot's host reaches config.ini and the connection strings of
      // every node.
      if (out.ok() && member && !member->empty() && std::string_view(name) == "HostName") {
        if (auto st = fa_v1::common::CheckNodeAddress("config.ini value HostName", *member); !st.ok()) {
          out = st.error();
        }
      }
    }
    if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
      if (out.ok() && member && std::string_view(name) == "NodeId") {
        if (auto id = fa_v1::common::CheckNodeId(*member); !id.ok()) out = id.error();
      }
    }
  });
  return out;
}

}  // namespace

// Checks the default section first, then the slots in the order the file lists them, and returns
// the first failure.
base::Status CheckConfigIniText(const cv::IniFile& file) {
  MERROW_RETURN_IF_ERROR(CheckRecordText(file.NdbdSlotsDefault));
  for (const auto& s : file.MgmdSlots) MERROW_RETURN_IF_ERROR(CheckRecordText(s));
  for (const auto& s : file.NdbdSlots) MERROW_RETURN_IF_ERROR(CheckRecordText(s));
  for (const auto& s : file.MysqldSlots) MERROW_RETURN_IF_ERROR(CheckRecordText(s));
  for (const auto& s : file.ApiSlots) MERROW_RETURN_IF_ERROR(CheckRecordText(s));
  return base::Ok();
}

// The default section's keys are listed by hand because comments and empty lines stand between
// them. A new member of NdbdSlotsDefault needs its own Key call here, or a save loses it. An added
// line also shifts those below it, which the tests address by index.
std::string RenderConfigIni(const cv::IniFile& file) {
  const cv::NdbdSlotsDefault& d = file.NdbdSlotsDefault;
  Lines out;
  out.Line("[NDBD DEFAULT] ");
  out.Line();
  out.Key("AutomaticMemoryConfig", d.AutomaticMemoryConfig);
  out.Key("AutomaticThreadConfig", d.AutomaticThreadConfig);
  out.Line();
  out.Key("NoOfReplicas", d.NoOfReplicas);
  out.Line();
  out.Key("TotalMemoryConfig", d.TotalMemoryConfig);
  out.Line();
  out.Key("NumCPUs", d.NumCPUs);
  out.Key("MaxNoOfTables", d.MaxNoOfTables);
  out.Key("MaxNoOfAttributes", d.MaxNoOfAttributes);
  out.Key("MaxNoOfTriggers", d.MaxNoOfTriggers);
  out.Key("TransactionMemory", d.TransactionMemory);
  out.Key("SharedGlobalMemory", d.SharedGlobalMemory);
  out.Key("ReservedConcurrentOperations", d.ReservedConcurrentOperations);
  out.Key("FragmentLogFileSize", d.FragmentLogFileSize);
  out.Line();
  out.Line("# Setting this parameter to TRUE or 1 binds IP_ADDR_ANY so that connections can be made from anywhere (for "
           "autogenerated connections). The default is FALSE (0).");
  out.Key("TcpBind_INADDR_ANY", d.TcpBind_INADDR_ANY);
  out.Line();
  out.Key("MaxNoOfConcurrentOperations", d.MaxNoOfConcurrentOperations);
  out.Key("MaxDMLOperationsPerTransaction", d.MaxDMLOperationsPerTransaction);
  out.Line();
  out.Key("MaxNoOfConcurrentScans", d.MaxNoOfConcurrentScans);
  out.Line();
  out.Line("# The maximum time in milliseconds permitted to lapse between operations of one transaction before the "
           "transaction is aborted.");
  out.Key("TransactionInactiveTimeout", d.TransactionInactiveTimeout);
  out.Line();
  out.Key("TransactionDeadlockDetectionTimeout", d.TransactionDeadlockDetectionTimeout);
  out.Line();
  out.Line("# 0: Disables locking. This is the default value.");
  out.Line("# 1: Performs the lock after allocating memory for the process.");
  out.Line("# 2: Performs the lock before memory for the process is allocated.");
  out.Line("# Requires root privileges.");
  out.Key("LockPagesInMainMemory", d.LockPagesInMainMemory);
  out.Line();
  out.Line("# Compression saves up to 50% of the space of uncompressed local checkpoints and backups.");
  out.Key("CompressedLCP", d.CompressedLCP);
  out.Key("CompressedBackup", d.CompressedBackup);
  out.Line();
  out.Key("BackupLogBufferSize", d.BackupLogBufferSize);
  out.Line();
  out.Line("# The maximum size of the memory unit to use when allocating memory for tables.");
  out.Key("MaxAllocate", d.MaxAllocate);
  out.Line();
  out.Line("# Requires root privileges.");
  out.Key("ODirect", d.ODirect);
  out.Line();
  out.Key("Numa", d.Numa);
  out.Line();
  out.Line("# Move this to another drive if there is a high rate of operations.");
  out.Key("InitialLogFileGroup", d.InitialLogFileGroup);
  out.Line();
  out.Line("# Move this to another drive to store small files in BrimFS.");
  out.Key("InitialTablespace", d.InitialTablespace);
  out.Line();
  // ParseConfigIniText does not look up this section or the next one, so keys written under them
  // would not come back in an IniFile.
  out.Line("[MYSQLD DEFAULT]");
  out.Line();
  out.Line("[NDB_MGMD DEFAULT]");
  out.Line();
  out.Line("[TCP DEFAULT]");
  out.Key("OverloadLimit", file.TcpDefault.OverloadLimit);
  out.Key("AllowUnresolvedHostnames", file.TcpDefault.AllowUnresolvedHostnames);
  out.Line();

  // Slots keep their list order, and MapSlots appends in the order it finds them, so a round trip
  // preserves it.
  for (const cv::MgmdSlot& s : file.MgmdSlots) {
    out.Line();
    out.Line("[NDB_MGMD]");
    out.SlotKeys(s);
  }
  out.Line();
  out.Line();
  out.Line("# Inactive data nodes make it possible to raise the replication level later.");
  out.Line("# Their HostName does not matter, since they are not allowed to connect.");
  out.Line("# A node has to be activated before it can connect to the cluster;");
  out.Line("# an inactive node may change its HostName.");
  out.Line("# Inactive nodes have NodeActive set to 0.");
  for (const cv::NdbdSlot& s : file.NdbdSlots) {
    out.Line();
    out.Line("[NDBD]");
    out.SlotKeys(s);
  }
  out.Line();
  out.Line();
  out.Line("# MySQL servers, memcached servers and ClusterJ clients.");
  for (const cv::MysqldSlot& s : file.MysqldSlots) {
    out.Line();
    out.Line("[MYSQLD]");
    out.SlotKeys(s);
  }
  out.Line();
  out.Line();
  out.Line("# The list of all services that are allowed to talk to NDB.");
  for (const cv::ApiSlot& s : file.ApiSlots) {
    out.Line();
    out.Line("[API]");
    out.SlotKeys(s);
  }
  out.Line();
  return out.Take();
}

// Node ids and host names are taken as they stand; they are checked when the configuration is
// saved.
base::Result<cv::IniFile> ParseConfigIniText(const base::LoggerPtr& log, std::string_view text) {
  base::Result<IniDocument> doc = ReadIni(text);
  if (!doc.ok()) return base::Errorf("failed to read file: %v", doc.error());

  cv::IniFile file;
  // A missing default section counts as an empty one; a repeated one is read
  // from its first occurrence.
  if (auto s = doc->SectionsNamed("NDBD DEFAULT"); !s.empty()) MapSection(*s.front(), file.NdbdSlotsDefault);
  if (auto s = doc->SectionsNamed("TCP DEFAULT"); !s.empty()) MapSection(*s.front(), file.TcpDefault);
  MapSlots(log, *doc, "NDB_MGMD", file.MgmdSlots);
  // Section names match as a whole, so "NDBD" does not pick up "[NDBD DEFAULT]" as another data
  // node.
  MapSlots(log, *doc, "NDBD", file.NdbdSlots);
  MapSlots(log, *doc, "MYSQLD", file.MysqldSlots);
  MapSlots(log, *doc, "API", file.ApiSlots);
  return file;
}

base::Status SaveIniFile(const base::LoggerPtr& log, const cv::IniFile& file) {
  // The check comes before the rendering because a line break inside a value could no longer be
  // told from the layout's own afterwards.
  MERROW_RETURN_IF_ERROR(CheckConfigIniText(file));
  const std::string text = RenderConfigIni(file);
  log->Infof("config.ini stringified: %s", text);

  const std::string path = configuration::GetString(configuration::CONFIG_INI_TARGET);
  // These values hold for a target that does not exist yet: mode 0644, owned by the process's
  // effective user and group.
  mode_t mode = 0644;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  base::Result<struct stat> existing = base::Stat(path);
  if (existing.ok()) {
    // The replacement is a new file, so the old mode and owner have to be passed on explicitly.
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    mode = existing->st_mode & 07777;
    uid = existing->st_uid;
    gid = existing->st_gid;
  } else if (!base::IsNotExist(existing.error())) {
    return base::Errorf("failed to write file '%s'; reason: %w", path, existing.error());
  }
  base::Status written = base::ReplaceFileAtomically(path, text, mode, uid, gid);
  if (!written.ok()) return base::Errorf("failed to write file '%s'; reason: %w", path, written.error());
  return base::Ok();
}

}  // namespace merrow::mgmds
