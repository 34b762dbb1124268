// Stores, identity, timings, message conversions and the event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "configuration/configuration.h"
#include "raft/testing/crash_vfs.h"
#include "raft/event_loop.h"
#include "raft/identity.h"
#include "raft/io.h"
#include "raft/log_store.h"
#include "raft/settings.h"
#include "raft/snapshot_store.h"
#include "raft/stable_store.h"
#include "raft/testing/util.h"
#include "testing/eventually.h"

namespace merrow::raft {
namespace {

using testing::CrashFilesBelow;
using testing::CrashVfsName;
using testing::ModeOf;
using testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::pair<uint64_t, LogEntry>> ReadAll(const LogStore& log, uint64_t from = 1) {
  std::vector<std::pair<uint64_t, LogEntry>> out;
  EXPECT_TRUE(log.ForEach(from, [&](uint64_t i, const StoredEntry& e) {
                   out.push_back({i, LogEntry{e.term, static_cast<EntryType>(e.type), std::string(e.data)}});
                 }).ok());
  return out;
}

std::vector<StoredEntry> Entries(uint64_t term, const std::vector<std::string>& data) {
  std::vector<StoredEntry> out;
  for (const auto& d : data) out.push_back(StoredEntry{term, 1, d});
  return out;
}

TEST(LogStoreTest, AppendTruncateCompactAndReopen) {
  TempDir tmp;
  std::string path = tmp.Sub("logs.dat");
  {
    auto log = LogStore::Open(path);
    ASSERT_TRUE(log.ok()) << log.error().Text();
    EXPECT_EQ((*log)->FirstIndex(), 0u);
    EXPECT_EQ((*log)->LastIndex(), 0u);
    ASSERT_TRUE((*log)->Append(1, Entries(1, {"a", "b", "c", "d", "e"})).ok());
    EXPECT_EQ((*log)->FirstIndex(), 1u);
    EXPECT_EQ((*log)->LastIndex(), 5u);
    // Appending inside the log replaces the tail from there.
    ASSERT_TRUE((*log)->Append(4, Entries(2, {"D"})).ok());
    EXPECT_EQ((*log)->LastIndex(), 4u);
    EXPECT_EQ(*(*log)->TermAt(4), 2u);
    EXPECT_EQ(*(*log)->TermAt(5), 0u);
    ASSERT_TRUE((*log)->DeleteFrom(4).ok());
    ASSERT_TRUE((*log)->DeleteUpTo(1).ok());
    EXPECT_EQ((*log)->FirstIndex(), 2u);
    EXPECT_EQ((*log)->LastIndex(), 3u);
  }
  EXPECT_EQ(ModeOf(path), 0600);
  auto log = LogStore::Open(path);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ((*log)->FirstIndex(), 2u);
  EXPECT_EQ((*log)->LastIndex(), 3u);
  auto all = ReadAll(**log);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, 2u);
  EXPECT_EQ(all[0].second, (LogEntry{1, EntryType::Command, "b"}));
  EXPECT_EQ(all[1].second.data, "c");
  // Deleting everything leaves an empty log.
  ASSERT_TRUE((*log)->DeleteFrom(0).ok());
  EXPECT_EQ((*log)->LastIndex(), 0u);
  EXPECT_TRUE(ReadAll(**log).empty());
}

// Many commits with the copy into the main file running beside them: every
// entry is there after a reopen.
// While commits keep coming, the write-ahead log is copied into the main
// file and starts again from its beginning, so that it stays short (else
// it grows for as long as the node runs), and no entry is lost on the way.
TEST(LogStoreTest, KeepsEveryEntryAcrossCheckpoints) {
  TempDir tmp;
  std::string path = tmp.Sub("logs.dat");
  std::string big(4096, 'x');
  {
    auto log = LogStore::Open(path, LogStoreOptions{.vfs = {}, .checkpoint_pages = 8, .wal_reserve_bytes = 0});
    ASSERT_TRUE(log.ok());
    uintmax_t longest_wal = 0;
    for (uint64_t i = 1; i <= 300; ++i) {
      big[0] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE((*log)->Append(i, {StoredEntry{1, 1, big}}).ok()) << i;
      longest_wal = std::max(longest_wal, std::filesystem::file_size(path + "-wal"));
    }
    // 300 commits of two pages or more would leave over 2.4 MB in the log.
    EXPECT_LT(longest_wal, uintmax_t{1} << 20);
    EXPECT_TRUE(merrow::testing::Eventually([&] { return std::filesystem::file_size(path) > 300 * 4096; }))
        << std::filesystem::file_size(path);
    ASSERT_TRUE((*log)->DeleteUpTo(100).ok());
  }
  auto log = LogStore::Open(path);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  EXPECT_EQ((*log)->FirstIndex(), 101u);
  EXPECT_EQ((*log)->LastIndex(), 300u);
  auto all = ReadAll(**log);
  ASSERT_EQ(all.size(), 200u);
  for (auto& [i, e] : all) ASSERT_EQ(e.data[0], static_cast<char>('a' + i % 26)) << i;
}

// A crash while the last commit was being written leaves a torn tail in the
// write-ahead log: it fails its checksums, the commit is dropped, and the
// commits before it stay. Without reserved room the log's file ends with its
// last frame; with it, zeros follow the last frame.
TEST(LogStoreTest, TornTailIsDroppedOnOpen) {
  struct Case {
    const char* name;
    int64_t reserve;
    std::function<void(const std::string& wal)> tear;
  };
  auto resize = [](const std::string& wal, std::uintmax_t cut) {
    std::filesystem::resize_file(wal, std::filesystem::file_size(wal) - cut);
  };
  // Flips a byte 50 bytes before the end of the last frame (the file's end,
  // or where the reserved zeros begin).
  auto flip = [](const std::string& wal, bool skip_zeros) {
    std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t end = all.size();
    if (skip_zeros) {
      while (end > 0 && all[end - 1] == '\0') --end;
    }
    ASSERT_GT(end, 50u);
    f.clear();
    f.seekp(static_cast<std::streamoff>(end - 50));
    char c = static_cast<char>(all[end - 50] ^ 0x5a);
    f.write(&c, 1);
  };
  Case cases[] = {
      {"cut inside the last frame", 0, [&](const std::string& wal) { resize(wal, 100); }},
      {"last frame's header only", 0, [&](const std::string& wal) { resize(wal, 4096); }},
      {"a byte of the last frame changed", 0, [&](const std::string& wal) { flip(wal, false); }},
      {"room reserved, a byte of the last frame changed", int64_t{1} << 20,
       [&](const std::string& wal) { flip(wal, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, copy;
    LogStoreOptions options{.vfs = {}, .checkpoint_pages = 256, .wal_reserve_bytes = c.reserve};
    auto log = LogStore::Open(tmp.Sub("logs.dat"), options);
    ASSERT_TRUE(log.ok());
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE((*log)->Append(i, Entries(1, {std::string(200, 'a')})).ok());
    // The files as a crash would leave them: every commit is synced.
    for (const char* name : {"logs.dat", "logs.dat-wal"}) {
      std::filesystem::copy_file(tmp.Sub(name), copy.Sub(name));
    }
    EXPECT_GE(std::filesystem::file_size(copy.Sub("logs.dat-wal")), static_cast<uintmax_t>(c.reserve));
    c.tear(copy.Sub("logs.dat-wal"));
    auto torn = LogStore::Open(copy.Sub("logs.dat"), options);
    ASSERT_TRUE(torn.ok()) << torn.error().Text();
    EXPECT_EQ((*torn)->FirstIndex(), 1u);
    EXPECT_EQ((*torn)->LastIndex(), 2u);
    EXPECT_EQ(ReadAll(**torn).size(), 2u);
    ASSERT_TRUE((*torn)->Append(3, Entries(2, {"again"})).ok());
    EXPECT_EQ(*(*torn)->TermAt(3), 2u);
  }
}

// Through the crash layer: a power loss keeps what a returned write synced,
// and a store that does not sync loses it.
TEST(LogStoreTest, CrashKeepsSyncedWritesOnly) {
  TempDir tmp;
  std::string path = tmp.Sub("logs.dat");
  LogStoreOptions crashy{.vfs = CrashVfsName(), .checkpoint_pages = 4096};
  {
    auto log = LogStore::Open(path, crashy);
    ASSERT_TRUE(log.ok()) << log.error().Text();
    ASSERT_TRUE((*log)->Append(1, Entries(1, {"a", "b"})).ok());
    ASSERT_TRUE((*log)->Append(3, Entries(1, {"c"})).ok());
    CrashFilesBelow(tmp.path());
    EXPECT_FALSE((*log)->Append(4, Entries(1, {"d"})).ok());  // nothing is durable after the crash
  }
  {
    auto log = LogStore::Open(path, crashy);
    ASSERT_TRUE(log.ok()) << log.error().Text();
    EXPECT_EQ((*log)->LastIndex(), 3u);
    EXPECT_EQ(ReadAll(**log).size(), 3u);
  }
  // The layer itself: written and not synced is lost.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, CrashVfsName()), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA synchronous=OFF; INSERT INTO log VALUES(4, 1, 1, x'64');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  CrashFilesBelow(tmp.path());
  sqlite3_close(db);
  auto log = LogStore::Open(path, crashy);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  EXPECT_EQ((*log)->LastIndex(), 3u);
}

TEST(LogStoreTest, OpenFailureNamesTheFile) {
  TempDir tmp;
  auto log = LogStore::Open(tmp.Sub("missing/logs.dat"));
  ASSERT_FALSE(log.ok());
  EXPECT_THAT(log.error().Text(), ::testing::HasSubstr("missing/logs.dat"));
}

TEST(StableStoreTest, TermAndVotePersist) {
  TempDir tmp;
  std::string path = tmp.Sub("stable.dat");
  {
    auto s = StableStore::Open(path);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->term(), 0u);
    EXPECT_EQ((*s)->vote(), 0u);
    ASSERT_TRUE((*s)->SetTerm(5).ok());
    ASSERT_TRUE((*s)->SetVote(77).ok());
  }
  EXPECT_EQ(ModeOf(path), 0600);
  auto s = StableStore::Open(path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->term(), 5u);
  EXPECT_EQ((*s)->vote(), 77u);
  // A new term clears the vote.
  ASSERT_TRUE((*s)->SetTerm(6).ok());
  EXPECT_EQ((*s)->vote(), 0u);
}

base::Result<SnapshotMeta> PutSnapshot(FileSnapshotStore& store, uint64_t index, const std::string& data) {
  std::string_view parts[] = {std::string_view(data).substr(0, 2), std::string_view(data).substr(2)};
  std::vector<ConfigServer> conf = {{11, "a:1", Role::Voter}, {12, "b:1", Role::Standby}};
  return store.Put(index, 3, conf, index - 1, parts);
}

TEST(SnapshotStoreTest, KeepsTheThreeNewestAndReadsThemBack) {
  TempDir tmp;
  auto store = FileSnapshotStore::Create(tmp.path(), 3);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  for (uint64_t i = 1; i <= 5; ++i) {
    auto put = PutSnapshot(**store, i * 10, "state-" + std::to_string(i));
    ASSERT_TRUE(put.ok()) << put.error().Text();
  }
  auto list = (*store)->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].index, 50u);
  EXPECT_EQ(list[1].index, 40u);
  EXPECT_EQ(list[2].index, 30u);
  auto latest = (*store)->OpenLatest();
  ASSERT_TRUE(latest.ok());
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->data, "state-5");
  EXPECT_EQ((*latest)->meta.term, 3u);
  EXPECT_EQ((*latest)->meta.configuration_index, 49u);
  EXPECT_EQ((*latest)->meta.configuration,
            (std::vector<ConfigServer>{{11, "a:1", Role::Voter}, {12, "b:1", Role::Standby}}));

