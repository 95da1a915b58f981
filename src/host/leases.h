// Read leases on the messages in hand: deny write on a POSIX host.
//
// A read lease on a descriptor that only reads makes another process's
// open for writing (or truncate) of the file wait, and tells this process
// with a signal first. The signal's handler notes which lease broke and
// gives it up at once, so the other program waits for nothing; the break
// is then read here, and the transfer of that message fails. The handler
// never ends the process.
#pragma once

#include <cstddef>

namespace msgshift {

// At most this many leases are held at once: a batch's messages (at most
// 4096, transfer.h) and the one in hand, with room to spare.
inline constexpr size_t kMaxLeases = 4160;

enum class LeaseAnswer {
  kHeld,         // The lease is held.
  kWriterOpen,   // Another process holds the file open for writing.
  kNoLeaseHere,  // The host grants no lease on it (not the owner, a file
                 // system without leases): the stability check stands in.
  kFailed,       // Another errno; see the error.
};

struct LeaseResult {
  LeaseAnswer answer = LeaseAnswer::kNoLeaseHere;
  int slot = -1;  // kHeld: which lease, for Broken and Drop.
  int err = 0;
};

// Installs the handler of the lease-break signal; once is enough.
void CatchLeaseBreaks();
// Takes a read lease on `fd`.
LeaseResult TakeLease(int fd);
// Whether another program has opened the leased file for writing since.
bool LeaseBroken(int slot);
// Forgets the lease; the caller closes the descriptor, which ends it.
void DropLease(int slot);

}  // namespace msgshift
