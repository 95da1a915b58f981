// A fixture whose tests run with a fresh temporary directory as the working
// directory, where the run looks for MSGSHIFT.CFG; the old one comes back
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace msgshift::testing {

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }

  TempDir dir_;

 private:
  std::filesystem::path saved_cwd_;
};

}  // namespace msgshift::testing
