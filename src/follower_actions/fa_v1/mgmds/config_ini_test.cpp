/*
 * Tests the rendering, reading, checking and saving of config.ini. The rendering tests compare
 * exact line positions and slot blocks, so a changed layout shows up as a shifted line. The
 * reading tests feed hand-written text to the parser, and the round trip feeds it the renderer's
 * own output. The check tests tie both sides together: a value that would not read back as written
 * has to be refused. The save tests run against a temporary directory through an override of the
 * configured target.
 */
#include "follower_actions/fa_v1/mgmds/config_ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "follower_actions/fa_v1/mgmds/ini_reader.h"
#include "utils/testing/files.h"

namespace merrow::mgmds {
namespace {

namespace cv = config_virelo;
using ::testing::HasSubstr;

// std::getline drops the line feeds and yields nothing after the last one, so an empty last
// element means that the text really ends with an empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The text from the first line equal to `header` up to, not including, the
// next line that starts a comment.
std::string BlockOf(const std::string& text, const std::string& header) {
  // The line feeds on both sides make the header match a whole line, so "[NDBD]" is not found
  // inside another line. A header on the very first line would not be found.
  const size_t start = text.find("\n" + header + "\n");
  if (start == std::string::npos) return "";
  const size_t end = text.find("\n#", start + 1);
  // `end` is the line feed before the '#'. Counting end - start characters from start + 1 includes
  // it, so the block ends with a complete line.
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

TEST(RenderConfigIni, FixedLayoutWithoutSlots) {
  cv::IniFile f;
  f.NdbdSlotsDefault.NoOfReplicas = 2;
  const std::string text = RenderConfigIni(f);
  const std::vector<std::string> lines = SplitLines(text);

  // The count adds up as 65 lines through the empty one after [TCP DEFAULT], 7 before the data
  // nodes, 3 before the MySQL servers, 3 before the API slots and 1 at the end.
  ASSERT_EQ(lines.size(), 79u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "[NDBD DEFAULT] ");
  EXPECT_EQ(lines[5], "NoOfReplicas=2");
  // Lines 3, 4 and 8 to 56 carry only comments and empty lines.
  for (size_t n : {3u, 4u}) EXPECT_EQ(lines[n - 1], "") << "line " << n;
  // n counts lines from 1, as an editor shows them, hence the index n - 1.
  for (size_t n = 8; n <= 56; ++n) {
    EXPECT_TRUE(lines[n - 1].empty() || lines[n - 1][0] == '#') << "line " << n << ": " << lines[n - 1];
  }
  EXPECT_EQ(lines[57], "[MYSQLD DEFAULT]");
  EXPECT_EQ(lines[59], "[NDB_MGMD DEFAULT]");
  EXPECT_EQ(lines[61], "[TCP DEFAULT]");
  EXPECT_EQ(lines[62], "");
  // The last line is empty in its own right, since SplitLines adds none for the final line feed.
  EXPECT_EQ(lines.back(), "");
}

TEST(RenderConfigIni, DefaultKeysOnTheirLines) {
  cv::IniFile f = cv::NewIniFileWithDefaults(false);
  // A present 0 has to be written as "CompressedLCP=0" and not as the empty line of an absent
  // value.
  f.NdbdSlotsDefault.CompressedLCP = 0;
  const std::vector<std::string> lines = SplitLines(RenderConfigIni(f));
  // The count equals that of the nearly empty configuration above: a present value fills its line
  // and does not add one.
  ASSERT_EQ(lines.size(), 79u);
  EXPECT_EQ(lines[2], "AutomaticMemoryConfig=true");
  EXPECT_EQ(lines[19], "TcpBind_INADDR_ANY=false");
  EXPECT_EQ(lines[21], "MaxNoOfConcurrentOperations=200000");
  EXPECT_EQ(lines[22], "MaxDMLOperationsPerTransaction=32K");
  EXPECT_EQ(lines[35], "LockPagesInMainMemory=1");
  EXPECT_EQ(lines[38], "CompressedLCP=0");
  EXPECT_EQ(lines[52], "InitialLogFileGroup=name=lg_1;undo_buffer_size=128M;undo_log_0.log:4G");
  EXPECT_EQ(lines[55], "InitialTablespace=name=ts_1;extent_size=16M;ts_1_data_file_0.dat:8G");
  EXPECT_EQ(lines[62], "OverloadLimit=0");
  EXPECT_EQ(lines[63], "");  // AllowUnresolvedHostnames absent
}

TEST(RenderConfigIni, SlotBlocks) {
  cv::IniFile f;
  cv::MgmdSlot m;
  m.NodeId = 65;
  m.LocationDomainId = 0;
  m.HostName = "10.0.0.1";
  m.PortNumber = 1186;
  m.DataDir = "/data/log";
  m.LogDestination = "FILE:filename=/data/log/cluster.log,maxsize=10000000,maxfiles=6";
  f.MgmdSlots = {m};
  cv::NdbdSlot active = cv::NewNdbdSlotWithDefaults(1);
  active.HostName = "10.0.0.2";
  active.NodeGroup = 0;
  // The second slot differs from the first in its id and in a present NodeActive of 0, which has
  // to appear in the text.
  cv::NdbdSlot inactive = active;
  inactive.NodeId = 2;
  inactive.NodeActive = 0;
  f.NdbdSlots = {active, inactive};
  cv::MysqldSlot my;
  my.NodeId = 67;
  my.HostName = "10.0.0.3";
  my.NodeActive = 1;
  my.Port = 3306;
  f.MysqldSlots = {my};
  cv::ApiSlot api;
  api.NodeId = 195;
  api.ArbitrationRank = 0;
  f.ApiSlots = {api};

  const std::string text = RenderConfigIni(f);
  // The empty line after HostName is a member that m leaves unset. Of the three empty lines at the
  // end, the first is another unset member and the other two separate the block from the next
  // comment.
  EXPECT_EQ(BlockOf(text, "[NDB_MGMD]"),
            "[NDB_MGMD]\nNodeId=65\nLocationDomainId=0\nHostName=10.0.0.1\n\nPortNumber=1186\nDataDir=/data/log\n"
            "LogDestination=FILE:filename=/data/log/cluster.log,maxsize=10000000,maxfiles=6\n\n\n\n");
  // The slot defaults contain paths below the configured data directory, so the expected text is
  // built from the same setting.
  const std::string dataDir = configuration::GetString(configuration::VIRELO_DATA_DIR);
  const std::string ndbdKeys = "LocationDomainId=0\nHostName=10.0.0.2\n%s\nNodeGroup=0\n\nDataDir=" + dataDir +
                               "/log\nFileSystemPath=" + dataDir + "/ndb_data\nFileSystemPathDD=" + dataDir +
                               "/ndb_disk_columns\nBackupDataDir=" + dataDir + "/ndb/backups\n";
  auto fill = [&](const std::string& active) {
    std::string s = ndbdKeys;
    // Filling in an empty text leaves the placeholder's line feed behind, which is the empty line
    // that the first slot's absent NodeActive produces.
    s.replace(s.find("%s"), 2, active);
    return s;
  };
  EXPECT_EQ(BlockOf(text, "[NDBD]"),
            "[NDBD]\nNodeId=1\n" + fill("") + "\n[NDBD]\nNodeId=2\n" + fill("NodeActive=0") + "\n\n");
  EXPECT_EQ(BlockOf(text, "[MYSQLD]"), "[MYSQLD]\nNodeId=67\n\nHostName=10.0.0.3\nNodeActive=1\n\n\n\n");
  // No comment follows the API slots, so the block is compared with the end of the text, including
  // the closing empty line.
  EXPECT_THAT(text, ::testing::EndsWith("\n[API]\nNodeId=195\n\n\n\nArbitrationRank=0\n\n"));
  // 3306 is given only as the MySQL server's Port, so finding it anywhere would mean that the port
  // was written.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("3306")));
}

TEST(ParseConfigIniText, RoundTripLosesOnlyTheMysqlPort) {
  cv::IniFile f = cv::NewIniFileWithDefaults(false);
  f.NdbdSlotsDefault.NoOfReplicas = 2;
  f.TcpDefault.AllowUnresolvedHostnames = false;
  cv::MgmdSlot m = cv::NewMgmdSlotWithDefaults();
  m.NodeId = 65;
  m.HostName = "10.0.0.1";
  m.PortNumber = 1186;
  f.MgmdSlots = {m};
  cv::NdbdSlot a = cv::NewNdbdSlotWithDefaults(1);
  a.HostName = "10.0.0.2";
  a.NodeGroup = 0;
  a.ServerPort = 11860;
  cv::NdbdSlot b = cv::NewNdbdSlotWithDefaults(2);
  b.NodeActive = 0;
  b.NodeGroup = 0;
  f.NdbdSlots = {a, b};
  cv::MysqldSlot my;
  my.NodeId = 67;
  // A present but empty text is written as "HostName=" and has to come back present, not absent.
  my.HostName = "";
  my.Port = 3306;
  f.MysqldSlots = {my};
  cv::ApiSlot api;
  api.NodeId = 195;
  api.NodeActive = 1;
  // Two equal slots show that repeated sections are neither merged nor dropped.
  f.ApiSlots = {api, api};

  auto back = ParseConfigIniText(base::Logger::NewNop(), RenderConfigIni(f));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // With the one unwritten member cleared, the comparison covers the whole structure.
  f.MysqldSlots[0].Port.reset();
  EXPECT_EQ(*back, f);
}

// Packs one reader or conversion rule into almost every line of the text; the expectations below
// follow its order within each section.
TEST(ParseConfigIniText, ReaderRules) {
  const std::string text =
      "# leading comment\n"
      "; another comment\n"
      "[NDBD DEFAULT] \n"
      "NoOfReplicas = 2 # two copies\n"
      "InitialLogFileGroup=name=lg_1;undo_buffer_size=128M\n"
      "TransactionMemory=150M ; note\n"
      "MaxAllocate=32M#kept\n"
      "SharedGlobalMemory=a#b ;c # d\n"
      "AutomaticMemoryConfig=yes\n"
      "AutomaticThreadConfig=Off\n"
      "TcpBind_INADDR_ANY=maybe\n"
      "MaxNoOfTables=-0\n"
      "MaxNoOfAttributes=+12\n"
      "MaxNoOfTriggers=0x10\n"
      "NumCPUs=9223372036854775808\n"
      "Unknown=1\n"
      "[TCP DEFAULT]\n"
      "OverloadLimit=\n"
      "[NDBD]\n"
      "NodeId=abc\n"
      "HostName=10.0.0.2 # the first host\n"
      "ServerPort=70000\n"
      "[NDBD]\n"
      "NodeId=2\n"
      "HostName=\n"
      "ServerPort=65535\n"
      "NodeGroup=1\n"
      "[NDB_MGMD]\n"
      "PortNumber=-1\n"
      "NodeActive=0\n";
  auto r = ParseConfigIniText(base::Logger::NewNop(), text);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const cv::NdbdSlotsDefault& d = r->NdbdSlotsDefault;
  EXPECT_EQ(d.NoOfReplicas, std::optional<int8_t>(2));
  // A ';' with no blank before it belongs to the value, which these semicolon-separated lists
  // depend on.
  EXPECT_EQ(d.InitialLogFileGroup, std::optional<std::string>("name=lg_1;undo_buffer_size=128M"));
  EXPECT_EQ(d.TransactionMemory, std::optional<std::string>("150M"));
  EXPECT_EQ(d.MaxAllocate, std::optional<std::string>("32M#kept"));
  // With both marks after a blank, the cut falls at " #" and keeps " ;c". TransactionMemory has
  // only " ;", so it is cut there.
  EXPECT_EQ(d.SharedGlobalMemory, std::optional<std::string>("a#b ;c"));
  EXPECT_EQ(d.AutomaticMemoryConfig, std::optional<bool>(true));
  EXPECT_EQ(d.AutomaticThreadConfig, std::optional<bool>(false));
  EXPECT_FALSE(d.TcpBind_INADDR_ANY.has_value());
  EXPECT_EQ(d.MaxNoOfTables, std::optional<int64_t>(0));
  EXPECT_EQ(d.MaxNoOfAttributes, std::optional<int64_t>(12));
  // "0x10" becomes neither 16 nor 0, because the integer parser wants the whole text to be
  // decimal.
  EXPECT_FALSE(d.MaxNoOfTriggers.has_value());
  EXPECT_FALSE(d.NumCPUs.has_value());  // beyond 64 bits: absent
  // An empty value is no number, so the member is absent; the empty HostName below stays present
  // because a text may be empty.
  EXPECT_FALSE(r->TcpDefault.OverloadLimit.has_value());
  EXPECT_FALSE(r->TcpDefault.AllowUnresolvedHostnames.has_value());

  ASSERT_EQ(r->NdbdSlots.size(), 2u);
  EXPECT_FALSE(r->NdbdSlots[0].NodeId.has_value());
  EXPECT_EQ(r->NdbdSlots[0].HostName, std::optional<std::string>("10.0.0.2"));
  EXPECT_FALSE(r->NdbdSlots[0].ServerPort.has_value());  // out of range: absent, not narrowed
  EXPECT_EQ(r->NdbdSlots[1].NodeId, std::optional<int64_t>(2));
  EXPECT_EQ(r->NdbdSlots[1].HostName, std::optional<std::string>(""));
  EXPECT_EQ(r->NdbdSlots[1].ServerPort, std::optional<uint16_t>(65535));
  EXPECT_EQ(r->NdbdSlots[1].NodeGroup, std::optional<int64_t>(1));
  ASSERT_EQ(r->MgmdSlots.size(), 1u);
  // The port's type is unsigned, so "-1" does not convert and does not wrap to a large port.
  EXPECT_FALSE(r->MgmdSlots[0].PortNumber.has_value());
  EXPECT_EQ(r->MgmdSlots[0].NodeActive, std::optional<int64_t>(0));
  EXPECT_TRUE(r->MysqldSlots.empty());
  EXPECT_TRUE(r->ApiSlots.empty());
}

// The member is an int8_t. Plain narrowing would turn 128 into -128, -129 into 127 and 300 into
// 44, so each of them has to read as absent instead.
TEST(ParseConfigIniText, OutOfRangeReplicas) {
  for (const char* v : {"128", "-129", "300"}) {
    auto r = ParseConfigIniText(base::Logger::NewNop(), std::string("[NDBD DEFAULT]\nNoOfReplicas=") + v + "\n");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->NdbdSlotsDefault.NoOfReplicas.has_value()) << v;
  }
  // The lowest value in range is still accepted, which pins the lower bound exactly.
  auto r = ParseConfigIniText(base::Logger::NewNop(), "[NDBD DEFAULT]\nNoOfReplicas=-128\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->NdbdSlotsDefault.NoOfReplicas, std::optional<int8_t>(-128));
}

TEST(ParseConfigIniText, TextThatIsNotIni) {
  // The three texts are a key without '=', a section header without its closing bracket and an
  // empty key.
  for (const char* text : {"[NDBD]\nNodeId 3\n", "[NDBD\nNodeId=3\n", "[NDBD]\n=3\n"}) {
    auto r = ParseConfigIniText(base::Logger::NewNop(), text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to read file: ")) << text;
  }
}

TEST(CheckConfigIniText, RefusesLineBreaksAndNul) {
  cv::IniFile f = cv::NewIniFileWithDefaults(false);
  // The defaults pass by themselves, so the failures below come from the one value that is
  // changed.
  EXPECT_TRUE(CheckConfigIniText(f).ok());
  // The first host would add a NodeActive setting of its own to the slot. The length given for the
  // last one keeps its NUL, which would otherwise end the string after "a".
  for (const std::string& host : {std::string("10.0.0.1\nNodeActive=1"), std::string("a\rb"), std::string("a\0b", 3)}) {
    cv::IniFile g = f;
    cv::NdbdSlot s = cv::NewNdbdSlotWithDefaults(1);
    s.HostName = host;
    g.NdbdSlots = {s};
    base::Status st = CheckConfigIniText(g);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "config.ini value HostName cannot hold a line break or NUL character");
  }
  cv::IniFile g = f;
  // The default section is checked as well as the slots; this value would open a data-node section
  // in the middle of the file.
  g.NdbdSlotsDefault.InitialTablespace = "x\n[NDBD]";
  EXPECT_FALSE(CheckConfigIniText(g).ok());
}

// A value the reader would cut at an inline comment is refused; one that
// reads back whole, such as the database's own "; "-separated lists, is kept.
TEST(CheckConfigIniText, RefusesValuesThatWouldReadBackCut) {
  const cv::IniFile f = cv::NewIniFileWithDefaults(false);
  // The last value contains both marks. The reader would cut it at " #" and return "a ;b", so it
  // is refused too.
  for (const std::string& value : {std::string("a ;b"), std::string("a #b"), std::string("a ;b #c")}) {
    cv::IniFile g = f;
    g.NdbdSlotsDefault.InitialLogFileGroup = value;
    base::Status st = CheckConfigIniText(g);
    ASSERT_FALSE(st.ok()) << value;
    EXPECT_EQ(st.error().Text(), "config.ini value InitialLogFileGroup cannot hold \" #\" or \" ;\", which start a comment");
  }
  cv::IniFile g = f;
  // Here each ';' follows its text directly and the '#' has no blank before it, so the reader
  // finds no comment.
  g.NdbdSlotsDefault.InitialLogFileGroup = "name=LG1; undo_buffer_size=128M; undo1.log:250M#x;y";
  ASSERT_TRUE(CheckConfigIniText(g).ok());
  // Reading the rendered text back shows that the check does not accept a value the reader would
  // shorten.
  auto back = ParseConfigIniText(base::Logger::NewNop(), RenderConfigIni(g));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->NdbdSlotsDefault.InitialLogFileGroup, g.NdbdSlotsDefault.InitialLogFileGroup);
}

// Points the configured target at a file in a temporary directory, so SaveIniFile, which takes no
// path, writes there.
class SaveIniFileTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    target_ = dir_ / "config.ini";
    config_.Set(configuration::CONFIG_INI_TARGET, target_);
  }
  utils::testing::TempDir dir_;
  std::string target_;
};

