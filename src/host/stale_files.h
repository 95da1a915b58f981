// The hidden temporary files that an ended run left behind.
//
// A copy is written under a temporary name in the hold directory and then
// renamed onto its hold name; a run that is killed or loses its power in
// between leaves the temporary file, which no search ever delivers and no
// later copy ever uses. A delete takes the message's name away to such a
// name in the netmail directory before it removes it, its copy already
// complete in hold. The next run removes them from both directories once it
// holds the lock on them, so that no run of ours can still be using one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace msgshift {

// True for the names the host gives its temporary files, and only those:
// ".msgshift-", a process id, "-", a serial number, ".tmp".
bool IsOwnTemporaryName(std::string_view name);

// Removes each regular file with such a name from the directory `hold_dir_fd`
// stands for, telling `removed` its name; the number removed. A name that
// cannot be listed or removed is passed over; a critical errno throws
// RunError.
size_t RemoveStaleTemporaries(int hold_dir_fd,
                              const std::function<void(const std::string& name)>& removed);

}  // namespace msgshift
