// msgbench: times msgshift against the baseline on the benchmark data.
//
//   msgbench --msgshift BIN --baseline BIN --data BIN [--sizes 1000,4000,16000]
//            [--runs 5] [--tmpfs DIR] [--disk DIR] [--journaled-disk DIR]
//            [--strace BIN [--count-size N]]
//
// For each place (a tmpfs directory, a disk-backed one, an ext4 with a journal)
// and each size N, `--data` makes the data set once; then each program
// (msgshift, the baseline, and the baseline with --guarded, which adds the
// calls of msgshift's guarantees) runs `--runs` times in each of two
// configurations, all six taking turns, each time on a fresh copy made and
// written back before the clock starts. The data sit four levels below the
// run's directory (r/var/spool/ftn/netmail and .../hold); the "relative"
// configuration runs in r/var/spool/ftn with MSGSHIFT.CFG naming netmail and
// hold, the "absolute" one in r with MSGSHIFT.CFG naming them by their absolute
// paths, as a sysop writes them. After every run the netmail and hold
// directories are compared with what the run must leave (file bytes and
// modification times), and its console output with the lines
// it must write (all but the elapsed time). Printed: medians of wall and CPU
// time, peak resident size, the ratios msgshift/baseline, guarded/baseline
// and msgshift/guarded, how time grows with N, a KILL-mode run at the
// smallest size, the system calls per message that stays and per moved
// message (with `--strace`: strace -c -f of each program on data where none,
// all or no messages are received), and the targets.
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
#include <string>
#include <vector>

#include "launcher.h"
#include "message_writer.h"
#include "tree.h"

namespace {

using bench::Launcher;
using bench::Measurement;

constexpr double kTmpfsRatioTarget = 1.15;
constexpr double kTmpfsRatioAim = 1.10;
constexpr double kDiskRatioTarget = 1.05;
constexpr double kGrowthTarget = 4.2;
constexpr double kRssGrowthTarget = 1.1;
constexpr double kRssLimitMib = 8;
// Four more calls per move than the baseline, and one for the deny-write lease.
constexpr double kMoveCallsTarget = 4 + 1;
constexpr double kStayCallsTarget = 2;
constexpr long kCountSizeDefault = 4000;
constexpr size_t kDifferencesShown = 5;
constexpr size_t kLongestPath = 66;  // A configured path, as README.md says.
const char kSpool[] = "/var/spool/ftn";

struct Options {
  std::string msgshift;
  std::string baseline;
  std::string data;
  std::string strace;
  std::vector<long> sizes{1000, 4000, 16000};
  long count_size = 0;  // 0: the smaller of the largest size and 4000.
  int runs = 5;
  std::vector<std::pair<std::string, std::string>> places;  // Label, directory.
};

struct Program {
  std::string label;
  std::string binary;
  std::vector<std::string> arguments;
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
};

// By N, by paths label, by program label.
using Results = std::map<long, std::map<std::string, std::map<std::string, Summary>>>;

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: msgbench --msgshift BIN --baseline BIN --data BIN [--sizes N,N,...]\n"
               "                [--runs R] [--tmpfs DIR] [--disk DIR] [--journaled-disk DIR]\n"
               "                [--strace BIN [--count-size N]]\n");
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
    } else if (arg == "--sizes") {
      options.sizes = ParseSizes(value);
    } else if (arg == "--count-size") {
      options.count_size = std::atol(value);
      if (options.count_size < 1) Usage();
    } else if (arg == "--runs") {
      options.runs = std::atoi(value);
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
  return Summary{Median(wall), Median(cpu), static_cast<long>(Median(rss)), all_right};
}

// Where the trees of finished runs wait until the place is done with. A
// run's tree is moved there, not removed: removing tens of thousands of
// files just before the next run would put a cost on that run that is not
// its own (ext4 without a journal, for one, passes over every inode freed in
// the last minute for each file it makes).
std::string AsideOf(const std::string& work) {
  return work + "/aside";
}

