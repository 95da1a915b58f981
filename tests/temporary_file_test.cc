#include "host/temporary_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "host/hidden_names.h"
#include "message_writer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class TemporaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    if (dir_fd_ >= 0) close(dir_fd_);
  }
  bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }

  TempDir dir_;
  int dir_fd_ = -1;
};

// The file goes wherever it is moved, under its name: the last owner
// removes it, and one moved from removes nothing.
TEST_F(TemporaryFileTest, AMovedFileKeepsItsNameAndIsRemovedByItsLastOwner) {
  uint32_t serial = 6;
  TemporaryFile first;
  ASSERT_EQ(first.Create(dir_fd_, TemporaryNames(4711), serial, 0600), 0);
  EXPECT_EQ(serial, 7u);
  const std::string name = TemporaryName(4711, 7);
  EXPECT_EQ(first.name(), name);
  ASSERT_TRUE(Exists(name));

  TemporaryFile second(std::move(first));
  EXPECT_FALSE(first.open());
  EXPECT_EQ(first.name(), "");
  TemporaryFile third;
  third = std::move(second);
  EXPECT_EQ(third.name(), name);
  first.Discard();
  second.Discard();
  EXPECT_TRUE(Exists(name));
  third.Discard();
  EXPECT_FALSE(Exists(name));
}

// A name another file holds is passed for the next serial; a placed file is
// never removed, and a place that would replace an entry is refused.
TEST_F(TemporaryFileTest, CreateSkipsNamesInUseAndPlaceNeverReplaces) {
  ASSERT_TRUE(msgwrite::WriteFile(dir_ / TemporaryName(9, 1), "left"));
  ASSERT_TRUE(msgwrite::WriteFile(dir_ / "2.msg", "there"));
  uint32_t serial = 0;
  {
    TemporaryFile copy;
    ASSERT_EQ(copy.Create(dir_fd_, TemporaryNames(9), serial, 0600), 0);
    EXPECT_EQ(copy.name(), TemporaryName(9, 2));
    EXPECT_EQ(copy.Place("2.msg", false), EEXIST);
    EXPECT_FALSE(copy.placed());
    EXPECT_EQ(copy.Place("3.msg", false), 0);
    EXPECT_TRUE(copy.placed());
  }
  EXPECT_TRUE(Exists("3.msg"));
  EXPECT_FALSE(Exists(TemporaryName(9, 2)));
  EXPECT_EQ(testing::ReadWhole(dir_ / "2.msg"), "there");
  EXPECT_EQ(testing::ReadWhole(dir_ / TemporaryName(9, 1)), "left");
}

}  // namespace
}  // namespace msgshift
