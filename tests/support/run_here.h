// A whole run of msgshift in this process, over the real host, with the
// seam watched meanwhile: what the kill, fault and race tests make a run of.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/posix_platform.h"
#include "host/system_calls.h"
#include "main/run_state.h"
#include "support/test_platform.h"

namespace msgshift::testing {

struct HereRun {
  std::string console;
  std::vector<std::string> diagnostics;
  std::optional<uint8_t> exit_code;  // Empty: the run never ended the process.
};

// Runs in the working directory over `host` (set up as the test wants it),
// `seam` in force for the run alone; `before_call` sees each DOS call.
inline HereRun RunHere(PosixPlatform& host, sys::Interceptor* seam = nullptr,
                       const std::function<void(TestPlatform::Call)>& before_call = {}) {
  TestPlatform platform(host);
  if (before_call) platform.before_call = before_call;
  sys::SetInterceptor(seam);
  RunState run(platform);
  try {
    run.Run();
  } catch (const ProcessEnded&) {
  }
  sys::SetInterceptor(nullptr);
  return {platform.console, platform.diagnostics, platform.exit_code()};
}

}  // namespace msgshift::testing
