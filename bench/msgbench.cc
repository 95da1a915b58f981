// msgbench: times msgshift against the baselines on the benchmark data.
//
//   msgbench --msgshift BIN --baseline BIN --data BIN [--sizes 1000,4000,16000]
//            [--runs 5] [--tmpfs-runs 15] [--journaled-disk DIR] [--disk DIR]
//            [--tmpfs DIR] [--strace BIN] [--callgrind BIN] [--count-size N]
//
// For each place (in the order given: an ext4 with a journal, a disk-backed
// directory, a tmpfs directory), `--data` makes the data set of each size N
// once; then each program runs `--runs` times (`--tmpfs-runs` on tmpfs, three
// times as many unless given) at each size in each of two configurations,
// all taking turns (the sizes too), each time on a fresh copy made and
// written back before the clock starts. The programs: msgshift
// --sync=batch and --sync=each (on tmpfs also its default, auto), the
// per-message durable baseline, and the baseline with msgshift's transaction
// calls, per message (guarded each) and in batches (guarded batch): each
// msgshift mode is set against the yardstick that makes its calls. The data sit
// four levels below the run's directory (r/var/spool/ftn/netmail and .../hold);
// the "relative" configuration runs in r/var/spool/ftn with MSGSHIFT.CFG naming
// netmail and hold, the "absolute" one in r with MSGSHIFT.CFG naming them by
// their absolute paths, as a sysop writes them. After every run the netmail and
// hold directories are compared with what the run must leave (file bytes and
// modification times), and its console output with the lines it must write (all
// but the elapsed time). Printed: medians of wall and CPU time, peak resident
// size, each program's time against the baseline's and its yardstick's, a
// KILL-mode run at the smallest size, the system calls and barriers per message
// that stays and per moved message (with `--strace`: strace -c -f of each
// program on data where none, all or no messages are received, on every place),
// the user-space instructions per message (with `--callgrind`, the same split,
// once), and the targets.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "launcher.h"
#include "message_writer.h"
#include "shuffle.h"
#include "tree.h"

namespace {

using bench::Launcher;
using bench::Measurement;

// The targets, against the per-message durable baseline on the disks and
// against the guarded yardstick on tmpfs.
constexpr double kJournaledTarget = 0.20;
constexpr double kJournaledAim = 0.10;
constexpr double kDiskTarget = 0.5;
constexpr double kTmpfsGuardedTarget = 1.05;
constexpr double kInstructionsTarget = 2;
constexpr double kGrowthTarget = 4.2;
constexpr double kRssLimitMib = 8;
// msgshift's bound of a batch, which the batched yardstick keeps too.
constexpr size_t kBatchMessages = 4096;
constexpr long kCountSizeDefault = 4000;
constexpr size_t kDifferencesShown = 5;
constexpr size_t kLongestPath = 66;  // A configured path, as README.md says.
const char kSpool[] = "/var/spool/ftn";

struct Options {
  std::string msgshift;
  std::string baseline;
  std::string data;
  std::string strace;
  std::string callgrind;
  std::vector<long> sizes{1000, 4000, 16000};
  long count_size = 0;  // 0: the smaller of the largest size and 4000.
  int runs = 5;
  int tmpfs_runs = 0;                                       // 0: three times `runs`.
  std::vector<std::pair<std::string, std::string>> places;  // Label, directory.
};

struct Program {
  std::string label;
  std::string binary;
  std::vector<std::string> arguments;
  std::string yardstick;  // The guarded baseline that makes the same calls.
  bool msgshift = false;
};

// How MSGSHIFT.CFG names the directories.
struct Paths {
  std::string label;
  bool absolute;
};

const Paths kPathKinds[] = {{"relative", false}, {"absolute", true}};

// The directories of one run: the data in `spool`, the program started in
// `cwd`, where MSGSHIFT.CFG names them as `netmail` and `hold`.
struct Layout {
  std::string root;
  std::string spool;
  std::string cwd;
  std::string netmail;
  std::string hold;
};

Layout LayoutOf(const std::string& root, const Paths& paths) {
  Layout layout{root, root + kSpool, "", "", ""};
  layout.cwd = paths.absolute ? root : layout.spool;
  layout.netmail = paths.absolute ? layout.spool + "/netmail" : "netmail";
  layout.hold = paths.absolute ? layout.spool + "/hold" : "hold";
  return layout;
}

std::string Upper(std::string text) {
  for (char& byte : text) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return text;
}

// The medians of one program's runs at one size.
struct Summary {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_rss_kib = 0;
  bool all_right = true;
  std::vector<double> walls;  // Every run's wall time, for the place's growth.
};

// By N, by paths label, by program label.
using Results = std::map<long, std::map<std::string, std::map<std::string, Summary>>>;

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: msgbench --msgshift BIN --baseline BIN --data BIN [--sizes N,N,...]\n"
               "                [--runs R] [--tmpfs-runs R] [--journaled-disk DIR] [--disk DIR]\n"
               "                [--tmpfs DIR] [--strace BIN] [--callgrind BIN] [--count-size N]\n");
  std::exit(2);
}