// One run of `program` with `paths` on a fresh copy of `data` in `work`/r;
// false when it failed, left other files than it must or wrote another log.
// `wrapper` goes before the program's own argv (strace, for the counts).
bool RunOnce(Launcher& launcher, const Program& program, const Paths& paths, bool kill,
             const std::string& data, const std::string& work,
             const std::vector<std::string>& wrapper, Measurement& measured) {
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
  bench::MoveAside(root, AsideOf(work));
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

// Every program in every configuration, `runs` times each, on the data made
// for N; the medians.
std::map<std::string, std::map<std::string, Summary>> MeasureSize(
    Launcher& launcher, const Options& options, const std::vector<Program>& programs,
    const std::string& work, long n, bool kill, int runs) {
  std::string data = work + "/data";
  MakeData(launcher, options, data, n, "half");
  std::vector<std::pair<const Paths*, const Program*>> turns;
  for (const Paths& paths : kPathKinds) {
    for (const Program& program : programs) turns.emplace_back(&paths, &program);
  }
  std::map<std::string, std::vector<Measurement>> measured;
  std::map<std::string, bool> all_right;
  for (int run = 0; run < runs; ++run) {
    // They take turns, the first one changing each time, so that none
    // always runs on a cache another has warmed.
    for (size_t k = 0; k < turns.size(); ++k) {
      auto [paths, program] = turns[(k + static_cast<size_t>(run)) % turns.size()];
      Measurement one;
      bool right = RunOnce(launcher, *program, *paths, kill, data, work, {}, one);
      std::string key = paths->label + "/" + program->label;
      measured[key].push_back(one);
      all_right.try_emplace(key, true).first->second &= right;
    }
  }
  bench::MoveAside(data, AsideOf(work));
  std::map<std::string, std::map<std::string, Summary>> summaries;
  for (const auto& [paths, program] : turns) {
    std::string key = paths->label + "/" + program->label;
    summaries[paths->label][program->label] = Summarise(measured[key], all_right[key]);
  }
  return summaries;
}

void PrintHeading() {
  std::printf("%8s  %-9s %12s %12s %7s %12s %9s %9s %12s %12s %12s %13s  %s\n", "N", "paths",
              "msgshift ms", "baseline ms", "ratio", "guarded ms", "g/base", "ms/g", "msgshift cpu",
              "baseline cpu", "guarded cpu", "msgshift RSS", "result");
}

void PrintSize(const std::string& label,
               const std::map<std::string, std::map<std::string, Summary>>& by_paths) {
  for (const Paths& paths : kPathKinds) {
    const Summary& mine = by_paths.at(paths.label).at("msgshift");
    const Summary& base = by_paths.at(paths.label).at("baseline");
    const Summary& guarded = by_paths.at(paths.label).at("guarded");
    const char* result = !mine.all_right      ? "WRONG (msgshift)"
                         : !base.all_right    ? "WRONG (baseline)"
                         : !guarded.all_right ? "WRONG (guarded baseline)"
                                              : "ok";
    std::printf(
        "%8s  %-9s %12.1f %12.1f %7.2f %12.1f %9.2f %9.2f %12.1f %12.1f %12.1f %9ld KiB  %s\n",
        label.c_str(), paths.label.c_str(), mine.wall_ms, base.wall_ms, mine.wall_ms / base.wall_ms,
        guarded.wall_ms, guarded.wall_ms / base.wall_ms, mine.wall_ms / guarded.wall_ms,
        mine.cpu_ms, base.cpu_ms, guarded.cpu_ms, mine.peak_rss_kib, result);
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
                 const std::string& work, bool& right) {
  Results results;
  PrintHeading();
  for (long n : options.sizes) {
    results[n] = MeasureSize(launcher, options, programs, work, n, false, options.runs);
    right &= AllRight(results[n]);
    PrintSize(std::to_string(n), results[n]);
  }
  long smallest = options.sizes.front();
  auto killed = MeasureSize(launcher, options, programs, work, smallest, true, options.runs);
  right &= AllRight(killed);
  std::printf("  in KILL mode:\n");
  PrintSize(std::to_string(smallest), killed);
  return results;
}

void Verdict(const std::string& what, double value, const char* relation, double limit, bool met,
             bool& all_met, const char* note = "") {
  all_met &= met;
  std::printf("    %-56s %8.2f  (%s %.2f)  %s%s\n", what.c_str(), value, relation, limit,
              met ? "met" : "NOT MET", note);
}

void AtMost(const std::string& what, double value, double limit, bool& all_met,
            const char* note = "") {
  // Judged as printed, to the hundredth: a count per message carries the
  // rounding of its division by N.
  Verdict(what, value, "at most", limit, std::round(value * 100) / 100 <= limit, all_met, note);
}

// The targets for the largest size against the others measured.
bool PrintTargets(const std::string& place, const Results& results) {
  bool all_met = true;
  long largest = results.rbegin()->first;
  long smallest = results.begin()->first;
  auto quarter = results.find(largest / 4);
  for (const Paths& paths : kPathKinds) {
    auto at = [&](long n, const char* program) -> const Summary& {
      return results.at(n).at(paths.label).at(program);
    };
    const Summary& big = at(largest, "msgshift");
    std::printf("  %s, %s paths:\n", place.c_str(), paths.label.c_str());
    double ratio = big.wall_ms / at(largest, "baseline").wall_ms;
    std::string what = "msgshift/baseline at N=" + std::to_string(largest);
    if (place == "tmpfs") {
      AtMost(what, ratio, kTmpfsRatioTarget, all_met,
             ratio <= kTmpfsRatioAim ? " (within the aim of 1.10)" : " (the aim: 1.10)");
    } else {
      AtMost(what, ratio, kDiskRatioTarget, all_met);
    }
    double guarded = at(largest, "guarded").wall_ms;
    std::printf("    %-56s %8.2f\n", "guarded baseline/baseline: what the guarantees cost",
                guarded / at(largest, "baseline").wall_ms);
    std::printf("    %-56s %8.2f\n", "msgshift/guarded baseline: what msgshift's work costs",
                big.wall_ms / guarded);
    // CPU time lies on the path of a program that waits for each call: it is
    // the least that a program's extra work adds to its time, and it moves
    // less from run to run than the time of a disk does.
    const Summary& base = at(largest, "baseline");
    const Summary& guard = at(largest, "guarded");
    std::printf("    %-56s %8.2f\n", "(guarded cpu - baseline cpu)/baseline time",
                (guard.cpu_ms - base.cpu_ms) / base.wall_ms);
    std::printf("    %-56s %8.2f\n", "(msgshift cpu - guarded cpu)/baseline time",
                (big.cpu_ms - guard.cpu_ms) / base.wall_ms);
    if (largest % 4 == 0 && quarter != results.end()) {
      std::string growth =
          "time(" + std::to_string(largest) + ")/time(" + std::to_string(largest / 4) + ")";
      AtMost("msgshift " + growth, big.wall_ms / at(largest / 4, "msgshift").wall_ms, kGrowthTarget,
             all_met);
      std::printf("    %-56s %8.2f\n", ("baseline " + growth + ", for comparison").c_str(),
                  at(largest, "baseline").wall_ms / at(largest / 4, "baseline").wall_ms);
    }
    if (smallest != largest) {
      AtMost("msgshift peak RSS(" + std::to_string(largest) + ")/RSS(" + std::to_string(smallest) +
                 ")",
             static_cast<double>(big.peak_rss_kib) /
                 static_cast<double>(at(smallest, "msgshift").peak_rss_kib),
             kRssGrowthTarget, all_met);
    }
    double mib = static_cast<double>(big.peak_rss_kib) / 1024.0;
    Verdict("msgshift peak RSS at N=" + std::to_string(largest) + ", MiB", mib, "below",
            kRssLimitMib, mib < kRssLimitMib, all_met);
  }
  return all_met;
}

// System calls of one traced run, by name ("total" for all of them).
using Calls = std::map<std::string, double>;

Calls ReadCounts(const std::string& path) {
  Calls calls;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return calls;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long count = 0;
    char name[128];
    if (std::sscanf(line, "%ld %127s", &count, name) == 2)
      calls[name] += static_cast<double>(count);
  }
  std::fclose(file);
  return calls;
}

// Per stay and per move, of one program in one configuration: (calls on N
// messages none received, or all received - calls on an empty netmail) / N.
struct PerMessage {
  Calls stay;
  Calls move;
  double fixed = 0;
};

const char* const kCountKinds[] = {"empty", "none", "all"};

// Counts with strace -c -f; false when strace could not trace (the reason
// printed) or a traced run went wrong (`right` then false).
bool CountCalls(Launcher& launcher, const Options& options, const std::vector<Program>& programs,
                const std::string& work, bool& right,
                std::map<std::string, std::map<std::string, PerMessage>>& counted) {
  long n = options.count_size;
  std::map<std::string, std::map<std::string, std::map<std::string, Calls>>> raw;
  for (const char* kind : kCountKinds) {
    std::string data = work + "/data";
    MakeData(launcher, options, data, n, kind);
    for (const Paths& paths : kPathKinds) {
      for (const Program& program : programs) {
        std::string count_file = work + "/calls";
        Measurement measured;
        bool good =
            RunOnce(launcher, program, paths, false, data, work,
                    {options.strace, "-f", "-c", "-U", "calls,name", "-o", count_file}, measured);
        Calls calls = ReadCounts(count_file);
        unlink(count_file.c_str());
        if (calls.count("total") == 0) {
          std::printf("  system calls not counted: %s wrote no counts (is ptrace allowed?)\n",
                      options.strace.c_str());
          bench::RemoveTree(data);
          return false;
        }
        right &= good;
        raw[paths.label][program.label][kind] = calls;
      }
    }
    bench::RemoveTree(data);
  }
  for (auto& [paths, by_program] : raw) {
    for (auto& [program, by_kind] : by_program) {
      PerMessage& per = counted[paths][program];
      Calls& empty = by_kind["empty"];
      per.fixed = empty["total"];
      for (const auto& [name, count] : by_kind["none"]) per.stay[name] = (count - empty[name]) / n;
      for (const auto& [name, count] : by_kind["all"]) per.move[name] = (count - empty[name]) / n;
    }
  }
  return true;
}

// A count, -0.00 shown as 0.00.
double Get(const Calls& calls, const std::string& name) {
  auto found = calls.find(name);
  double count = found == calls.end() ? 0 : found->second;
  return count > -0.005 && count < 0.005 ? 0 : count;
}

bool PrintCalls(const Options& options,
                std::map<std::string, std::map<std::string, PerMessage>>& counted) {
  bool all_met = true;
  long n = options.count_size;
  std::printf(
      "\nSystem calls per message, from strace -c -f at N=%ld: (calls with N messages - calls "
      "with an empty netmail) / N;\n"
      "a stay on data where no message is received, a move where all are (each move passes "
      "over 0.5 hold numbers in use on average)\n",
      n);
  std::printf("  %-9s %-8s %10s %10s %10s %10s   %s\n", "paths", "message", "msgshift", "baseline",
              "more", "guarded", "start-up calls: msgshift, baseline, guarded");
  for (const Paths& paths : kPathKinds) {
    PerMessage& mine = counted[paths.label]["msgshift"];
    PerMessage& base = counted[paths.label]["baseline"];
    PerMessage& guarded = counted[paths.label]["guarded"];
    double stay = Get(mine.stay, "total");
    double move = Get(mine.move, "total");
    std::printf("  %-9s %-8s %10.2f %10.2f %10.2f %10.2f   %.0f, %.0f, %.0f\n", paths.label.c_str(),
                "stays", stay, Get(base.stay, "total"), stay - Get(base.stay, "total"),
                Get(guarded.stay, "total"), mine.fixed, base.fixed, guarded.fixed);
    std::printf("  %-9s %-8s %10.2f %10.2f %10.2f %10.2f\n", "", "moved", move,
                Get(base.move, "total"), move - Get(base.move, "total"),
                Get(guarded.move, "total"));
  }
  for (const Paths& paths : kPathKinds) {
    PerMessage& mine = counted[paths.label]["msgshift"];
    PerMessage& base = counted[paths.label]["baseline"];
    PerMessage& guarded = counted[paths.label]["guarded"];
    std::printf("  by call, %s paths:   %10s %10s %10s   %10s %10s %10s\n", paths.label.c_str(),
                "stay: mine", "baseline", "guarded", "move: mine", "baseline", "guarded");
    std::vector<std::string> names;
    for (const Calls* calls :
         {&mine.stay, &mine.move, &base.stay, &base.move, &guarded.stay, &guarded.move}) {
      for (const auto& [name, count] : *calls) {
        if (name != "total" && (count >= 0.005 || count <= -0.005)) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return Get(mine.move, a) > Get(mine.move, b);
    });
    for (const std::string& name : names) {
      std::printf("    %-20s %10.2f %10.2f %10.2f   %10.2f %10.2f %10.2f\n", name.c_str(),
                  Get(mine.stay, name), Get(base.stay, name), Get(guarded.stay, name),
                  Get(mine.move, name), Get(base.move, name), Get(guarded.move, name));
    }
  }
  std::printf("  system-call targets:\n");
  for (const Paths& paths : kPathKinds) {
    PerMessage& mine = counted[paths.label]["msgshift"];
    PerMessage& base = counted[paths.label]["baseline"];
    AtMost("calls per moved message beyond the baseline's, " + paths.label,
           Get(mine.move, "total") - Get(base.move, "total"), kMoveCallsTarget, all_met,
           " (4, and 1 for the deny-write lease)");
    AtMost("calls per stay beyond the baseline's, " + paths.label,
           Get(mine.stay, "total") - Get(base.stay, "total"), kStayCallsTarget, all_met);
  }
  return all_met;
}

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;  // First of all: see launcher.h.
  Options options = ParseOptions(argc, argv);
  // The guarded baseline makes the calls of msgshift's guarantees too: the
  // difference between the two baselines is what they cost.
  std::vector<Program> programs{{"msgshift", options.msgshift, {}},
                                {"baseline", options.baseline, {}},
                                {"guarded", options.baseline, {"--guarded"}}};
  utsname host{};
  uname(&host);
  std::printf("msgbench: %ld cores, %s %s; runs per program, configuration and size: %d; medians\n",
              sysconf(_SC_NPROCESSORS_ONLN), host.sysname, host.release, options.runs);
  std::printf(
      "paths: relative runs in r%s with MSGSHIFT.CFG \"netmail\", \"hold\"; absolute runs "
      "in r with\n  \"<place>/mb.XXXXXX/r%s/netmail\", \".../hold\"\n",
      kSpool, kSpool);

  bool right = true;
  std::vector<std::pair<std::string, Results>> all;
  std::map<std::string, std::map<std::string, PerMessage>> counted;
  bool have_counts = false;
  for (const auto& [label, dir] : options.places) {
    const char* kind = CheckPlace(label, dir);
    std::string work = dir + "/mb.XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
      std::fprintf(stderr, "msgbench: %s: %s\n", work.c_str(), std::strerror(errno));
      return 1;
    }
    CheckLength(work);
    std::printf("\n%s: %s (%s)\n", label.c_str(), work.c_str(), kind);
    Results results = RunPlace(launcher, options, programs, work, right);
    // The calls are the same on every file system: counted on the first place.
    if (!options.strace.empty() && all.empty()) {
      have_counts = CountCalls(launcher, options, programs, work, right, counted);
    }
    if (access(AsideOf(work).c_str(), F_OK) == 0) bench::RemoveTree(AsideOf(work));
    rmdir(work.c_str());
    all.emplace_back(label, results);
  }
  std::printf("\n");
  bool met = true;
  for (const auto& [label, results] : all) met &= PrintTargets(label, results);
  if (have_counts) met &= PrintCalls(options, counted);
  if (options.strace.empty()) std::printf("\nsystem calls not counted: no strace given\n");
  std::printf("\n%s; %s\n",
              right ? "every run left the expected files and wrote the expected log"
                    : "SOME RUNS WENT WRONG",
              met ? "all targets met" : "some targets not met");
  return right ? 0 : 1;
}
