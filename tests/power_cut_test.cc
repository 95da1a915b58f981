// Power cuts at every point of a run. A SIGKILL leaves the kernel's page
// cache intact, so only a model shows what a power cut would lose: every
// changing system call of a real run is recorded through the seam, in the
// netmail directory as in the hold directory, and for each point of the run
// the model builds the directory states a cut there could leave. Whatever
// no fsync has made durable may be lost:
//  - the entries changed (made, renamed, deleted) since a directory's last
//    fsync: with each directory's order alone, a prefix of its changes
//    survives, regardless of the other's; with the whole file system's
//    order (a journal of all metadata, as ext4 and XFS keep), one prefix of
//    all changes survives, and a directory's fsync makes every earlier
//    change durable too; syncfs makes everything durable;
//  - per file, data written since its last fsync or fdatasync: the file
//    then holds what it held at that fsync, or nothing if it was never
//    synced.
// In every such state each message is complete somewhere (under its name or
// a claim in netmail, or in hold) and no hold file is truncated; after the
// next run on that state each message is in exactly one place, none
// truncated, no hidden file left but the lock files; and, with the whole
// file system's order, none in both directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/hidden_names.h"
#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "message_writer.h"
#include "support/exactly_once.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/run_here.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace msgshift {
namespace {

// What a power cut leaves: directory -> name -> content.
using DiskState = std::map<std::string, std::map<std::string, std::string>>;

// How far the file system keeps the order of metadata changes across a cut.
enum class Order {
  // Each directory's changes survive as a prefix of them, in the order they
  // were made, but one directory's regardless of another's.
  kEachDirectory,
  // All changes survive as one prefix, in the order they were made (a
  // journal of the whole file system, as ext4 and XFS keep): a directory's
  // fsync makes every change before its last one durable too.
  kWhole,
};

class PowerCutModel {
 public:
  using FileId = int;

  // A file that was on stable storage before the run, data and entry.
  void AddDurable(const std::string& dir, const std::string& name, const std::string& data) {
    FileId id = NewFile();
    files_[id].data = files_[id].synced = data;
    dirs_[dir].initial[name] = id;
  }
  void AddDirectory(const std::string& dir) { dirs_[dir]; }
  bool Watches(const std::string& dir) const { return dirs_.count(dir) != 0; }

  // The changes of a run, in the order it makes them.
  FileId Create(const std::string& dir, const std::string& name) {
    FileId id = NewFile();
    Change(dir, {Op::kLink, name, {}, id});
    return id;
  }
  void SetData(FileId id, const std::string& data) {
    if (files_[id].data != data) files_[id].dirty = true;
    files_[id].data = data;
  }
  void SyncFile(FileId id) {
    files_[id].synced = files_[id].data;
    files_[id].dirty = false;
  }
  void Rename(const std::string& dir, const std::string& from, const std::string& to) {
    Change(dir, {Op::kRename, from, to, 0});
  }
  // A second name in `dir` for what `from` names there.
  void Link(const std::string& dir, const std::string& from, const std::string& to) {
    Change(dir, {Op::kLink, to, {}, Current(dir, from)});
  }
  void Unlink(const std::string& dir, const std::string& name) {
    Change(dir, {Op::kUnlink, name, {}, 0});
  }
  void SyncDirectory(const std::string& dir) {
    Directory& d = dirs_[dir];
    d.synced = d.ops.size();
    if (!d.ops.empty()) whole_durable_ = std::max(whole_durable_, d.ops.back().seq + 1);
  }
  // Everything on the file system made durable (syncfs).
  void SyncEverything() {
    for (auto& [dir, d] : dirs_) d.synced = d.ops.size();
    whole_durable_ = next_seq_;
    for (auto& [id, file] : files_) SyncFile(id);
  }

  // The file a name stands for now, as the running program sees it; -1 for
  // none.
  FileId Current(const std::string& dir, const std::string& name) const {
    auto found = dirs_.find(dir);
    if (found == dirs_.end()) return -1;
    Entries entries = found->second.Kept(found->second.ops.size());
    auto it = entries.find(name);
    return it == entries.end() ? -1 : it->second;
  }