std::string Absolute(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    std::fprintf(stderr, "msgbench: %s: %s\n", path, std::strerror(errno));
    std::exit(2);
  }
  return resolved;
}

std::vector<long> ParseSizes(const std::string& text) {
  std::vector<long> sizes;
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    long size = std::strtol(text.substr(at, comma - at).c_str(), nullptr, 10);
    if (size < 1) Usage();
    sizes.push_back(size);
    at = comma + 1;
  }
  if (sizes.empty()) Usage();
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--msgshift") {
      options.msgshift = Absolute(value);
    } else if (arg == "--baseline") {
      options.baseline = Absolute(value);
    } else if (arg == "--data") {
      options.data = Absolute(value);
    } else if (arg == "--strace") {
      options.strace = Absolute(value);
    } else if (arg == "--callgrind") {
      options.callgrind = Absolute(value);
    } else if (arg == "--sizes") {
      options.sizes = ParseSizes(value);
    } else if (arg == "--count-size") {
      options.count_size = std::atol(value);
      if (options.count_size < 1) Usage();
    } else if (arg == "--runs") {
      options.runs = std::atoi(value);
    } else if (arg == "--tmpfs-runs") {
      options.tmpfs_runs = std::atoi(value);
      if (options.tmpfs_runs < 1) Usage();
    } else if (arg == "--tmpfs" || arg == "--disk") {
      options.places.emplace_back(arg.substr(2), Absolute(value));
    } else if (arg == "--journaled-disk") {
      options.places.emplace_back("journaled disk", Absolute(value));
    } else {
      Usage();
    }
  }
  if (options.msgshift.empty() || options.baseline.empty() || options.data.empty() ||
      options.places.empty() || options.runs < 1) {
    Usage();
  }
  if (options.tmpfs_runs == 0) options.tmpfs_runs = 3 * options.runs;
  if (options.count_size == 0) {
    options.count_size = std::min(options.sizes.back(), kCountSizeDefault);
  }
  return options;
}