  std::string dir = tmp.Sub("snapshots");
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(dir + "/" + list[0].id), 0700);
  EXPECT_EQ(ModeOf(dir + "/" + list[0].id + "/state.bin"), 0600);
  EXPECT_EQ(ModeOf(dir + "/" + list[0].id + "/meta.json"), 0600);
}

TEST(SnapshotStoreTest, DamagedSnapshotsAreSkippedAndLeftoversRemoved) {
  TempDir tmp;
  auto store = FileSnapshotStore::Create(tmp.path(), 3);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(PutSnapshot(**store, 10, "first").ok());
  ASSERT_TRUE(PutSnapshot(**store, 20, "second").ok());
  auto third = PutSnapshot(**store, 30, "third");
  ASSERT_TRUE(third.ok());
  std::string dir = tmp.Sub("snapshots");
  // The newest one's data changed on disk, the middle one's meta is garbage.
  std::ofstream(dir + "/" + third->id + "/state.bin") << "thirD";
  auto list = (*store)->List();
  ASSERT_EQ(list.size(), 3u);
  std::ofstream(dir + "/" + list[1].id + "/meta.json") << "{not json";
  auto latest = (*store)->OpenLatest();
  ASSERT_TRUE(latest.ok());
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->meta.index, 10u);
  EXPECT_EQ((*latest)->data, "first");

  // An interrupted write leaves a ".tmp" directory; the next store removes it.
  std::filesystem::create_directory(dir + "/3-40-123.tmp");
  ASSERT_TRUE(FileSnapshotStore::Create(tmp.path(), 3).ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/3-40-123.tmp"));
}