  // Every state a power cut now could leave.
  std::vector<DiskState> CutStates(Order order = Order::kEachDirectory) const {
    std::vector<DiskState> states;
    if (order == Order::kWhole) {
      for (long prefix = whole_durable_; prefix <= next_seq_; ++prefix) {
        std::map<std::string, size_t> kept;
        for (const auto& [dir, d] : dirs_) {
          kept[dir] = static_cast<size_t>(std::count_if(
              d.ops.begin(), d.ops.end(), [&](const Op& op) { return op.seq < prefix; }));
        }
        AddStates(kept, states);
      }
      return states;
    }
    std::map<std::string, size_t> kept;  // Changes kept per directory.
    for (const auto& [dir, d] : dirs_) kept[dir] = d.synced;
    do {
      AddStates(kept, states);
    } while (Next(kept));
    return states;
  }

 private:
  using Entries = std::map<std::string, FileId>;
  struct Op {
    enum Kind { kLink, kRename, kUnlink } kind;
    std::string name;
    std::string to;  // For a rename.
    FileId file;     // For a link.
    long seq = 0;    // Its place among all changes of the run.
  };
  struct Directory {
    Entries initial;      // As it was before the run.
    std::vector<Op> ops;  // Made since, in order.
    size_t synced = 0;    // How many of them its last fsync made durable.

    Entries Kept(size_t count) const {
      Entries entries = initial;
      for (size_t k = 0; k < count; ++k) Apply(ops[k], entries);
      return entries;
    }
  };
  struct File {
    std::string data;    // What the running program sees.
    std::string synced;  // What its last fsync made durable.
    bool dirty = false;
  };

  FileId NewFile() {
    files_[next_id_] = File();
    return next_id_++;
  }
  void Change(const std::string& dir, Op op) {
    op.seq = next_seq_++;
    dirs_[dir].ops.push_back(std::move(op));
  }

  // The states of the directories with `kept` changes each: each dirty
  // file's data kept or lost, one bit each.
  void AddStates(const std::map<std::string, size_t>& kept, std::vector<DiskState>& states) const {
    std::map<std::string, Entries> entries;
    std::vector<FileId> dirty;
    for (const auto& [dir, count] : kept) {
      Entries& e = entries[dir] = dirs_.at(dir).Kept(count);
      for (const auto& [name, id] : e) {
        if (files_.at(id).dirty && std::find(dirty.begin(), dirty.end(), id) == dirty.end()) {
          dirty.push_back(id);
        }
      }
    }
    for (unsigned long lost = 0; lost < (1UL << dirty.size()); ++lost) {
      DiskState state;
      for (const auto& [dir, e] : entries) {
        auto& contents = state[dir];
        for (const auto& [name, id] : e) {
          size_t bit = std::find(dirty.begin(), dirty.end(), id) - dirty.begin();
          bool data_lost = bit < dirty.size() && (lost >> bit & 1) != 0;
          contents[name] = data_lost ? files_.at(id).synced : files_.at(id).data;
        }
      }
      states.push_back(std::move(state));
    }
  }

  static void Apply(const Op& op, Entries& entries) {
    switch (op.kind) {
      case Op::kLink:
        entries[op.name] = op.file;
        break;
      case Op::kRename: {
        auto it = entries.find(op.name);
        if (it == entries.end()) break;
        FileId id = it->second;
        entries.erase(it);
        entries[op.to] = id;
        break;
      }
      case Op::kUnlink:
        entries.erase(op.name);
        break;
    }
  }

  // The next combination of kept counts, each from its synced count to its
  // number of changes.
  bool Next(std::map<std::string, size_t>& kept) const {
    for (auto& [dir, count] : kept) {
      const Directory& d = dirs_.at(dir);
      if (count < d.ops.size()) {
        ++count;
        return true;
      }
      count = d.synced;
    }
    return false;
  }