// The place has to be what its label says: a tmpfs, or a file system on a
// device.
const char* CheckPlace(const std::string& label, const std::string& dir) {
  struct statfs info;
  if (statfs(dir.c_str(), &info) != 0) {
    std::fprintf(stderr, "msgbench: %s: %s\n", dir.c_str(), std::strerror(errno));
    std::exit(2);
  }
  bool in_memory = info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
  if (in_memory != (label == "tmpfs")) {
    std::fprintf(stderr, "msgbench: %s %s a file system in memory\n", dir.c_str(),
                 in_memory ? "is" : "is not");
    std::exit(2);
  }
  if (info.f_type == TMPFS_MAGIC) return "tmpfs";
  if (info.f_type == RAMFS_MAGIC) return "ramfs";
  if (info.f_type == EXT4_SUPER_MAGIC) return "ext2/3/4";
  if (info.f_type == XFS_SUPER_MAGIC) return "xfs";
  if (info.f_type == BTRFS_SUPER_MAGIC) return "btrfs";
  return "on a device";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Summary Summarise(const std::vector<Measurement>& runs, bool all_right) {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> rss;
  for (const Measurement& run : runs) {
    wall.push_back(run.wall_ms);
    cpu.push_back(run.cpu_ms);
    rss.push_back(static_cast<double>(run.peak_rss_kib));
  }
  return Summary{Median(wall), Median(cpu), static_cast<long>(Median(rss)), all_right, wall};
}

// Where the trees of finished runs wait until the place is done with. On a
// disk a run's tree is moved there, not removed: removing tens of thousands
// of files just before the next run would put a cost on that run that is
// not its own (ext4 without a journal, for one, passes over every inode
// freed in the last minute for each file it makes).
std::string AsideOf(const std::string& work) {
  return work + "/aside";
}

// How a place is measured: how many rounds, and whether the trees of
// finished runs are kept aside. tmpfs frees a removed file at once, with
// nothing left for the next run to do, and its runs are short, so their
// medians spread the most: it takes more rounds, and keeping every tree
// would hold gigabytes of memory and all of its inodes.
struct Rounds {
  int runs;
  bool keep_trees;
};

Rounds RoundsFor(const Options& options, const std::string& place) {
  if (place == "tmpfs") return {options.tmpfs_runs, false};
  return {options.runs, true};
}

// One run of `program` with `paths` on a fresh copy of `data` in `work`/r;
// false when it failed, left other files than it must or wrote another log.
// `wrapper` goes before the program's own argv (strace, for the counts).
// The tree is moved aside after it, or removed where `keep_tree` is false.
bool RunOnce(Launcher& launcher, const Program& program, const Paths& paths, bool kill,
             const std::string& data, const std::string& work,
             const std::vector<std::string>& wrapper, bool keep_tree, Measurement& measured) {
  std::string root = work + "/r";
  Layout layout = LayoutOf(root, paths);
  bench::CopyTree(data, layout.spool);
  std::string config = layout.netmail + "\r\n" + layout.hold + "\r\n" + (kill ? "KILL\r\n" : "");
  if (!msgwrite::WriteFile(layout.cwd + "/MSGSHIFT.CFG", config)) {
    std::fprintf(stderr, "msgbench: cannot write %s/MSGSHIFT.CFG\n", layout.cwd.c_str());
    std::exit(1);
  }
  bench::Expected expected = bench::ExpectedAfterRun(
      layout.spool, kill, Upper(layout.netmail) + "\\", Upper(layout.hold) + "\\");
  std::string out = root + ".out";
  std::vector<std::string> argv = wrapper;
  argv.push_back(program.binary);
  argv.insert(argv.end(), program.arguments.begin(), program.arguments.end());
  measured = launcher.Run(layout.cwd, argv, out);
  std::vector<std::string> differences =
      bench::Differences(expected.tree, bench::ReadTree(layout.spool), kDifferencesShown);
  for (const std::string& line :
       bench::LogDifferences(expected.log, bench::FileText(out), kDifferencesShown)) {
    differences.push_back(line);
  }
  if (keep_tree) {
    bench::MoveAside(root, AsideOf(work));
  } else {
    bench::RemoveTree(root);
  }
  unlink(out.c_str());
  const char* mode = kill ? ", KILL" : "";
  if (!measured.exited_zero) {
    std::fprintf(stderr, "  %s (%s paths%s) did not exit with 0\n", program.label.c_str(),
                 paths.label.c_str(), mode);
  }
  for (const std::string& line : differences) {
    std::fprintf(stderr, "  %s (%s paths%s): %s\n", program.label.c_str(), paths.label.c_str(),
                 mode, line.c_str());
  }
  return measured.exited_zero && differences.empty();
}

// A configured path must fit the program's limit.
void CheckLength(const std::string& work) {
  std::string longest = work + "/r" + kSpool + "/netmail";
  if (longest.size() > kLongestPath) {
    std::fprintf(stderr,
                 "msgbench: %s is %zu characters long, more than a configured path may have "
                 "(%zu); choose a place with a shorter path (BENCH_TMPFS, BENCH_DISK)\n",
                 longest.c_str(), longest.size(), kLongestPath);
    std::exit(2);
  }
}

void MakeData(Launcher& launcher, const Options& options, const std::string& data, long n,
              const char* kind) {
  Measurement made = launcher.Run("/", {options.data, data, std::to_string(n), kind});
  if (!made.exited_zero) {
    std::fprintf(stderr, "msgbench: %s failed for N=%ld (%s)\n", options.data.c_str(), n, kind);
    std::exit(1);
  }
}

// Every program in every configuration at every size of `sizes`, in
// `rounds`; the medians. The sizes take turns too: a disk fills with the
// trees of finished runs, and a size measured after the others would run on
// a fuller file system, with larger caches, than they did.
Results MeasureSizes(Launcher& launcher, const Options& options,
                     const std::vector<Program>& programs, const std::string& work,
                     const std::vector<long>& sizes, bool kill, Rounds rounds) {
  struct Turn {
    long n;
    const Paths* paths;
    const Program* program;
  };
  auto data_of = [&](long n) { return work + "/data" + std::to_string(n); };
  std::vector<Turn> turns;
  for (long n : sizes) {
    MakeData(launcher, options, data_of(n), n, "half");
    for (const Paths& paths : kPathKinds) {
      for (const Program& program : programs) turns.push_back({n, &paths, &program});
    }
  }
  std::vector<std::vector<Measurement>> measured(turns.size());
  std::vector<bool> all_right(turns.size(), true);
  std::vector<size_t> order(turns.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 generator(1);
  for (int run = 0; run < rounds.runs; ++run) {
    // A new order each round, so that no turn always follows the same one:
    // a run may pay for some of what the one before it left (the writing
    // back or removal of its files, the caches it filled).
    bench::Shuffle(order, generator);
    for (size_t index : order) {
      const Turn& turn = turns[index];
      Measurement one;
      bool right = RunOnce(launcher, *turn.program, *turn.paths, kill, data_of(turn.n), work, {},
                           rounds.keep_trees, one);
      measured[index].push_back(one);
      if (!right) all_right[index] = false;
    }
  }
  for (long n : sizes) bench::MoveAside(data_of(n), AsideOf(work));
  Results results;
  for (size_t index = 0; index < turns.size(); ++index) {
    const Turn& turn = turns[index];
    results[turn.n][turn.paths->label][turn.program->label] =
        Summarise(measured[index], all_right[index]);
  }
  return results;
}

void PrintHeading() {
  std::printf("%8s  %-9s %-15s %11s %10s %9s %11s %9s %9s  %s\n", "N", "paths", "program",
              "wall ms", "cpu ms", "RSS KiB", "/baseline", "/guarded", "guarded", "result");
}

// One line per program: its medians, its time against the per-message
// durable baseline and against its guarded yardstick, all from the same turns.
void PrintSize(const std::string& label, const std::vector<Program>& programs,
               const std::map<std::string, std::map<std::string, Summary>>& by_paths) {
  for (const Paths& paths : kPathKinds) {
    const auto& by_program = by_paths.at(paths.label);
    double base = by_program.at("baseline").wall_ms;
    for (const Program& program : programs) {
      const Summary& mine = by_program.at(program.label);
      std::string against = "-";
      if (!program.yardstick.empty()) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2f",
                      mine.wall_ms / by_program.at(program.yardstick).wall_ms);
        against = ratio;
      }
      std::printf("%8s  %-9s %-15s %11.1f %10.1f %9ld %11.3f %9s %9s  %s\n", label.c_str(),
                  paths.label.c_str(), program.label.c_str(), mine.wall_ms, mine.cpu_ms,
                  mine.peak_rss_kib, mine.wall_ms / base, against.c_str(),
                  program.yardstick.empty() ? "" : program.yardstick.c_str(),
                  mine.all_right ? "ok" : "WRONG");
    }
  }
  std::fflush(stdout);
}

