// docs/MSGSHIFT.CFG.example, read by the built program with its spool
// directory /var/spool/ftn moved to a test directory (given as a relative
// path, so that the log is the same in every test directory, and as an
// absolute one, as the example writes it), and with the one change its own
// comment offers.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>

#include "message_writer.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace msgshift {
namespace {

using testing::ReadWhole;
using testing::RunMsgshift;
using testing::TempDir;

const std::string kExample = std::string(MSGSHIFT_DOCS_DIR) + "/MSGSHIFT.CFG.example";
const std::string kHead =
    "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
    "Reading NETMAIL\\ ...\r\n\r\n";
const std::regex kFinished("\r\nFinished  - elapsed time 00:00:0[0-9]\r\n$");
const std::string kSpool = "/var/spool/ftn/";

// The example with its spool directory replaced by `spool` in every path.
std::string WithSpoolAt(const std::string& example, const std::string& spool) {
  return std::regex_replace(example, std::regex(kSpool), spool);
}

class ExampleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    as_shipped_ = ReadWhole(kExample);
    ASSERT_FALSE(as_shipped_.empty()) << kExample;
    // The paths the example units use are absolute: a relative one would
    // start from the read-only configuration directory.
    ASSERT_EQ(as_shipped_.rfind(kSpool + "netmail ", 0), 0u) << as_shipped_;
    ASSERT_NE(as_shipped_.find("\r\n" + kSpool + "hold "), std::string::npos) << as_shipped_;
    example_ = WithSpoolAt(as_shipped_, "");
    std::filesystem::create_directory(dir_ / "netmail");
    std::filesystem::create_directory(dir_ / "hold");
    received_ = Message("netmail/1.msg", msgwrite::kReceived);
    unreceived_ = Message("netmail/2.msg", 0);
  }

  std::string Message(const std::string& relative, unsigned attribute) {
    msgwrite::MessageFields fields;
    fields.attribute = attribute;
    fields.body = "Text of " + relative;
    std::string bytes = msgwrite::StoredMessage(fields);
    EXPECT_TRUE(msgwrite::WriteFile(dir_ / relative, bytes));
    return bytes;
  }

  // The run's log up to its closing report, which must end it.
  std::string RunWith(const std::string& config) {
    EXPECT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", config));
    testing::RunResult result = RunMsgshift(dir_.path());
    EXPECT_EQ(result.exit_code, 0);
    std::smatch match;
    if (!std::regex_search(result.out, match, kFinished)) return result.out + "<no closing report>";
    return result.out.substr(0, match.position(0));
  }

  TempDir dir_;
  std::string as_shipped_;
  std::string example_;
  std::string received_;
  std::string unreceived_;
};

TEST_F(ExampleConfigTest, WithRelativePathsMovesReceivedMessagesToHold) {
  EXPECT_EQ(RunWith(example_), kHead + "\r\nMoving #1 to HOLD\\1.MSG\r\n");
  EXPECT_EQ(ReadWhole(dir_ / "hold/1.msg"), received_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "netmail/1.msg"));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/2.msg"), unreceived_);
}

TEST_F(ExampleConfigTest, WithAbsolutePathsMovesReceivedMessagesToHold) {
  std::string spool = dir_.path() + "/";
  std::string upper_spool = spool;
  for (char& c : upper_spool) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string log = RunWith(WithSpoolAt(as_shipped_, spool));
  EXPECT_EQ(log,
            "MSGSHIFT 1.1 - moves received netmail to the hold directory\r\n\r\n"
            "Reading " +
                upper_spool +
                "NETMAIL\\ ...\r\n\r\n\r\n"
                "Moving #1 to " +
                upper_spool + "HOLD\\1.MSG\r\n");
  EXPECT_EQ(ReadWhole(dir_ / "hold/1.msg"), received_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "netmail/1.msg"));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/2.msg"), unreceived_);
}

// The third line's comment says that KILL at its start deletes instead.
TEST_F(ExampleConfigTest, KillAtTheStartOfTheThirdLineDeletes) {
  std::string config = example_;
  size_t third = config.find("\r\n", config.find("\r\n") + 2) + 2;
  ASSERT_EQ(config.substr(third, 4), "    ");
  config.replace(third, 4, "KILL");
  EXPECT_EQ(RunWith(config), kHead + "Deleting Message #1\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "netmail/1.msg"));
  EXPECT_TRUE(testing::EmptyButTheLock(dir_ / "hold"));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/2.msg"), unreceived_);
}

// A copy saved by an editor that writes LF line ends reads as the file
// does: the same log, the same moves, one note on standard error, and no
// sentence of the free text becomes a path.
TEST_F(ExampleConfigTest, AnLfOnlyCopyReadsAsTheFileDoes) {
  std::string lf_only = std::regex_replace(example_, std::regex("\r\n"), "\n");
  ASSERT_NE(lf_only, example_);
  ASSERT_TRUE(msgwrite::WriteFile(dir_ / "MSGSHIFT.CFG", lf_only));
  testing::RunResult result = RunMsgshift(dir_.path(), {"--exit-status"});
  EXPECT_EQ(std::regex_replace(result.out, kFinished, "<finished>"),
            kHead + "\r\nMoving #1 to HOLD\\1.MSG\r\n<finished>");
  EXPECT_EQ(result.err,
            "msgshift: MSGSHIFT.CFG has LF line ends (as Linux writes them); read as line ends\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ReadWhole(dir_ / "hold/1.msg"), received_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "netmail/1.msg"));
  EXPECT_EQ(ReadWhole(dir_ / "netmail/2.msg"), unreceived_);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"MSGSHIFT.CFG", "hold", "netmail"}));
}

}  // namespace
}  // namespace msgshift