TEST_F(SaveIniFileTest, NewFileAndReplacedFileKeepingModeAndOwner) {
  cv::IniFile f = cv::NewIniFileWithDefaults(false);
  ASSERT_TRUE(SaveIniFile(base::Logger::NewNop(), f).ok());
  EXPECT_EQ(utils::testing::ReadFile(target_), RenderConfigIni(f));
  EXPECT_EQ(utils::testing::LstatOf(target_).st_mode & 07777, 0644u);

  // 0600 differs from the 0644 of a new file, so finding it after the second save shows that the
  // mode was carried over.
  ASSERT_EQ(::chmod(target_.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;  // only root can give the file another owner
  if (root) {
    ASSERT_EQ(::chown(target_.c_str(), 4321, 4322), 0);
  }
  f.NdbdSlotsDefault.NoOfReplicas = 2;
  ASSERT_TRUE(SaveIniFile(base::Logger::NewNop(), f).ok());
  EXPECT_THAT(utils::testing::ReadFile(target_), HasSubstr("\nNoOfReplicas=2\n"));
  const struct stat st = utils::testing::LstatOf(target_);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The new text is first written to another file beside the target; a single entry in the
  // directory shows that none is left behind.
  EXPECT_EQ(utils::testing::ListDir(dir_.path()), std::vector<std::string>{"config.ini"});
}

TEST_F(SaveIniFileTest, RefusedTextLeavesTheFile) {
  utils::testing::WriteFile(target_, "old\n");
  cv::IniFile f;
  // The line break would smuggle in a NoOfReplicas setting, so the check fails and the old content
  // has to survive.
  f.NdbdSlotsDefault.TotalMemoryConfig = "1G\nNoOfReplicas=1";
  EXPECT_FALSE(SaveIniFile(base::Logger::NewNop(), f).ok());
  EXPECT_EQ(utils::testing::ReadFile(target_), "old\n");

  // An empty configuration passes the check, so the failure here comes from the path, whose
  // directory does not exist.
  config_.Set(configuration::CONFIG_INI_TARGET, dir_ / "missing/config.ini");
  base::Status st = SaveIniFile(base::Logger::NewNop(), cv::IniFile{});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("failed to write file '" + (dir_ / "missing/config.ini")));
}

}  // namespace
}  // namespace merrow::mgmds