  std::map<std::string, Directory> dirs_;
  std::map<FileId, File> files_;
  FileId next_id_ = 0;
  long next_seq_ = 0;
  long whole_durable_ = 0;  // kWhole: every change before this one is durable.
};

// One directory's state.
DiskState In(const std::string& dir, std::map<std::string, std::string> contents) {
  return DiskState{{dir, std::move(contents)}};
}

DiskState In(const std::string& dir, std::map<std::string, std::string> contents,
             const std::string& other_dir, std::map<std::string, std::string> other_contents) {
  return DiskState{{dir, std::move(contents)}, {other_dir, std::move(other_contents)}};
}

std::set<DiskState> CutSet(const PowerCutModel& model, Order order = Order::kEachDirectory) {
  std::vector<DiskState> states = model.CutStates(order);
  return std::set<DiskState>(states.begin(), states.end());
}

// The model itself, on the sequences a copy is made of.
TEST(PowerCutModelTest, UnsyncedDataAndEntriesMayBeLostInTheOrderOfEachDirectory) {
  const std::string kData = "message";
  {
    SCOPED_TRACE("written and renamed, nothing synced");
    PowerCutModel model;
    model.AddDirectory("hold");
    PowerCutModel::FileId id = model.Create("hold", ".tmp");
    model.SetData(id, kData);
    model.Rename("hold", ".tmp", "1.msg");
    EXPECT_EQ(CutSet(model),
              (std::set<DiskState>{In("hold", {}), In("hold", {{".tmp", ""}}),
                                   In("hold", {{".tmp", kData}}), In("hold", {{"1.msg", ""}}),
                                   In("hold", {{"1.msg", kData}})}));
  }
  {
    SCOPED_TRACE("data synced before the rename, the directory not");
    PowerCutModel model;
    model.AddDirectory("hold");
    PowerCutModel::FileId id = model.Create("hold", ".tmp");
    model.SetData(id, kData);
    model.SyncFile(id);
    model.Rename("hold", ".tmp", "1.msg");
    EXPECT_EQ(CutSet(model), (std::set<DiskState>{In("hold", {}), In("hold", {{".tmp", kData}}),
                                                  In("hold", {{"1.msg", kData}})}));
    model.SyncDirectory("hold");
    EXPECT_EQ(CutSet(model), (std::set<DiskState>{In("hold", {{"1.msg", kData}})}));
    // Data written after its fsync goes back to what was synced.
    model.SetData(id, kData + " and more");
    EXPECT_EQ(CutSet(model), (std::set<DiskState>{In("hold", {{"1.msg", kData}}),
                                                  In("hold", {{"1.msg", kData + " and more"}})}));
  }
  {
    SCOPED_TRACE("two directories: neither's changes wait for the other's");
    PowerCutModel model;
    model.AddDurable("netmail", "1.msg", kData);
    model.AddDirectory("hold");
    PowerCutModel::FileId id = model.Create("hold", "1.msg");
    model.SetData(id, kData);
    model.SyncFile(id);
    model.Unlink("netmail", "1.msg");
    std::set<DiskState> states = CutSet(model);
    EXPECT_EQ(states.size(), 4u);
    EXPECT_TRUE(states.count(In("netmail", {}, "hold", {}))) << "the loss a fsync must prevent";
    model.SyncDirectory("hold");
    EXPECT_FALSE(CutSet(model).count(In("netmail", {}, "hold", {})));
  }
  {
    SCOPED_TRACE("the whole file system in order: a change survives only with all before it");
    PowerCutModel model;
    model.AddDurable("netmail", "1.msg", kData);
    model.AddDirectory("hold");
    PowerCutModel::FileId id = model.Create("hold", "1.msg");
    model.SetData(id, kData);
    model.SyncFile(id);
    model.Unlink("netmail", "1.msg");
    const DiskState kBefore = In("netmail", {{"1.msg", kData}}, "hold", {});
    const DiskState kBoth = In("netmail", {{"1.msg", kData}}, "hold", {{"1.msg", kData}});
    const DiskState kMoved = In("netmail", {}, "hold", {{"1.msg", kData}});
    EXPECT_EQ(CutSet(model, Order::kWhole), (std::set<DiskState>{kBefore, kBoth, kMoved}));
    model.SyncDirectory("hold");
    EXPECT_EQ(CutSet(model, Order::kWhole), (std::set<DiskState>{kBoth, kMoved}))
        << "the duplicate a fsync of the netmail directory must prevent";
    model.SyncDirectory("netmail");
    EXPECT_EQ(CutSet(model, Order::kWhole), (std::set<DiskState>{kMoved}));
  }
  {
    SCOPED_TRACE("in order, a directory's fsync makes every earlier change durable");
    PowerCutModel model;
    model.AddDurable("netmail", "1.msg", kData);
    model.AddDirectory("hold");
    model.Rename("netmail", "1.msg", ".claim");
    PowerCutModel::FileId id = model.Create("hold", "1.msg");
    model.SetData(id, kData);
    model.SyncFile(id);
    model.SyncDirectory("hold");
    EXPECT_EQ(
        CutSet(model, Order::kWhole),
        (std::set<DiskState>{In("netmail", {{".claim", kData}}, "hold", {{"1.msg", kData}})}));
    EXPECT_EQ(CutSet(model).size(), 2u) << "each directory alone: the claim may be undone";
    model.SyncEverything();
    EXPECT_EQ(CutSet(model).size(), 1u);
  }
  {
    SCOPED_TRACE("one directory: a later change never survives without an earlier one");
    PowerCutModel model;
    model.AddDurable("dir", "b", "B");
    PowerCutModel::FileId id = model.Create("dir", "a");
    model.SetData(id, "A");
    model.SyncFile(id);
    model.Unlink("dir", "b");
    EXPECT_EQ(CutSet(model),
              (std::set<DiskState>{In("dir", {{"b", "B"}}), In("dir", {{"a", "A"}, {"b", "B"}}),
                                   In("dir", {{"a", "A"}})}));
    EXPECT_EQ(model.Current("dir", "a"), id);
    EXPECT_EQ(model.Current("dir", "b"), -1);
  }
}

// The host path of a directory, without links; empty when it has none.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : std::string();
}