TEST(IdentityTest, NumericIdsAndAddresses) {
  configuration::ScopedOverride config;
  EXPECT_EQ(NumericIdOf("host-1"), NumericIdOf(std::string("host-1")));
  EXPECT_NE(NumericIdOf("host-1"), NumericIdOf("host-2"));
  EXPECT_NE(NumericIdOf(""), 0u);
  struct Case {
    std::string address, id;
  } cases[] = {{"host-1:8080", "host-1"}, {"10.0.0.7:9000", "10.0.0.7"}, {"plain", "plain"}, {":8080", ""}};
  for (const auto& c : cases) EXPECT_EQ(ServerIdFromAddress(c.address), c.id) << c.address;
  config.Set(configuration::GRPC_LISTEN_PORT, "9123");
  EXPECT_EQ(ServerAddressOf("host-1"), "host-1:9123");
}

TEST(SettingsTest, TimingsAndTheirLibraryForm) {
  struct Case {
    bool unit_test;
    base::Duration heartbeat, election, lease, bootstrap_wait;
    unsigned lib_heartbeat_ms, lib_election_ms;
  } cases[] = {
      {true, 100ms, 150ms, 80ms, 250ms, 10, 150},
      {false, 1s, 1s, 500ms, 2s, 50, 1000},
  };
  for (const auto& c : cases) {
    Timings t = TimingsFor(c.unit_test);
    EXPECT_EQ(t.heartbeat_timeout, c.heartbeat);
    EXPECT_EQ(t.election_timeout, c.election);
    EXPECT_EQ(t.commit_timeout, 50ms);
    EXPECT_EQ(t.leader_lease_timeout, c.lease);
    EXPECT_EQ(t.BootstrapWait(), c.bootstrap_wait);
    LibraryTimings lib = ToLibraryTimings(t);
    EXPECT_EQ(lib.heartbeat_ms, c.lib_heartbeat_ms);
    EXPECT_EQ(lib.election_ms, c.lib_election_ms);
  }
}

