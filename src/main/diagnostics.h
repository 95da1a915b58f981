// The words of the lines the run gives the sysop on standard error, apart
// from the console log.
#pragma once

#include <cstdint>
#include <string>

namespace msgshift {

// The name of a run-time error number ("Input past end of file" for 62);
// "unknown error" for a number the program never raises.
std::string ErrorName(int16_t number);

// What a DOS status value says in words ("access denied" for 5); -1 is a
// transfer that could not be completed.
std::string StatusWords(int16_t status);

// The reason for a failure: the host's own words for the call that failed
// when it gave them, else the DOS status in words.
std::string Reason(const std::string& host_failure, int16_t status);

}  // namespace msgshift