bool AllRight(const std::map<std::string, std::map<std::string, Summary>>& by_paths) {
  for (const auto& [paths, by_program] : by_paths) {
    for (const auto& [program, summary] : by_program) {
      if (!summary.all_right) return false;
    }
  }
  return true;
}

Results RunPlace(Launcher& launcher, const Options& options, const std::vector<Program>& programs,
                 const std::string& work, Rounds rounds, bool& right) {
  PrintHeading();
  Results results = MeasureSizes(launcher, options, programs, work, options.sizes, false, rounds);
  for (const auto& [n, by_paths] : results) {
    right &= AllRight(by_paths);
    PrintSize(std::to_string(n), programs, by_paths);
  }
  long smallest = options.sizes.front();
  Results killed = MeasureSizes(launcher, options, programs, work, {smallest}, true, rounds);
  right &= AllRight(killed[smallest]);
  std::printf("  in KILL mode:\n");
  PrintSize(std::to_string(smallest), programs, killed[smallest]);
  return results;
}

void Verdict(const std::string& what, double value, const char* relation, double limit, bool met,
             bool& all_met, const char* note = "") {
  all_met &= met;
  std::printf("    %-60s %8.2f  (%s %.2f)  %s%s\n", what.c_str(), value, relation, limit,
              met ? "met" : "NOT MET", note);
}

void AtMost(const std::string& what, double value, double limit, bool& all_met,
            const char* note = "") {
  // Judged as printed, to the hundredth: a count per message carries the
  // rounding of its division by N.
  Verdict(what, value, "at most", limit, std::round(value * 100) / 100 <= limit, all_met, note);
}

// The sizes the targets are judged at: 4000 and 16 000 where measured, else
// the largest.
std::vector<long> JudgedSizes(const Results& results) {
  std::vector<long> sizes;
  for (long n : {4000L, 16000L}) {
    if (results.count(n) != 0) sizes.push_back(n);
  }
  if (sizes.empty()) sizes.push_back(results.rbegin()->first);
  return sizes;
}