// Every message survives the trip into the library's form and back, which
// is what a transport relies on.
TEST(MessageTest, RoundTripThroughTheLibraryForm) {
  std::vector<Message> messages = {
      {7, "a:1", msg::AppendEntries{5, 10, 4, 9, {{4, EntryType::Command, "x"}, {5, EntryType::Barrier, ""}}}},
      {7, "a:1", msg::AppendEntries{5, 10, 4, 9, {}}},
      {8, "b:1", msg::AppendEntriesResult{5, 0, 12}},
      {9, "c:1", msg::RequestVote{6, 9, 12, 5, true, false}},
      {9, "c:1", msg::RequestVoteResult{6, true, msg::PreVote::No}},
      {7, "a:1", msg::InstallSnapshot{5, 100, 4, {{7, "a:1", Role::Voter}, {8, "b:1", Role::Spare}}, 90, "state"}},
      {7, "a:1", msg::TimeoutNow{5, 12, 5}},
  };
  for (const Message& m : messages) {
    raft_message raw;
    std::string address;
    ASSERT_EQ(ToRaftMessage(Message(m), &raw, &address), 0);
    EXPECT_EQ(FromRaftMessage(raw), m) << raw.type;
    if (raw.type == RAFT_IO_APPEND_ENTRIES && raw.append_entries.n_entries > 0) {
      raft_free(raw.append_entries.entries[0].batch);
      raft_free(raw.append_entries.entries);
    } else if (raw.type == RAFT_IO_INSTALL_SNAPSHOT) {
      raft_configuration_close(&raw.install_snapshot.conf);
      raft_free(raw.install_snapshot.data.base);
    }
  }
}

