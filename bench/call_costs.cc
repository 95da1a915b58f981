// call_costs: what each system call of a run costs on one file system, so
// that msgshift's extra calls per message can be priced in time.
//
//   call_costs DIR [N]     (N files, default 8000; DIR must exist)
//
// In a fresh directory below DIR it makes N small files, then times, per
// file, the steps that a moved message's delete and checks are made of:
// a plain unlinkat (the baseline's delete); a rename to a hidden name, a
// look at it and its unlinkat (msgshift's delete, which removes only the
// file it judged); an fstat of the directory handle; an fstatat of a name
// that is there and of one that is not; an open and close, with and
// without a read lease between them. Prints microseconds per file for each,
// medians of 5 rounds, and removes what it made.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 5;

double Now() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

std::string Name(int i) {
  return std::to_string(i) + ".msg";
}

std::string Hidden(int i) {
  return ".msgshift-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".tmp";
}

bool Make(int dir, int n) {
  for (int i = 0; i < n; ++i) {
    int fd = openat(dir, Name(i).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = write(fd, "a stored message stands in here", 31) == 31;
    close(fd);
    if (!written) return false;
  }
  return true;
}

void Unmake(int dir, int n) {
  for (int i = 0; i < n; ++i) unlinkat(dir, Name(i).c_str(), 0);
}

// One step on every file, timed; the names are formed before the clock starts.
double PerFile(int n, const std::function<void(int)>& step) {
  double start = Now();
  for (int i = 0; i < n; ++i) step(i);
  return (Now() - start) / n;
}

struct Measure {
  const char* label;
  bool removes;  // The step takes the files away: they are made again first.
  std::function<void(int)> step;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: call_costs DIR [N]\n");
    return 2;
  }
  int n = argc == 3 ? std::atoi(argv[2]) : 8000;
  if (n <= 0) {
    std::fprintf(stderr, "call_costs: N must be a positive number\n");
    return 2;
  }
  std::string work = std::string(argv[1]) + "/call-costs.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::perror(work.c_str());
    return 1;
  }
  int dir = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || !Make(dir, n)) {
    std::perror(work.c_str());
    return 1;
  }
  std::vector<std::string> names, hidden;
  for (int i = 0; i < n; ++i) {
    names.push_back(Name(i));
    hidden.push_back(Hidden(i));
  }
  struct stat status;
  Measure measures[] = {
      {"unlinkat", true, [&](int i) { unlinkat(dir, names[i].c_str(), 0); }},
      {"renameat2 to a hidden name, fstatat, unlinkat", true,
       [&](int i) {
         syscall(SYS_renameat2, dir, names[i].c_str(), dir, hidden[i].c_str(), RENAME_NOREPLACE);
         fstatat(dir, hidden[i].c_str(), &status, AT_SYMLINK_NOFOLLOW);
         unlinkat(dir, hidden[i].c_str(), 0);
       }},
      {"fstat of the directory", false, [&](int) { fstat(dir, &status); }},
      {"fstatat of a name there", false,
       [&](int i) { fstatat(dir, names[i].c_str(), &status, AT_SYMLINK_NOFOLLOW); }},
      {"fstatat of a name not there", false,
       [&](int i) { fstatat(dir, hidden[i].c_str(), &status, AT_SYMLINK_NOFOLLOW); }},
      {"openat, close", false,
       [&](int i) { close(openat(dir, names[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }},
      {"openat, fcntl F_SETLEASE F_RDLCK, close", false,
       [&](int i) {
         int fd = openat(dir, names[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         fcntl(fd, F_SETLEASE, F_RDLCK);
         close(fd);
       }},
  };
  std::printf("call_costs: %d files in %s; microseconds per file, median of %d rounds\n", n,
              work.c_str(), kRounds);
  for (const Measure& measure : measures) {
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      if (measure.removes && round > 0 && !Make(dir, n)) {
        std::perror(work.c_str());
        return 1;
      }
      times.push_back(PerFile(n, measure.step));
    }
    std::sort(times.begin(), times.end());
    std::printf("  %-48s %7.2f\n", measure.label, times[kRounds / 2]);
    if (!measure.removes) continue;
    if (!Make(dir, n)) {
      std::perror(work.c_str());
      return 1;
    }
  }
  Unmake(dir, n);
  close(dir);
  rmdir(work.c_str());
  return 0;
}