// The place's own target for the default mode against the per-message
// durable baseline, or against its guarded yardstick on tmpfs.
void RatioTargets(const std::string& place, const Results& results, const Paths& paths,
                  const Program& chosen, bool& all_met) {
  for (long n : JudgedSizes(results)) {
    const auto& at = results.at(n).at(paths.label);
    double mine = at.at(chosen.label).wall_ms;
    std::string size = " at N=" + std::to_string(n);
    if (place == "journaled disk") {
      double ratio = mine / at.at("baseline").wall_ms;
      AtMost(chosen.label + "/baseline" + size, ratio, kJournaledTarget, all_met,
             ratio <= kJournaledAim ? " (within the aim of 0.10)" : " (the aim: 0.10)");
    } else if (place == "disk") {
      AtMost(chosen.label + "/baseline" + size, mine / at.at("baseline").wall_ms, kDiskTarget,
             all_met);
    } else if (n == results.rbegin()->first) {
      AtMost(chosen.label + "/" + chosen.yardstick + size, mine / at.at(chosen.yardstick).wall_ms,
             kTmpfsGuardedTarget, all_met);
    }
  }
}

// The memory of every msgshift mode, in one configuration.
void MemoryTarget(const Results& results, const Paths& paths, const Program& program,
                  bool& all_met) {
  long largest = results.rbegin()->first;
  const Summary& big = results.at(largest).at(paths.label).at(program.label);
  double mib = static_cast<double>(big.peak_rss_kib) / 1024.0;
  Verdict(program.label + " peak RSS at N=" + std::to_string(largest) + ", MiB", mib, "below",
          kRssLimitMib, mib < kRssLimitMib, all_met);
}

// time(N)/time(N/4) of `label`, of the median of its runs in `kinds`.
double Growth(const Results& results, long largest, const std::vector<const Paths*>& kinds,
              const std::string& label) {
  auto median = [&](long n) {
    std::vector<double> walls;
    for (const Paths* kind : kinds) {
      const std::vector<double>& runs = results.at(n).at(kind->label).at(label).walls;
      walls.insert(walls.end(), runs.begin(), runs.end());
    }
    return Median(walls);
  };
  return median(largest) / median(largest / 4);
}

// The growth with N. The target is the place's, the default mode's
// (`programs.front()`), judged on the runs of both configurations together:
// they do the same work but for the start-up, and one median of twice the
// runs moves less than either of two. Each configuration's growth, the other
// modes' and the baseline's are shown beside it.
void GrowthTargets(const std::string& place, const std::vector<Program>& programs,
                   const Results& results, bool& all_met) {
  long largest = results.rbegin()->first;
  if (largest % 4 != 0 || results.count(largest / 4) == 0) return;
  std::string growth =
      " time(" + std::to_string(largest) + ")/time(" + std::to_string(largest / 4) + ")";
  std::printf("  %s, the runs of both configurations together:\n", place.c_str());
  auto shown = [](const std::string& what, double ratio) {
    std::printf("    %-60s %8.2f\n", (what + ", for comparison").c_str(), ratio);
  };
  for (const Program& program : programs) {
    if (!program.msgshift && program.label != "baseline") continue;
    double pooled = Growth(results, largest, {&kPathKinds[0], &kPathKinds[1]}, program.label);
    if (&program != &programs.front()) {
      shown(program.label + growth, pooled);
      continue;
    }
    AtMost(program.label + growth, pooled, kGrowthTarget, all_met);
    for (const Paths& paths : kPathKinds) {
      shown(program.label + ", " + paths.label + " paths only",
            Growth(results, largest, {&paths}, program.label));
    }
  }
}

bool PrintTargets(const std::string& place, const std::vector<Program>& programs,
                  const Results& results) {
  bool all_met = true;
  for (const Paths& paths : kPathKinds) {
    std::printf("  %s, %s paths:\n", place.c_str(), paths.label.c_str());
    RatioTargets(place, results, paths, programs.front(), all_met);
    for (const Program& program : programs) {
      if (program.msgshift) MemoryTarget(results, paths, program, all_met);
    }
  }
  GrowthTargets(place, programs, results, all_met);
  return all_met;
}

// System calls of one traced run, by name ("total" for all of them).
using Calls = std::map<std::string, double>;

// Calls `each` with every line of the file at `path` (none when it is missing).
template <typename EachLine>
void ForEachLine(const std::string& path, EachLine&& each) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) each(line);
  std::fclose(file);
}

Calls ReadCounts(const std::string& path) {
  Calls calls;
  ForEachLine(path, [&](const char* line) {
    long count = 0;
    char name[128];
    if (std::sscanf(line, "%ld %127s", &count, name) == 2)
      calls[name] += static_cast<double>(count);
  });
  return calls;
}

// Per stay and per move, of one program in one configuration: (count on N
// messages none received, or all received - count on an empty netmail) / N;
// `whole` the same of the benchmark's data, half of them received.
struct PerMessage {
  Calls stay;
  Calls move;
  Calls whole;
  double fixed = 0;
};

// By paths label, by program label.
using Counted = std::map<std::string, std::map<std::string, PerMessage>>;

