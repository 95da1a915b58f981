// msgbench: times msgshift against the baseline on the benchmark data.
//
//   msgbench --msgshift BIN --baseline BIN --data BIN [--sizes 1000,4000,16000]
//            [--runs 5] [--tmpfs DIR] [--disk DIR]
//
// For each place (a tmpfs directory, a disk-backed one) and each size N,
// `--data` makes the data set once; then each program runs `--runs` times,
// the two taking turns, each time on a fresh copy made and written back
// before the clock starts. After every run the netmail and hold directories
// are compared with what the run must leave (file bytes and modification
// times). Printed: medians of wall and CPU time, peak resident size, the
// ratio msgshift/baseline, how time grows with N, and the targets.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launcher.h"
#include "tree.h"

namespace {

using bench::Launcher;
using bench::Measurement;

constexpr double kRatioTarget = 1.3;
constexpr double kGrowthTarget = 4.5;
constexpr double kRssGrowthTarget = 1.2;
constexpr long kRssLimitKib = 16 * 1024;
constexpr size_t kDifferencesShown = 5;

struct Options {
  std::string msgshift;
  std::string baseline;
  std::string data;
  std::vector<long> sizes{1000, 4000, 16000};
  int runs = 5;
  std::vector<std::pair<std::string, std::string>> places;  // Label, directory.
};

struct Program {
  std::string label;
  std::vector<std::string> argv;
};

// The medians of one program's runs at one size.
struct Summary {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_rss_kib = 0;
  bool all_right = true;
};

using Results = std::map<long, std::map<std::string, Summary>>;  // By N, by program.

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: msgbench --msgshift BIN --baseline BIN --data BIN [--sizes N,N,...]\n"
               "                [--runs R] [--tmpfs DIR] [--disk DIR]\n");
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
    } else if (arg == "--sizes") {
      options.sizes = ParseSizes(value);
    } else if (arg == "--runs") {
      options.runs = std::atoi(value);
    } else if (arg == "--tmpfs" || arg == "--disk") {
      options.places.emplace_back(arg.substr(2), Absolute(value));
    } else {
      Usage();
    }
  }
  if (options.msgshift.empty() || options.baseline.empty() || options.data.empty() ||
      options.places.empty() || options.runs < 1) {
    Usage();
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

// One run of `program` on a fresh copy of `data`; false when it failed or
// left other files than it must.
bool RunOnce(Launcher& launcher, const Program& program, const std::string& data,
             const std::string& run_dir, Measurement& measured) {
  bench::CopyTree(data, run_dir);
  bench::Tree expected = bench::ExpectedAfterRun(run_dir);
  measured = launcher.Run(run_dir, program.argv);
  std::vector<std::string> differences =
      bench::Differences(expected, bench::ReadTree(run_dir), kDifferencesShown);
  bench::RemoveTree(run_dir);
  if (!measured.exited_zero) {
    std::fprintf(stderr, "  %s did not exit with 0\n", program.label.c_str());
  }
  for (const std::string& line : differences) {
    std::fprintf(stderr, "  %s: %s\n", program.label.c_str(), line.c_str());
  }
  return measured.exited_zero && differences.empty();
}

Results RunPlace(Launcher& launcher, const Options& options, const std::vector<Program>& programs,
                 const std::string& work) {
  Results results;
  std::printf("%8s  %-9s %10s %10s %13s  %s\n", "N", "program", "wall ms", "cpu ms", "peak RSS KiB",
              "result");
  for (long n : options.sizes) {
    std::string data = work + "/data";
    Measurement made = launcher.Run(work, {options.data, data, std::to_string(n)});
    if (!made.exited_zero) {
      std::fprintf(stderr, "msgbench: %s failed for N=%ld\n", options.data.c_str(), n);
      std::exit(1);
    }
    std::map<std::string, std::vector<Measurement>> runs;
    std::map<std::string, bool> all_right;
    for (int run = 0; run < options.runs; ++run) {
      // The programs take turns, the first one changing each time, so that
      // neither always runs on a cache the other has warmed.
      for (size_t k = 0; k < programs.size(); ++k) {
        const Program& program = programs[(k + static_cast<size_t>(run)) % programs.size()];
        Measurement measured;
        bool right = RunOnce(launcher, program, data, work + "/run", measured);
        runs[program.label].push_back(measured);
        all_right.try_emplace(program.label, true).first->second &= right;
      }
    }
    bench::RemoveTree(data);
    for (const Program& program : programs) {
      Summary summary = Summarise(runs[program.label], all_right[program.label]);
      results[n][program.label] = summary;
      std::printf("%8ld  %-9s %10.1f %10.1f %13ld  %s\n", n, program.label.c_str(), summary.wall_ms,
                  summary.cpu_ms, summary.peak_rss_kib, summary.all_right ? "ok" : "WRONG");
    }
    std::printf("%8s  msgshift/baseline %.2f\n", "",
                results[n]["msgshift"].wall_ms / results[n]["baseline"].wall_ms);
    std::fflush(stdout);
  }
  return results;
}

void Verdict(const char* what, double value, double limit, bool& all_met) {
  bool met = value <= limit;
  all_met &= met;
  std::printf("    %-48s %8.2f  (at most %.2f)  %s\n", what, value, limit, met ? "met" : "NOT MET");
}

// The targets for the largest size against the others measured.
bool PrintTargets(const std::string& label, const Results& results) {
  bool all_met = true;
  long largest = results.rbegin()->first;
  long smallest = results.begin()->first;
  const Summary& big = results.at(largest).at("msgshift");
  std::printf("  %s targets:\n", label.c_str());
  char what[128];
  std::snprintf(what, sizeof what, "msgshift/baseline at N=%ld", largest);
  Verdict(what, big.wall_ms / results.at(largest).at("baseline").wall_ms, kRatioTarget, all_met);
  auto quarter = results.find(largest / 4);
  if (largest % 4 == 0 && quarter != results.end()) {
    std::snprintf(what, sizeof what, "msgshift time(%ld)/time(%ld)", largest, largest / 4);
    Verdict(what, big.wall_ms / quarter->second.at("msgshift").wall_ms, kGrowthTarget, all_met);
    std::snprintf(what, sizeof what, "baseline time(%ld)/time(%ld), for comparison", largest,
                  largest / 4);
    std::printf(
        "    %-48s %8.2f\n", what,
        results.at(largest).at("baseline").wall_ms / quarter->second.at("baseline").wall_ms);
  }
  if (smallest != largest) {
    std::snprintf(what, sizeof what, "msgshift peak RSS(%ld)/RSS(%ld)", largest, smallest);
    Verdict(what,
            static_cast<double>(big.peak_rss_kib) /
                static_cast<double>(results.at(smallest).at("msgshift").peak_rss_kib),
            kRssGrowthTarget, all_met);
  }
  std::snprintf(what, sizeof what, "msgshift peak RSS at N=%ld, MiB", largest);
  Verdict(what, static_cast<double>(big.peak_rss_kib) / 1024.0,
          static_cast<double>(kRssLimitKib) / 1024.0, all_met);
  return all_met;
}

bool AllRight(const Results& results) {
  for (const auto& [n, by_program] : results) {
    for (const auto& [label, summary] : by_program) {
      if (!summary.all_right) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;  // First of all: see launcher.h.
  Options options = ParseOptions(argc, argv);
  std::vector<Program> programs{{"msgshift", {options.msgshift}},
                                {"baseline", {options.baseline, "netmail", "hold"}}};
  utsname host{};
  uname(&host);
  std::printf("msgbench: %ld cores, %s %s; runs per program and size: %d; medians\n",
              sysconf(_SC_NPROCESSORS_ONLN), host.sysname, host.release, options.runs);

  bool right = true;
  std::vector<std::pair<std::string, Results>> all;
  for (const auto& [label, dir] : options.places) {
    const char* kind = CheckPlace(label, dir);
    std::string work = dir + "/msgbench.XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
      std::fprintf(stderr, "msgbench: %s: %s\n", work.c_str(), std::strerror(errno));
      return 1;
    }
    std::printf("\n%s: %s (%s)\n", label.c_str(), work.c_str(), kind);
    Results results = RunPlace(launcher, options, programs, work);
    rmdir(work.c_str());
    right &= AllRight(results);
    all.emplace_back(label, results);
  }
  std::printf("\n");
  bool met = true;
  for (const auto& [label, results] : all) met &= PrintTargets(label, results);
  std::printf("\n%s; %s\n", right ? "every run left the expected files" : "SOME RUNS WENT WRONG",
              met ? "all targets met" : "some targets not met");
  return right ? 0 : 1;
}
