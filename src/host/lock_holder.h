// Who holds an flock, where the host can tell.
//
// Linux lists every lock in /proc/locks, one line each: its number, the
// kind (FLOCK for flock), ADVISORY, READ or WRITE, the holder's process id
// and the locked file as major:minor:inode (the device numbers in hex, the
// inode in decimal). A line whose kind is preceded by "->" is a process
// waiting for that lock, not holding it. The holder's name is in
// /proc/<pid>/comm. Both are read through the system-call seam; where
// either cannot be read the holder is simply not named.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace msgshift {

// The process id that holds an flock on the file `device`/`inode`, as the
// text `proc_locks` of /proc/locks shows it; 0 when no line says so.
pid_t FlockHolderIn(std::string_view proc_locks, dev_t device, ino_t inode);

// "process 1234 (msgshift)" for the holder of an flock on the file
// `device`/`inode`, "process 1234" when its name cannot be read, and empty
// when the host does not tell who holds it.
std::string LockHolder(dev_t device, ino_t inode);

}  // namespace msgshift
