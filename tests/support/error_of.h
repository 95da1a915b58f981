// The run-time error an operation raises, for tests.
#pragma once

#include <cstdint>

#include "base/run_error.h"

namespace msgshift::testing {

// The number of the RunError that `operation` throws, 0 when it throws none.
template <typename Operation>
int16_t ErrorOf(Operation&& operation) {
  try {
    operation();
  } catch (const RunError& failure) {
    return failure.number;
  }
  return 0;
}

}  // namespace msgshift::testing
