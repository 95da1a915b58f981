#include "host/no_replace.h"

#include <sys/stat.h>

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
  // The old name goes only while it is still the entry just linked: another
  // program may have put a file of its own there, or taken it, meanwhile.
  struct stat linked, old;
  if (sys::Fstatat(to_dir, to, &linked, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (sys::Fstatat(from_dir, from, &old, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (old.st_dev != linked.st_dev || old.st_ino != linked.st_ino) return 0;
  if (sys::Unlinkat(from_dir, from, 0) == 0 || errno == ENOENT) return 0;
  err = errno;
  sys::Unlinkat(to_dir, to, 0);
  return err;
}

}  // namespace msgshift
