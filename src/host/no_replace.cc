#include "host/no_replace.h"

#include <cerrno>

#include "host/system_calls.h"

namespace msgshift {

namespace {

bool FlagRefused(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (sys::Renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (!FlagRefused(err)) return err;
  if (sys::Linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (sys::Unlinkat(from_dir, from, 0) == 0) return 0;
  err = errno;
  sys::Unlinkat(to_dir, to, 0);
  return err;
}

}  // namespace msgshift
