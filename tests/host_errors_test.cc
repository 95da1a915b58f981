/*
 * Checks which errno values become a DOS code and which are thrown as a RunError, and that
 * DosCodeOf gives a code without throwing. Outcome folds both results into one int, so a single
 * table covers them.
 */
#include "host/host_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/run_error.h"

namespace msgshift {
namespace {

// The DOS code, or minus the number of the RunError thrown.
int Outcome(int err, bool earlier = false) {
  try {
    return DosCodeForErrno(err, earlier);
  } catch (const RunError& failure) {
    // The minus sign keeps a thrown error apart from a returned code: EIO gives -57, EACCES gives
    // 5.
    return -failure.number;
  }
}
TEST(HostErrorsTest, ErrnoBecomesTheDosCodeOrACriticalError) {
  // The earlier flag matters for ENOENT, which gives 2 without it and 3 with it.
  struct Case {
    int err;
    bool earlier;
    int outcome;
  } cases[] = {
      {ENOENT, false, 2},  {ENOENT, true, 3},    {ENOTDIR, false, 3},  {ENAMETOOLONG, false, 3},
      {ELOOP, false, 3},   {EMFILE, false, 4},   {ENFILE, false, 4},   {EACCES, false, 5},
      {EPERM, false, 5},   {EISDIR, false, 5},   {EBADF, false, 6},    {ENOSPC, false, 5},
      {EDQUOT, false, 5},  {EROFS, false, -70},  {EIO, false, -57},    {ENOMEDIUM, false, -71},
      {ENXIO, false, -71}, {ENODEV, false, -71}, {EINVAL, false, -57}, {EXDEV, false, -57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.err));
    EXPECT_EQ(Outcome(c.err, c.earlier), c.outcome);
  }
  EXPECT_TRUE(IsFullDisk(ENOSPC));
  EXPECT_TRUE(IsFullDisk(EDQUOT));
  EXPECT_FALSE(IsFullDisk(EIO));
}

TEST(HostErrorsTest, TheMappingAloneNeverRaisesAndGivesTheRefusalForCriticalErrnos) {
  for (int err = 1; err < 134; ++err) {
    uint16_t code = 0;
    EXPECT_NO_THROW(code = DosCodeOf(err)) << err;
    // DosCodeForErrno throws for these three; here they must still yield 5, and code starts at 0
    // so an unset result would show.
    if (err == EROFS || err == EIO || err == EINVAL) {
      EXPECT_EQ(code, 5) << err;
    }
  }
  EXPECT_NO_THROW(RaiseIfCritical(EACCES));
  EXPECT_NO_THROW(RaiseIfCritical(ENOSPC));
  EXPECT_THROW(RaiseIfCritical(EIO), RunError);
}

}  // namespace
}  // namespace msgshift
