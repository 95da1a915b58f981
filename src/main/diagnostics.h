// The words of the lines the run gives the sysop on standard error, apart
// from the console log.
#pragma once

#include <cstdint>
#include <string>

#include "base/text.h"
#include "platform/platform.h"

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

// A DOS name as standard error names it: the form the console log uses,
// control bytes made visible, then in brackets the host path it names,
// quoted and escaped ("HOLD\1.MSG ("/var/spool/ftn/hold/1.msg")"). An
// empty name is the current directory.
std::string ShownPath(Platform& platform, const String& dos_name);

// What is wrong with a directory that the platform's access check refused
// with `access`, in the words that follow its name; `host_failure` is the
// host's account of it.
std::string DirectoryTrouble(uint16_t access, const std::string& host_failure);

// The line for a run-time error that ended the run, with the host's words
// for the failure that raised it.
std::string UnexpectedErrorLine(int16_t number, int16_t section, const std::string& host_failure);

// The third field, as the run reads it (upper-cased, comment cut away) and
// as it stands in the file: the note for an option that is neither empty
// nor KILL, which the run takes as none; empty when there is nothing to say.
std::string OptionNote(const String& option, const String& field);

// A directory's components as written (separators `\` and `/`, a drive,
// empty and "." components left out) compared with the last components of
// the host path found for it: true when one is spelled otherwise.
bool SpelledOtherwise(const String& as_written, const std::string& host_path);

}  // namespace msgshift
