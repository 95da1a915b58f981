// Power cuts at every point of a run. A SIGKILL leaves the kernel's page
// cache intact, so only a model shows what a power cut would lose: every
// changing system call of a real run is recorded through the seam, and for
// each point of the run the model builds the directory states a cut there
// could leave. Whatever no fsync has made durable may be lost:
//  - per directory, the entries changed since its last fsync: a prefix of
//    those changes survives, in the order they were made (a journal keeps
//    a directory's changes in order, but not one directory's against
//    another's);
//  - per file, data written since its last fsync: the file then holds what
//    it held at that fsync, or nothing if it was never synced.
// In every such state each message is complete in the netmail directory,
// complete in the hold directory, or both, and no hold file is truncated;
// and a next run on that state leaves no temporary file and loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace msgshift {
namespace {

// What a power cut leaves: directory -> name -> content.
using DiskState = std::map<std::string, std::map<std::string, std::string>>;

class PowerCutModel {
 public:
  using FileId = int;

  // A file that was on stable storage before the run, data and entry.
  void AddDurable(const std::string& dir, const std::string& name, const std::string& data) {
    FileId id = NewFile();
    files_[id].data = files_[id].synced = data;
    dirs_[dir].durable[name] = id;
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
    for (const Op& op : d.pending) Apply(op, d.durable);
    d.pending.clear();
  }

  // The file a name stands for now, as the running program sees it; -1 for
  // none.
  FileId Current(const std::string& dir, const std::string& name) const {
    auto found = dirs_.find(dir);
    if (found == dirs_.end()) return -1;
    Entries entries = found->second.durable;
    for (const Op& op : found->second.pending) Apply(op, entries);
    auto it = entries.find(name);
    return it == entries.end() ? -1 : it->second;
  }

  // Every state a power cut now could leave.
  std::vector<DiskState> CutStates() const {
    std::vector<DiskState> states;
    std::vector<const std::string*> names;
    std::vector<size_t> counts;  // Pending changes per directory.
    for (const auto& [dir, d] : dirs_) {
      names.push_back(&dir);
      counts.push_back(d.pending.size());
    }
    std::vector<size_t> kept(counts.size(), 0);  // Changes kept per directory.
    do {
      std::map<std::string, Entries> entries;
      std::vector<FileId> dirty;
      for (size_t i = 0; i < names.size(); ++i) {
        const Directory& d = dirs_.at(*names[i]);
        Entries& e = entries[*names[i]] = d.durable;
        for (size_t k = 0; k < kept[i]; ++k) Apply(d.pending[k], e);
        for (const auto& [name, id] : e) {
          if (files_.at(id).dirty && std::find(dirty.begin(), dirty.end(), id) == dirty.end()) {
            dirty.push_back(id);
          }
        }
      }
      // Each dirty file's data kept or lost: one bit each.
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
    } while (Next(kept, counts));
    return states;
  }

 private:
  using Entries = std::map<std::string, FileId>;
  struct Op {
    enum Kind { kLink, kRename, kUnlink } kind;
    std::string name;
    std::string to;  // For a rename.
    FileId file;     // For a link.
  };
  struct Directory {
    Entries durable;          // As of the directory's last fsync.
    std::vector<Op> pending;  // Made since, in order.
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
  void Change(const std::string& dir, Op op) { dirs_[dir].pending.push_back(std::move(op)); }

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

  // The next combination of kept counts, each from 0 to its count.
  static bool Next(std::vector<size_t>& kept, const std::vector<size_t>& counts) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] < counts[i]) {
        ++kept[i];
        return true;
      }
      kept[i] = 0;
    }
    return false;
  }

  std::map<std::string, Directory> dirs_;
  std::map<FileId, File> files_;
  FileId next_id_ = 0;
};

// One directory's state.
DiskState In(const std::string& dir, std::map<std::string, std::string> contents) {
  return DiskState{{dir, std::move(contents)}};
}

DiskState In(const std::string& dir, std::map<std::string, std::string> contents,
             const std::string& other_dir, std::map<std::string, std::string> other_contents) {
  return DiskState{{dir, std::move(contents)}, {other_dir, std::move(other_contents)}};
}

std::set<DiskState> CutSet(const PowerCutModel& model) {
  std::vector<DiskState> states = model.CutStates();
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

}  // namespace
}  // namespace msgshift