std::string PathOfDescriptor(int fd) {
  return RealPath("/proc/self/fd/" + std::to_string(fd));
}

// The whole content of an open file, read without moving its offset and
// outside the seam.
std::string ContentOf(int fd) {
  std::string bytes;
  char buffer[16384];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Feeds the model with every changing call of a run in the watched
// directories, as the seam tells them.
class Recorder : public sys::Interceptor {
 public:
  Recorder(PowerCutModel& model, std::function<void()> at_each_point)
      : model_(model), at_each_point_(std::move(at_each_point)) {}

  int Before(const sys::Event&) override { return 0; }

  void After(const sys::Event& e) override {
    if (e.injected || e.err != 0) return;
    switch (e.call) {
      case sys::Call::kOpen:
      case sys::Call::kOpenat:
        Opened(e);
        break;
      case sys::Call::kClose:
        files_.erase(e.fd);
        dirs_.erase(e.fd);
        break;
      case sys::Call::kWrite:
      case sys::Call::kPwrite:
      case sys::Call::kFtruncate:
      case sys::Call::kCopyFileRange:
        Written(e.fd);
        break;
      case sys::Call::kFsync:
      case sys::Call::kFdatasync:
        Synced(e.fd);
        break;
      case sys::Call::kSyncfs:
        model_.SyncEverything();
        Point();
        break;
      case sys::Call::kRename:
      case sys::Call::kRenameat2:
        Renamed(e);
        break;
      case sys::Call::kLinkat:
        Linked(e);
        break;
      case sys::Call::kUnlink:
      case sys::Call::kUnlinkat:
        Unlinked(e);
        break;
      default:
        break;
    }
  }

  int points() const { return points_; }
  // Changing calls in the watched directories that the model has no rule
  // for; a sound record has none.
  const std::vector<std::string>& unknown() const { return unknown_; }

 private:
  struct Place {
    std::string dir;
    std::string name;
  };

  // Where `name` relative to the directory descriptor `dir_fd` lies.
  static Place PlaceOf(int dir_fd, const char* name) {
    std::string base = dir_fd == AT_FDCWD ? RealPath(".") : PathOfDescriptor(dir_fd);
    std::filesystem::path full = std::filesystem::path(base) / name;
    return {RealPath(full.parent_path().string()), full.filename().string()};
  }

  void Point() {
    ++points_;
    at_each_point_();
  }

  void Opened(const sys::Event& e) {
    int fd = static_cast<int>(e.result);
    std::string path = PathOfDescriptor(fd);
    if (model_.Watches(path)) {
      dirs_[fd] = path;
      return;
    }
    Place place = PlaceOf(e.fd, e.name);
    if (!model_.Watches(place.dir)) return;
    PowerCutModel::FileId id = model_.Current(place.dir, place.name);
    bool created = (e.flags & O_CREAT) != 0 && (id < 0 || (e.flags & O_EXCL) != 0);
    if (created) id = model_.Create(place.dir, place.name);
    if (id < 0) return;
    files_[fd] = id;
    if (created || (e.flags & O_TRUNC) != 0) {
      model_.SetData(id, ContentOf(fd));
      Point();
    }
  }

  void Written(int fd) {
    auto it = files_.find(fd);
    if (it == files_.end()) return;
    model_.SetData(it->second, ContentOf(fd));
    Point();
  }

  void Synced(int fd) {
    if (auto it = files_.find(fd); it != files_.end()) {
      model_.SyncFile(it->second);
    } else if (auto dir = dirs_.find(fd); dir != dirs_.end()) {
      model_.SyncDirectory(dir->second);
    } else {
      return;
    }
    Point();
  }

  // A rename or link: its old and new name, when both lie in one watched
  // directory. One that leaves it, or a rename the model has no rule for
  // (an exchange), is noted as unknown.
  std::optional<std::pair<Place, Place>> NamesOf(const sys::Event& e, bool modelled) {
    Place from = PlaceOf(e.fd, e.name);
    Place to = PlaceOf(e.new_dirfd, e.new_name);
    if (!model_.Watches(from.dir) && !model_.Watches(to.dir)) return std::nullopt;
    if (from.dir != to.dir || !modelled) {
      unknown_.push_back(std::string(sys::NameOf(e.call)) + " " + e.name + " to " + e.new_name);
      return std::nullopt;
    }
    return std::make_pair(from, to);
  }

  void Renamed(const sys::Event& e) {
    if (auto names = NamesOf(e, (e.flags & ~RENAME_NOREPLACE) == 0)) {
      model_.Rename(names->first.dir, names->first.name, names->second.name);
      Point();
    }
  }

  void Linked(const sys::Event& e) {
    if (auto names = NamesOf(e, true)) {
      model_.Link(names->first.dir, names->first.name, names->second.name);
      Point();
    }
  }

  void Unlinked(const sys::Event& e) {
    Place place = PlaceOf(e.fd, e.name);
    if (!model_.Watches(place.dir)) return;
    model_.Unlink(place.dir, place.name);
    Point();
  }

  PowerCutModel& model_;
  std::function<void()> at_each_point_;
  std::map<int, PowerCutModel::FileId> files_;  // Open files in the watched directories.
  std::map<int, std::string> dirs_;             // Open watched directories.
  int points_ = 0;
  std::vector<std::string> unknown_;
};

using Message = testing::LaidMessage;

// Four received messages, one of them three copy blocks long, one not
// received, and a hold file from before at the first hold number.
std::vector<Message> Messages() {
  return testing::VariedMessages({9000, 120, 300, 4500, 60}, 2);
}

const std::string kEarlierHoldFile = msgwrite::StoredMessage({});

// Every file of a laid state gets one modification time, an hour old, as a
// copy takes its message's: the state of a cut keeps the times of what it
// keeps, and no message looks freshly written.
const time_t kLaidTime = time(nullptr) - 3600;
const timespec kFileTimes[2] = {{kLaidTime, 0}, {kLaidTime, 0}};

// Runs msgshift in the working directory, in this process.
std::string RunHere(SyncMode mode = SyncMode::kAuto, sys::Interceptor* seam = nullptr) {
  PosixPlatform host(0, nullptr);
  host.set_sync_mode(mode);
  return testing::RunHere(host, seam).console;
}

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    saved_cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    sys::SetInterceptor(nullptr);
    std::filesystem::current_path(saved_cwd_);
  }

  // A tree of netmail/, hold/ and MSGSHIFT.CFG holding `state`, made the
  // working directory.
  void Lay(const std::string& root, const DiskState& state) {
    std::filesystem::remove_all(root);
    for (const auto& [dir, contents] : state) {
      std::filesystem::create_directories(root + "/" + dir);
      for (const auto& [name, bytes] : contents) {
        std::string path = root + "/" + dir + "/" + name;
        ASSERT_TRUE(msgwrite::WriteFile(path, bytes));
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), kFileTimes, 0), 0);
      }
    }
    ASSERT_TRUE(msgwrite::WriteFile(root + "/MSGSHIFT.CFG", "netmail\r\nhold\r\n"));
    std::filesystem::current_path(root);
  }

  // Each message complete in netmail (under its name or a claim), complete
  // in hold, or both; no hold file but a temporary one that is no complete
  // message; the messages not received still in netmail under their names.
  void ExpectNothingLost(const DiskState& state, const std::string& where) {
    const auto& netmail = state.at("netmail");
    const auto& hold = state.at("hold");
    std::multiset<std::string> held;
    for (const auto& [name, bytes] : hold) {
      if (name.starts_with(".")) continue;  // A copy not yet in place, or the lock file.
      bool complete = bytes == kEarlierHoldFile;
      for (const Message& m : messages_) complete = complete || (m.received && bytes == m.bytes);
      EXPECT_TRUE(complete) << where << ": hold/" << name << " is truncated (" << bytes.size()
                            << " bytes)";
      held.insert(bytes);
    }
    for (const Message& m : messages_) {
      auto it = netmail.find(m.name);
      // A claimed message is in netmail under its claim, which the next
      // run's recovery settles.
      for (const auto& [name, bytes] : netmail) {
        HiddenName hidden = ParseHiddenName(name);
        if (it == netmail.end() && hidden.kind == HiddenKind::kMoveClaim &&
            hidden.own_name == m.name) {
          it = netmail.find(name);
        }
      }
      bool in_netmail = it != netmail.end();
      if (in_netmail) {
        EXPECT_EQ(it->second, m.bytes) << where << ": netmail/" << m.name;
      }
      if (!m.received) {
        EXPECT_TRUE(in_netmail) << where << ": " << m.name << " not received";
      }
      bool claimed = false;
      for (const auto& [name, bytes] : netmail) claimed = claimed || bytes == m.bytes;
      EXPECT_TRUE(claimed || held.count(m.bytes) != 0) << where << ": " << m.name << " lost";
    }
  }

  // The state as the host leaves it, by directory, in the tree `root`.
  static DiskState Read(const std::string& root) {
    DiskState state;
    for (const char* dir : {"netmail", "hold"}) {
      auto& contents = state[dir];
      for (const auto& entry : std::filesystem::directory_iterator(root + "/" + dir)) {
        contents[entry.path().filename().string()] = testing::ReadWhole(entry.path().string());
      }
    }
    return state;
  }

  testing::TempDir dir_;
  const std::vector<Message> messages_ = Messages();
  std::filesystem::path saved_cwd_;
};

