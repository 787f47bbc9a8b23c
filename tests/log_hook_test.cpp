// The log hook: every event the library reports reaches it as one line that
// names the address, the command and what came back, and nothing reaches
// standard output or standard error then; without it, sudo's and the runner's
// texts go where they always went.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"

namespace gatewarden_test {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// While it lives, standard output and standard error go to files of its own.
class captured_output {
 public:
  explicit captured_output(const scratch_dir& dir)
      : out_path_(dir.file("stdout")), err_path_(dir.file("stderr")) {
    std::cout.flush();
    std::fflush(nullptr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    redirect(1, out_path_);
    redirect(2, err_path_);
  }
  ~captured_output() { restore(); }
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;

  // Ends the capture and returns what was written to each.
  std::string out() {
    restore();
    return read_file(out_path_);
  }
  std::string err() {
    restore();
    return read_file(err_path_);
  }

 private:
  static void redirect(int fd, const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd);
    close(file);
  }
  void restore() {
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::fflush(nullptr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

  const std::string out_path_;
  const std::string err_path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

class LogHook : public manager_fixture {
 protected:
  LogHook() : manager_fixture(ufw_answers::bans_and_lifts) {
    options.log = log.hook();
  }

  std::vector<std::string> logged() const { return log.reports(); }

  scratch_dir output_dir;
  recorded_log log;
  dovrik::gatewarden_options options;
};

const auto one_line = Not(HasSubstr("\n"));

TEST_F(LogHook, SudosRefusalOfABanNamesTheAddressAndSudosText) {
  firewall.refuse_as_sudo("prepend", "sudo: a password is required\n");
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  captured_output output(output_dir);
  EXPECT_FALSE(warden.ban("192.0.2.10"));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_THAT(logged(),
              ElementsAre(AllOf(
                  HasSubstr("ban of 192.0.2.10 failed"),
                  HasSubstr("sudo -n ufw prepend deny from 192.0.2.10 to any"),
                  HasSubstr("sudo: a password is required"), one_line)));
}

TEST_F(LogHook, UfwsReplyThatIsNoSuccessIsLoggedAsItCame) {
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_FALSE(warden.ban("2001:db8::10"));
  EXPECT_THAT(logged(),
              ElementsAre(AllOf(HasSubstr("ban of 2001:db8::10 failed"),
                                HasSubstr("\"Skipping inserting existing "
                                          "rule\\x0a\""),
                                one_line)));
}

TEST_F(LogHook, ARefusedCutAndARefusedLiftAreLogged) {
  firewall.refuse_as_sudo("-t", "sudo: a password is required\n");
  firewall.refuse_as_sudo("delete", "sudo: a password is required\n");
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  captured_output output(output_dir);
  EXPECT_TRUE(warden.ban("192.0.2.11"));
  EXPECT_FALSE(warden.lift("192.0.2.11"));
  EXPECT_EQ(output.err(), "");
  EXPECT_THAT(
      logged(),
      ElementsAre(
          AllOf(HasSubstr("closing the connections of 192.0.2.11"),
                HasSubstr("gatewarden-firewall: cut 192.0.2.11"),
                HasSubstr("sudo: a password is required")),
          AllOf(HasSubstr("lift of 192.0.2.11 failed"),
                HasSubstr("sudo -n ufw delete deny from 192.0.2.11 to any"),
                HasSubstr("sudo: a password is required"))));
}

// A ban that the ban file cannot record runs no command, so the file is
// brought in step first: a ban then appends its line, with the one
// descriptor left, and its command finds none for its pipe.
TEST_F(LogHook, ACommandThatCannotStartIsLoggedNotPrinted) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  ASSERT_TRUE(warden.ban("192.0.2.19"));
  captured_output output(output_dir);
  {
    const gatewarden_test::no_free_descriptors one(1);
    EXPECT_FALSE(warden.ban("192.0.2.12"));
  }
  EXPECT_EQ(output.out(), "");
  EXPECT_THAT(logged(), ElementsAre(AllOf(HasSubstr("ban of 192.0.2.12 failed"),
                                          HasSubstr("could not be started"),
                                          HasSubstr("Cant pipe stream"))));
}

TEST_F(LogHook, AFailedRewriteNamesThePathAndTheSystemsError) {
  std::string listed;
  for (int i = 0; i < 50; ++i)
    listed += "198.51.100." + std::to_string(i) + "-1766371200\n";
  write_file(db(), listed);
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  {
    const gatewarden_test::file_size_limit full(listed.size());
    EXPECT_FALSE(warden.ban("192.0.2.13"));
  }
  // Once, before any command: none runs.
  EXPECT_THAT(
      logged(),
      ElementsAre(AllOf(
          HasSubstr("ban of 192.0.2.13"), HasSubstr("\"" + db() + "\""),
          HasSubstr("File too large"), HasSubstr("no command ran"), one_line)));
}

TEST_F(LogHook, ASuccessfulBanAndLiftLogNothing) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_TRUE(warden.ban("192.0.2.14"));
  EXPECT_TRUE(warden.lift("192.0.2.14"));
  EXPECT_THAT(logged(), ElementsAre());
}

TEST_F(LogHook, TheNftablesBackendsRefusalsAreLoggedNotPrinted) {
  options.firewall = dovrik::firewall_backend::nftables;
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  firewall.refuse_as_sudo("nft", "sudo: a password is required\n");
  captured_output output(output_dir);
  EXPECT_FALSE(warden.ban("192.0.2.18"));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_THAT(logged(),
              ElementsAre(AllOf(
                  HasSubstr("ban of 192.0.2.18 failed"),
                  HasSubstr("gatewarden-firewall: ban gatewarden 192.0.2.18 "),
                  HasSubstr("sudo: a password is required"), one_line)));
}

TEST_F(LogHook, AHookThatThrowsChangesNoResult) {
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  options.log = [](const std::string&) { throw std::runtime_error("full"); };
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_FALSE(warden.ban("192.0.2.15"));
  EXPECT_TRUE(warden.is_banned("192.0.2.15"));
}

// Without a hook, the texts go where they always went: sudo's on standard
// error as it wrote them, the runner's message on standard output.
TEST_F(LogHook, WithoutAHookSudosTextGoesToStandardError) {
  firewall.refuse_as_sudo("prepend", "sudo: a password is required\n");
  dovrik::gatewarden warden(60, 30, 3, db());
  captured_output output(output_dir);
  EXPECT_FALSE(warden.ban("192.0.2.16"));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "sudo: a password is required\n");
}

TEST_F(LogHook, WithoutAHookTheRunnersMessageGoesToStandardOutput) {
  dovrik::gatewarden warden(60, 30, 3, db());
  ASSERT_TRUE(warden.ban("192.0.2.19"));  // in step, as above
  captured_output output(output_dir);
  {
    const gatewarden_test::no_free_descriptors one(1);
    EXPECT_FALSE(warden.ban("192.0.2.17"));
  }
  EXPECT_EQ(output.out(), "[ERROR] Cant pipe stream in execute command \n");
  EXPECT_EQ(output.err(), "");
}

}  // namespace
}  // namespace gatewarden_test