TEST(EventLoopTest, RunsTasksInOrderTicksAndStops) {
  auto loop = EventLoop::Start(nullptr);
  std::vector<int> seen;
  std::atomic<int> ticks{0}, hooks{0};
  std::promise<void> done;
  loop->Post([&] {
    EXPECT_TRUE(loop->InLoop());
    loop->SetAfterEach([&] { ++hooks; });
    loop->SetTicker(5ms, [&] { ++ticks; });
  });
  for (int i = 0; i < 100; ++i) loop->Post([&, i] { seen.push_back(i); });
  loop->Post([&] { done.set_value(); });
  done.get_future().wait();
  for (int i = 0; i < 200 && ticks < 3; ++i) std::this_thread::sleep_for(5ms);
  loop->Stop();
  EXPECT_FALSE(loop->InLoop());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_GE(ticks.load(), 3);
  EXPECT_GE(hooks.load(), 100);
  EXPECT_FALSE(loop->Post([] {}));
}

// RunOrPost: on an idle loop the task, the hook and what the task posts run
// on the calling thread before the call returns; while a task runs (or
// from inside one, of any loop) it queues like Post, in order; Stop waits
// for a task running on another thread.
TEST(EventLoopTest, RunOrPostRunsOnTheCallerWhenIdle) {
  auto loop = EventLoop::Start(nullptr);
  auto other = EventLoop::Start(nullptr);
  std::atomic<int> hooks{0};
  loop->SetAfterEach([&] { ++hooks; });
  auto me = std::this_thread::get_id();
  std::vector<std::string> seen;
  bool in_loop = false;
  ASSERT_TRUE(loop->RunOrPost([&] {
    in_loop = loop->InLoop() && std::this_thread::get_id() == me;
    seen.push_back("task");
    loop->Post([&] { seen.push_back(std::this_thread::get_id() == me ? "posted here" : "posted elsewhere"); });
  }));
  EXPECT_TRUE(in_loop);
  EXPECT_FALSE(loop->InLoop());
  EXPECT_EQ(seen, (std::vector<std::string>{"task", "posted here"}));
  EXPECT_EQ(hooks.load(), 2);

  // Busy: a task holds the loop; RunOrPost and Post queue behind it, in order.
  seen.clear();
  std::promise<void> release, blocked;
  std::shared_future<void> released = release.get_future().share();
  loop->Post([&, released] {
    blocked.set_value();
    released.wait();
    seen.push_back("blocker");
  });
  blocked.get_future().wait();
  loop->RunOrPost([&] { seen.push_back("a"); });
  loop->Post([&] { seen.push_back("b"); });
  loop->RunOrPost([&] { seen.push_back("c"); });
  EXPECT_EQ(seen.size(), 0u);
  release.set_value();

  // Inside a task of another loop: queued, not run in the middle of it.
  std::promise<std::vector<std::string>> nested;
  other->Post([&] {
    std::vector<std::string> order;
    std::promise<void> ran;
    loop->RunOrPost([&] {
      seen.push_back("d");
      ran.set_value();
    });
    order.push_back("other's task");
    ran.get_future().wait();
    nested.set_value(order);
  });
  EXPECT_EQ(nested.get_future().get(), std::vector<std::string>{"other's task"});
  EXPECT_EQ(seen, (std::vector<std::string>{"blocker", "a", "b", "c", "d"}));

  // Stop while a task runs on another thread: it finishes first.
  std::promise<void> running;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    loop->RunOrPost([&] {
      running.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  });
  running.get_future().wait();
  loop->Stop();
  EXPECT_TRUE(finished.load());
  caller.join();
  EXPECT_FALSE(loop->RunOrPost([] {}));
  other->Stop();
}