// What a cut can leave, by the model's names for the directories.
DiskState ByDirectoryName(const DiskState& state, const std::string& netmail,
                          const std::string& hold) {
  return DiskState{{"netmail", state.at(netmail)}, {"hold", state.at(hold)}};
}

// What one recorded run gave the model to check.
struct Recording {
  std::set<DiskState> states;    // Distinct, by directory name.
  std::set<DiskState> in_order;  // Those a file system that keeps order could leave.
  size_t cut_states = 0;         // All, over every point.
  int points = 0;
};

class PowerCutRunTest : public PowerCutTest {
 protected:
  // A real run, recorded: every state a cut at any point of it could leave.
  Recording Record(SyncMode mode) {
    Recording recording;
    DiskState first{{"netmail", {}}, {"hold", {{"1.msg", kEarlierHoldFile}}}};
    for (const Message& m : messages_) first["netmail"][m.name] = m.bytes;
    Lay(dir_ / "run", first);
    std::string netmail = RealPath("netmail");
    std::string hold = RealPath("hold");
    PowerCutModel model;
    for (const auto& [dir, contents] : first) {
      const std::string& host_dir = dir == "netmail" ? netmail : hold;
      model.AddDirectory(host_dir);
      for (const auto& [name, bytes] : contents) model.AddDurable(host_dir, name, bytes);
    }
    Recorder recorder(model, [&] {
      for (const DiskState& state : model.CutStates()) {
        ++recording.cut_states;
        recording.states.insert(ByDirectoryName(state, netmail, hold));
      }
      for (const DiskState& state : model.CutStates(Order::kWhole)) {
        recording.in_order.insert(ByDirectoryName(state, netmail, hold));
      }
    });
    std::string console = RunHere(mode, &recorder);
    std::filesystem::current_path(saved_cwd_);
    EXPECT_NE(console.find("\r\nFinished  - elapsed time "), std::string::npos) << console;
    EXPECT_TRUE(recorder.unknown().empty()) << recorder.unknown()[0];
    EXPECT_GT(recorder.points(), 20) << "the run made too few changes to be recorded";
    recording.points = recorder.points();
    return recording;
  }

