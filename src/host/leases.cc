#include "host/leases.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "host/system_calls.h"

namespace msgshift {

namespace {

// Read and written by the signal handler too: plain values only. A slot
// holds its descriptor plus one, so that 0 is a free slot from the start.
volatile sig_atomic_t leased_fds[kMaxLeases];
volatile sig_atomic_t broken[kMaxLeases];
// Every slot below this one is taken, so the search for a free slot starts
// here and still finds the lowest. Kept by TakeLease and DropLease; the
// handler does not read it.
size_t first_maybe_free = 0;

void OnLeaseBreak(int) {
  int saved = errno;
  for (size_t slot = 0; slot < kMaxLeases; ++slot) {
    int fd = leased_fds[slot] - 1;
    // While a break is under way the lease reads as the type it must be
    // brought down to. Outside the seam: no interceptor may run here.
    if (fd >= 0 && ::fcntl(fd, F_GETLEASE) == F_UNLCK) {
      broken[slot] = 1;
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  }
  errno = saved;
}

// Errors of F_SETLEASE that say the host grants no lease here.
bool NoLeaseHere(int err) {
  return err == EACCES || err == EPERM || err == EINVAL || err == ENOSYS || err == ENOLCK ||
         err == EOPNOTSUPP || err == EBADF;
}

int FreeSlot() {
  for (size_t slot = first_maybe_free; slot < kMaxLeases; ++slot) {
    if (leased_fds[slot] == 0) return static_cast<int>(slot);
  }
  return -1;
}

}  // namespace

void CatchLeaseBreaks() {
  struct sigaction on_break {};
  on_break.sa_handler = OnLeaseBreak;
  sigemptyset(&on_break.sa_mask);
  on_break.sa_flags = SA_RESTART;
  sigaction(SIGIO, &on_break, nullptr);
}

LeaseResult TakeLease(int fd) {
  LeaseResult result;
  int slot = FreeSlot();
  if (slot < 0) return result;  // As many as can be told apart: checked instead.
  broken[slot] = 0;
  // In the table before the lease exists, so that no break goes unseen.
  leased_fds[slot] = fd + 1;
  if (sys::Fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    result.answer = LeaseAnswer::kHeld;
    result.slot = slot;
    first_maybe_free = static_cast<size_t>(slot) + 1;
    return result;
  }
  leased_fds[slot] = 0;
  result.err = errno;
  if (result.err == EAGAIN || result.err == EWOULDBLOCK) {
    result.answer = LeaseAnswer::kWriterOpen;
  } else if (!NoLeaseHere(result.err)) {
    result.answer = LeaseAnswer::kFailed;
  }
  return result;
}

bool LeaseBroken(int slot) {
  return slot >= 0 && broken[slot] != 0;
}

void DropLease(int slot) {
  if (slot < 0) return;
  leased_fds[slot] = 0;
  broken[slot] = 0;
  if (static_cast<size_t>(slot) < first_maybe_free) first_maybe_free = static_cast<size_t>(slot);
}

}  // namespace msgshift
