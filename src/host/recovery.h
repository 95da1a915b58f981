// What a run settles first, once it holds the lock: the hidden names of its
// own that an ended run left in the netmail and hold directories (their
// forms are hidden_names.h's). One rule for each kind of name, and one line
// to the sysop for each thing done:
//
//   a copy's temporary file     an unfinished copy: removed (its message is
//                               still claimed, or its copy already placed)
//   a move claim for number N   a claimed message: removed when its copy
//                               stands complete as hold number N (the same
//                               size, modification time and bytes); else put
//                               back under its own name, or, when another
//                               file has that name now, under the first free
//                               message number above the highest
//   a kill claim                a message claimed to be deleted: deleted
//   an unclaimed copy's mark    (in hold) the copy it names is removed when
//                               the message it names is still in netmail with
//                               the copy's size, time and bytes (the run
//                               ended before its delete could take the copy
//                               back); the mark goes
//
// Nothing else is ever removed: the lock file, a name none of these (an
// earlier version's temporary name among them: it may hold another
// program's file), and every other program's file are left as they are.
#pragma once

#include <string>

#include "host/host_paths.h"
#include "host/transfer.h"

namespace msgshift {

// Puts the message claimed as `claim` in `dir` back under `own`, or when
// that name is in use, under the first free message number above the
// highest there, and tells `paths` of the change: 0, with `restored` the
// name it has now, or the errno of the failure.
int RestoreClaim(HostPaths& paths, HostDir& dir, const std::string& claim, const std::string& own,
                 std::string& restored);

// Settles the hidden names in `netmail` and `hold` (which may be one).
void Recover(HostPaths& paths, HostDir& netmail, HostDir& hold, const Diagnoser& diagnose);

}  // namespace msgshift