  static std::string Listing(const DiskState& state) {
    std::string listing;
    for (const auto& [dir, contents] : state) {
      for (const auto& [name, bytes] : contents) {
        listing += dir + "/" + name + " (" + std::to_string(bytes.size()) + " bytes)\n";
      }
    }
    return listing;
  }
};

// Each copy made durable at its commit, and the copies of a batch together.
constexpr std::pair<const char*, SyncMode> kModes[] = {{"each", SyncMode::kEach},
                                                       {"batch", SyncMode::kBatch}};

TEST_F(PowerCutRunTest, ACutAtAnyPointLeavesEveryMessageWholeInNetmailOrHold) {
  for (const auto& [name, mode] : kModes) {
    SCOPED_TRACE(name);
    Recording recording = Record(mode);
    size_t checked = 0;
    for (const DiskState& state : recording.states) {
      ExpectNothingLost(state, "state " + std::to_string(checked++));
      if (HasFailure()) {
        ADD_FAILURE() << "the state was:\n" << Listing(state);
        return;
      }
    }
    std::printf(
        "[ cuts     ] %s: %d points of the run, %zu states a cut could leave, %zu distinct\n", name,
        recording.points, recording.cut_states, recording.states.size());
  }
}

// The states of one kind of fault after the next run, and the first one.
struct Tally {
  int states = 0;
  std::string first;
  void Add(bool fault, const std::string& what) {
    if (!fault) return;
    ++states;
    if (first.empty()) first = what;
  }
};