const char* const kCountKinds[] = {"empty", "none", "all", "half"};

// What a counting run measures: strace's counts, or callgrind's instructions.
enum class Counter { kStrace, kCallgrind };

std::vector<std::string> WrapperOf(const Options& options, Counter counter,
                                   const std::string& count_file) {
  if (counter == Counter::kStrace) {
    return {options.strace, "-f", "-c", "-U", "calls,name", "-o", count_file};
  }
  return {options.callgrind, "-q", "--tool=callgrind", "--callgrind-out-file=" + count_file};
}

// The instructions of a callgrind run: its "totals:" line.
Calls ReadInstructions(const std::string& path) {
  Calls calls;
  ForEachLine(path, [&](const char* line) {
    double total = 0;
    if (std::sscanf(line, "totals: %lf", &total) == 1 ||
        std::sscanf(line, "summary: %lf", &total) == 1) {
      calls["total"] = total;
    }
  });
  return calls;
}

void Derive(std::map<std::string, Calls>& by_kind, long n, PerMessage& per) {
  Calls& empty = by_kind["empty"];
  per.fixed = empty["total"];
  auto per_message = [&](const Calls& counts, Calls& into) {
    for (const auto& [name, count] : counts) into[name] = (count - empty[name]) / n;
  };
  per_message(by_kind["none"], per.stay);
  per_message(by_kind["all"], per.move);
  per_message(by_kind["half"], per.whole);
}

// Each program, in each of `kinds` of paths, on the four data sets; false
// when the counter wrote no counts (the reason printed) or a run went wrong
// (`right` then false).
bool Count(Launcher& launcher, const Options& options, const std::vector<Program>& programs,
           const std::string& work, Counter counter, const std::vector<const Paths*>& kinds,
           bool& right, Counted& counted) {
  long n = options.count_size;
  std::map<std::string, std::map<std::string, std::map<std::string, Calls>>> raw;
  for (const char* kind : kCountKinds) {
    std::string data = work + "/data";
    MakeData(launcher, options, data, n, kind);
    for (const Paths* paths : kinds) {
      for (const Program& program : programs) {
        std::string count_file = work + "/counts";
        Measurement measured;
        bool good = RunOnce(launcher, program, *paths, false, data, work,
                            WrapperOf(options, counter, count_file), true, measured);
        Calls calls =
            counter == Counter::kStrace ? ReadCounts(count_file) : ReadInstructions(count_file);
        unlink(count_file.c_str());
        if (calls.count("total") == 0) {
          std::printf("  not counted: %s wrote no counts\n",
                      counter == Counter::kStrace ? "strace (is ptrace allowed?)" : "callgrind");
          bench::RemoveTree(data);
          return false;
        }
        right &= good;
        raw[paths->label][program.label][kind] = calls;
      }
    }
    bench::RemoveTree(data);
  }
  for (auto& [paths, by_program] : raw) {
    for (auto& [program, by_kind] : by_program) Derive(by_kind, n, counted[paths][program]);
  }
  return true;
}

// A count as it is: a barrier a batch is fewer than 0.005 per message.
double Exact(const Calls& calls, const std::string& name) {
  auto found = calls.find(name);
  return found == calls.end() ? 0 : found->second;
}

// A count, -0.00 shown as 0.00.
double Get(const Calls& calls, const std::string& name) {
  auto found = calls.find(name);
  double count = found == calls.end() ? 0 : found->second;
  return count > -0.005 && count < 0.005 ? 0 : count;
}

double Barriers(const Calls& calls) {
  return Exact(calls, "fsync") + Exact(calls, "fdatasync") + Exact(calls, "syncfs");
}

void PrintCallTotals(const std::vector<Program>& programs, Counted& counted) {
  std::printf("  %-9s %-15s %8s %8s %10s %8s %8s %8s %8s  %s\n", "paths", "program", "stay", "move",
              "mixed", "barriers", "fsync", "fdatas.", "syncfs", "start-up calls");
  for (const Paths& paths : kPathKinds) {
    for (const Program& program : programs) {
      PerMessage& per = counted[paths.label][program.label];
      std::printf("  %-9s %-15s %8.2f %8.2f %10.2f %8.3f %8.3f %8.3f %8.3f  %.0f\n",
                  paths.label.c_str(), program.label.c_str(), Get(per.stay, "total"),
                  Get(per.move, "total"), Get(per.whole, "total"), Barriers(per.move),
                  Exact(per.move, "fsync"), Exact(per.move, "fdatasync"), Exact(per.move, "syncfs"),
                  per.fixed);
    }
  }
}