// A ticker set by a task that runs on the handing thread (the node starts
// the library from whatever thread runs its task) ticks, although the loop
// thread was asleep with no ticker when it was set.
TEST(EventLoopTest, TickerSetOnTheHandingThreadTicks) {
  auto loop = EventLoop::Start(nullptr);
  std::promise<void> first;
  loop->Post([&] { first.set_value(); });
  first.get_future().wait();
  auto me = std::this_thread::get_id();
  std::atomic<int> ticks{0};
  bool set_here = false;
  // The loop thread may still be finishing the task before; then the task
  // runs there and is tried again, once the loop thread has had a moment.
  for (int i = 0; i < 100 && !set_here; ++i) {
    if (i > 0) std::this_thread::sleep_for(1ms);
    std::promise<void> ran;
    loop->RunOrPost([&] {
      if (std::this_thread::get_id() == me) {
        set_here = true;
        loop->SetTicker(5ms, [&] { ++ticks; });
      }
      ran.set_value();
    });
    ran.get_future().wait();
  }
  ASSERT_TRUE(set_here);
  EXPECT_TRUE(merrow::testing::Eventually([&] { return ticks.load() >= 2; }, 2s));
  loop->Stop();
}

// Back-pressure: WhenRoom runs at once while the queue is short, else on the
// loop once it has shrunk below the limit, and a waiter left when the loop
// stops runs then (its stream must not hang).
TEST(EventLoopTest, WhenRoomWaitsForTheQueueToShrink) {
  auto loop = EventLoop::Start(nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  loop->Post([released, &blocked] {
    blocked.set_value();
    released.wait();
  });
  blocked.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) loop->Post([&] { ++ran; });
  std::atomic<int> room_at{-1};  // tasks run when the waiter ran
  std::atomic<bool> on_loop{false};
  loop->WhenRoom(2, [&] {
    room_at = ran.load();
    on_loop = loop->InLoop();
  });
  bool at_once = false;
  loop->WhenRoom(4, [&] { at_once = true; });
  EXPECT_TRUE(at_once);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(room_at.load(), -1);
  release.set_value();
  ASSERT_TRUE(merrow::testing::Eventually([&] { return room_at.load() >= 0; }));
  EXPECT_EQ(room_at.load(), 1);  // two left queued: the queue is below the limit
  EXPECT_TRUE(on_loop.load());

  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  std::promise<void> started;
  loop->Post([held, &started] {
    started.set_value();
    held.wait_for(200ms);
  });
  started.get_future().wait();
  loop->Post([] {});
  bool at_stop = false;
  loop->WhenRoom(1, [&] { at_stop = true; });
  loop->Stop();
  EXPECT_TRUE(at_stop);
}