// After the next run on each state a cut could leave: each message in
// exactly one place (received ones in hold), none truncated, no hidden file
// but the lock files. Filed twice counts only where the file system keeps
// the order of its metadata (contract: never both there); where it keeps
// each directory's order alone a cut may undo a claim after its copy was
// made durable, and so a duplicate is counted but not a failure.
TEST_F(PowerCutRunTest, TheNextRunOnEveryStateACutCouldLeaveFilesEachMessageExactlyOnce) {
  for (const auto& [name, mode] : kModes) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    Recording recording = Record(mode);
    Tally lost, truncated, hidden, misplaced, duplicated_in_order, duplicated_each_directory;
    for (const DiskState& state : recording.states) {
      std::string next_root = dir_ / "next";
      Lay(next_root, state);
      std::string next_console = RunHere();
      std::filesystem::current_path(saved_cwd_);
      DiskState after = Read(next_root);
      testing::Verdict verdict = testing::Judge(messages_, after.at("netmail"), after.at("hold"),
                                                {kEarlierHoldFile}, testing::Finished::kMoved);
      std::string what = verdict.Summary() + "\nthe state was:\n" + Listing(state) +
                         "after the next run:\n" + Listing(after) + "its console:\n" + next_console;
      lost.Add(!verdict.lost.empty(), what);
      truncated.Add(!verdict.truncated.empty(), what);
      hidden.Add(!verdict.hidden.empty(), what);
      misplaced.Add(!verdict.misplaced.empty(), what);
      bool duplicated = !verdict.duplicated.empty();
      duplicated_each_directory.Add(duplicated, what);
      duplicated_in_order.Add(duplicated && recording.in_order.count(state) != 0, what);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "[ cuts     ] the next run on each of %zu distinct states (%zu of them in metadata order), "
        "in %.1f s: lost at %d, truncated at %d, hidden files left at %d, misplaced at %d, "
        "duplicated at %d in order (%d with each directory's order alone)\n",
        recording.states.size(), recording.in_order.size(), seconds, lost.states, truncated.states,
        hidden.states, misplaced.states, duplicated_in_order.states,
        duplicated_each_directory.states);
    EXPECT_EQ(lost.states, 0) << lost.first;
    EXPECT_EQ(truncated.states, 0) << truncated.first;
    EXPECT_EQ(hidden.states, 0) << hidden.first;
    EXPECT_EQ(misplaced.states, 0) << misplaced.first;
    EXPECT_EQ(duplicated_in_order.states, 0) << duplicated_in_order.first;
  }
}

}  // namespace
}  // namespace msgshift