// Call by call, per move, for the relative paths (the absolute ones differ
// in the start-up only).
void PrintCallsByName(const std::vector<Program>& programs, Counted& counted) {
  auto& by_program = counted[kPathKinds[0].label];
  std::vector<std::string> names;
  std::printf("  by call, relative paths, per move (per stay in brackets):\n    %-18s", "");
  for (const Program& program : programs) {
    std::printf(" %17s", program.label.c_str());
    for (const auto& [name, count] : by_program[program.label].move) {
      if (name != "total" && count != 0) names.push_back(name);
    }
  }
  std::printf("\n");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const Calls& first = by_program[programs.front().label].move;
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return Get(first, a) > Get(first, b);
  });
  for (const std::string& name : names) {
    std::printf("    %-18s", name.c_str());
    for (const Program& program : programs) {
      const PerMessage& per = by_program[program.label];
      std::printf(" %8.3f (%6.3f)", Exact(per.move, name), Exact(per.stay, name));
    }
    std::printf("\n");
  }
}

void PrintCalls(const Options& options, const std::vector<Program>& programs, Counted& counted) {
  std::printf(
      "\n  System calls per message, from strace -c -f at N=%ld: (calls with N messages - calls "
      "with an empty netmail) / N;\n"
      "  a stay on data where no message is received, a move where all are (each move passes "
      "over 0.5 hold numbers\n  in use on average); mixed: the benchmark's data (half "
      "received); barriers = fsync + fdatasync + syncfs per move\n",
      options.count_size);
  PrintCallTotals(programs, counted);
  PrintCallsByName(programs, counted);
  std::fflush(stdout);
}

void PrintInstructions(const Options& options, const std::vector<Program>& programs,
                       Counted& counted) {
  std::printf(
      "\n  User-space instructions per message, from callgrind at N=%ld (absolute paths): a stay "
      "and a move as the calls\n  are split, mixed on the benchmark's data (half received); the "
      "same on "
      "every file system for a given mode\n",
      options.count_size);
  std::printf("  %-15s %10s %10s %10s %12s\n", "program", "stay", "move", "mixed", "start-up");
  for (const Program& program : programs) {
    PerMessage& per = counted[kPathKinds[1].label][program.label];
    std::printf("  %-15s %10.0f %10.0f %10.0f %12.0f\n", program.label.c_str(),
                Get(per.stay, "total"), Get(per.move, "total"), Get(per.whole, "total"), per.fixed);
  }
  std::fflush(stdout);
}

// The instruction target: each msgshift mode at most twice its guarded
// yardstick's per message (the mixed data); a stay's and a move's ratios
// are shown beside it.
bool InstructionTargets(const std::vector<Program>& programs, Counted& counted) {
  bool all_met = true;
  auto& by_program = counted[kPathKinds[1].label];
  std::printf("  user-space instructions (callgrind, absolute paths):\n");
  for (const Program& program : programs) {
    if (!program.msgshift) continue;
    const PerMessage& mine = by_program[program.label];
    const PerMessage& guarded = by_program[program.yardstick];
    const std::string what = program.label + "/" + program.yardstick + " instructions, ";
    AtMost(what + "mixed", Get(mine.whole, "total") / Get(guarded.whole, "total"),
           kInstructionsTarget, all_met);
    std::printf("    %-60s %8.2f\n", (what + "per stay, for comparison").c_str(),
                Get(mine.stay, "total") / Get(guarded.stay, "total"));
    std::printf("    %-60s %8.2f\n", (what + "per move, for comparison").c_str(),
                Get(mine.move, "total") / Get(guarded.move, "total"));
  }
  return all_met;
}

// The programs measured on a place: msgshift's default first, its other
// modes, the per-message durable baseline and the guarded yardsticks.
std::vector<Program> ProgramsFor(const Options& options, const std::string& place) {
  const std::string& mine = options.msgshift;
  const std::string& base = options.baseline;
  std::vector<Program> programs;
  if (place == "tmpfs") programs.push_back({"msgshift auto", mine, {}, "guarded each", true});
  programs.push_back({"msgshift batch", mine, {"--sync=batch"}, "guarded batch", true});
  programs.push_back({"msgshift each", mine, {"--sync=each"}, "guarded each", true});
  programs.push_back({"baseline", base, {}, "", false});
  programs.push_back({"guarded each", base, {"--guarded"}, "", false});
  programs.push_back(
      {"guarded batch", base, {"--batch", std::to_string(kBatchMessages)}, "", false});
  return programs;
}

struct Place {
  std::string label;
  std::vector<Program> programs;
  Results results;
  Counted calls;
  bool have_calls = false;
};