// Completions come back in the order of the writes, from the writer thread:
// appends around a truncation, a snapshot stored between appends, and the
// close after everything queued before it. The library takes the last
// completed append as the end of its stored log, so an older completion
// arriving last would move it back.
TEST(RaftIoTest, CompletionsKeepTheOrderOfTheWrites) {
  TempDir dir;
  auto log = LogStore::Open(dir.Sub("logs.dat"));
  auto stable = StableStore::Open(dir.Sub("stable.dat"));
  auto snaps = FileSnapshotStore::Create(dir.path(), kRetainSnapshots);
  ASSERT_TRUE(log.ok() && stable.ok() && snaps.ok());
  auto loop = EventLoop::Start(nullptr);
  RaftIo io(loop, log->get(), stable->get(), snaps->get(), std::make_shared<NullTransport>(),
            base::Logger::NewNop());
  std::vector<char> completed;  // on the loop
  struct Append {
    raft_io_append req{};
    char data = 0;
    raft_entry entry{};
    std::vector<char>* completed = nullptr;
  };
  std::vector<Append> appends(40);
  for (size_t i = 0; i < appends.size(); ++i) {
    Append& a = appends[i];
    a.data = static_cast<char>('A' + i);
    a.entry = raft_entry{1, RAFT_COMMAND, raft_buffer{&a.data, 1}, nullptr};
    a.req.data = &a;
    a.completed = &completed;
  }
  auto cb = [](raft_io_append* req, int status) {
    EXPECT_EQ(status, 0);
    auto* a = static_cast<Append*>(req->data);
    a->completed->push_back(a->data);
  };
  char snapshot_data[] = "state";
  raft_buffer snapshot_buf{snapshot_data, 5};
  raft_snapshot snapshot{};
  snapshot.index = 5;
  snapshot.term = 1;
  raft_configuration_init(&snapshot.configuration);
  ASSERT_EQ(raft_configuration_add(&snapshot.configuration, 1, "host-1:1", RAFT_VOTER), 0);
  snapshot.bufs = &snapshot_buf;
  snapshot.n_bufs = 1;
  raft_io_snapshot_put put{};
  put.data = &completed;
  std::promise<void> closed;
  ASSERT_TRUE(loop->Post([&] {
    raft_io* rio = io.io();
    for (size_t i = 0; i < 20; ++i) ASSERT_EQ(rio->append(rio, &appends[i].req, &appends[i].entry, 1, cb), 0);
    ASSERT_EQ(rio->truncate(rio, 11), 0);  // entries 11-20 go
    ASSERT_EQ(rio->snapshot_put(rio, 2, &put, &snapshot,
                                [](raft_io_snapshot_put* req, int status) {
                                  EXPECT_EQ(status, 0);
                                  static_cast<std::vector<char>*>(req->data)->push_back('S');
                                }),
              0);
    for (size_t i = 20; i < 40; ++i) ASSERT_EQ(rio->append(rio, &appends[i].req, &appends[i].entry, 1, cb), 0);
    rio->data = &closed;
    rio->close(rio, [](raft_io* rio) { static_cast<std::promise<void>*>(rio->data)->set_value(); });
  }));
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  loop->Stop();
  std::string order(completed.begin(), completed.end());
  std::string want;
  for (size_t i = 0; i < 20; ++i) want += static_cast<char>('A' + i);
  want += 'S';
  for (size_t i = 20; i < 40; ++i) want += static_cast<char>('A' + i);
  EXPECT_EQ(order, want);
  // Entries 1-10, then 20 more from index 11; the snapshot at 5 with 2
  // trailing entries left 4 and later.
  auto stored = ReadAll(**log);
  ASSERT_EQ(stored.size(), 27u);
  EXPECT_EQ(stored.front().first, 4u);
  EXPECT_EQ(stored[6].second.data, "J");
  EXPECT_EQ(stored[7].second.data, "U");
  EXPECT_EQ(stored.back().first, 30u);
  raft_configuration_close(&snapshot.configuration);
}

}  // namespace
}  // namespace merrow::raft
