// Runs the benchmarked programs and measures them.
//
// A child's peak resident size, as getrusage reports it, counts the pages of
// the process that forked it, as they stood at the fork. So the programs are
// started by a small helper process forked before the benchmark holds any
// data of its own: what it adds is the same floor for every program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Measurement {
  bool exited_zero = false;
  double wall_ms = 0;
  double cpu_ms = 0;  // User and system time.
  long peak_rss_kib = 0;
};

class Launcher {
 public:
  // Forks the helper; call it first thing in main.
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs `argv` in `dir` with standard input on /dev/null and standard
  // output into the file `out` (made anew; /dev/null when empty), and waits
  // for it.
  Measurement Run(const std::string& dir, const std::vector<std::string>& argv,
                  const std::string& out = "");

 private:
  int requests_ = -1;
  int answers_ = -1;
  int helper_ = -1;
};

}  // namespace bench