Place MeasurePlace(Launcher& launcher, const Options& options, const std::string& label,
                   const std::string& dir, bool& right) {
  const char* kind = CheckPlace(label, dir);
  std::string work = dir + "/mb.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::fprintf(stderr, "msgbench: %s: %s\n", work.c_str(), std::strerror(errno));
    std::exit(1);
  }
  CheckLength(work);
  Rounds rounds = RoundsFor(options, label);
  std::printf("\n%s: %s (%s), %d runs per program, configuration and size\n", label.c_str(),
              work.c_str(), kind, rounds.runs);
  Place place{label, ProgramsFor(options, label), {}, {}, false};
  place.results = RunPlace(launcher, options, place.programs, work, rounds, right);
  if (!options.strace.empty()) {
    place.have_calls = Count(launcher, options, place.programs, work, Counter::kStrace,
                             {&kPathKinds[0], &kPathKinds[1]}, right, place.calls);
    if (place.have_calls) PrintCalls(options, place.programs, place.calls);
  }
  if (access(AsideOf(work).c_str(), F_OK) == 0) bench::RemoveTree(AsideOf(work));
  rmdir(work.c_str());
  return place;
}

// Instructions are counted once, on the tmpfs place where there is one (the
// place of the instruction target), else on the last.
bool CountInstructions(Launcher& launcher, const Options& options, const std::vector<Place>& places,
                       bool& right, Counted& counted, std::vector<Program>& programs) {
  const Place* chosen = &places.back();
  std::string dir = options.places.back().second;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].label == "tmpfs") {
      chosen = &places[i];
      dir = options.places[i].second;
    }
  }
  programs = chosen->programs;
  std::string work = dir + "/mb.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) return false;
  bool counted_all = Count(launcher, options, programs, work, Counter::kCallgrind, {&kPathKinds[1]},
                           right, counted);
  if (counted_all) PrintInstructions(options, programs, counted);
  if (access(AsideOf(work).c_str(), F_OK) == 0) bench::RemoveTree(AsideOf(work));
  rmdir(work.c_str());
  return counted_all;
}

// Barriers per moved message of each program, for the targets' record.
void PrintBarriers(const Place& place) {
  if (!place.have_calls) return;
  std::printf("    barriers per moved message (fsync + fdatasync + syncfs):");
  for (const Program& program : place.programs) {
    const PerMessage& per = place.calls.at(kPathKinds[0].label).at(program.label);
    std::printf(" %s %.3f;", program.label.c_str(), Barriers(per.move));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;  // First of all: see launcher.h.
  Options options = ParseOptions(argc, argv);
  utsname host{};
  uname(&host);
  std::printf(
      "msgbench: %ld cores, %s %s; runs per program, configuration and size: %d (%d on tmpfs); "
      "medians\n",
      sysconf(_SC_NPROCESSORS_ONLN), host.sysname, host.release, options.runs, options.tmpfs_runs);
  std::printf(
      "paths: relative runs in r%s with MSGSHIFT.CFG \"netmail\", \"hold\"; absolute runs "
      "in r with\n  \"<place>/mb.XXXXXX/r%s/netmail\", \".../hold\"\n",
      kSpool, kSpool);
  std::printf(
      "programs: msgshift in each --sync mode; baseline: each copy fsynced and put in place, the "
      "hold directory\n  fsynced (the per-message durable baseline); guarded each / guarded "
      "batch: the baseline with msgshift's\n  transaction calls, per message or in batches of "
      "%zu (one syncfs a batch); /guarded: against the yardstick named\n",
      kBatchMessages);

  bool right = true;
  std::vector<Place> places;
  for (const auto& [label, dir] : options.places) {
    places.push_back(MeasurePlace(launcher, options, label, dir, right));
  }
  Counted instructions;
  std::vector<Program> counted_programs;
  bool have_instructions = false;
  if (!options.callgrind.empty()) {
    have_instructions =
        CountInstructions(launcher, options, places, right, instructions, counted_programs);
  }
  std::printf("\nTargets:\n");
  bool met = true;
  for (const Place& place : places) {
    met &= PrintTargets(place.label, place.programs, place.results);
    PrintBarriers(place);
  }
  if (have_instructions) {
    met &= InstructionTargets(counted_programs, instructions);
  } else {
    std::printf("  user-space instructions not counted: %s\n",
                options.callgrind.empty() ? "no callgrind asked for (--callgrind)"
                                          : "callgrind wrote no counts");
  }
  if (options.strace.empty()) std::printf("\nsystem calls not counted: no strace given\n");
  std::printf("\n%s; %s\n",
              right ? "every run left the expected files and wrote the expected log"
                    : "SOME RUNS WENT WRONG",
              met ? "all targets met" : "some targets not met");
  return right ? 0 : 1;
}
