// What the tests of a manager start from: the stand-in firewall, a private
// directory for the ban file, and the ban file's lines.

#ifndef GATEWARDEN_TESTS_MANAGER_FIXTURE_HPP_
#define GATEWARDEN_TESTS_MANAGER_FIXTURE_HPP_

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fake_firewall.hpp"
#include "store/ban_file.hpp"

namespace gatewarden_test {

// Which of ufw's success replies the stand-in gives from the start.
enum class ufw_answers {
  none,            // every command answers nothing until the test says
  bans,            // "Rule added" to a ban
  bans_and_lifts,  // and "Rule deleted" to a lift
};

class manager_fixture : public testing::Test {
 protected:
  explicit manager_fixture(ufw_answers answers = ufw_answers::bans) {
    if (answers != ufw_answers::none) firewall.reply_to_insert(rule_added);
    if (answers == ufw_answers::bans_and_lifts)
      firewall.reply_to_delete(rule_deleted);
  }

  // The ban file, not there until a manager or the test writes it.
  std::string db() const { return files.file("gatewarden.db"); }

  // The ban file's line of a ban of ip that began at start.
  static std::string line(const std::string& ip, time_t start) {
    return ip + "-" + std::to_string(start) + "\n";
  }

  // The lines of the bans that the ban file lists, as a start reads it:
  // without the lines of lifts and the bans that those take away.
  std::string listed() const {
    std::vector<dovrik::_ban> bans;
    dovrik::read_ban_file(
        db(), bans, time(nullptr),
        [](const std::string& report) { ADD_FAILURE() << report; });
    std::string lines;
    for (const dovrik::_ban& ban : bans) lines += dovrik::format_ban_line(ban);
    return lines;
  }

  fake_firewall firewall;
  scratch_dir files;
};

// For the tests that wait for the sweeper: bans and lifts succeed, and the
// test is skipped, not passed, without the sped-up clock (faketime), on
// which its sleeps are in the manager's seconds, a sixtieth of them real.
class sped_up_manager_fixture : public manager_fixture {
 protected:
  sped_up_manager_fixture() : manager_fixture(ufw_answers::bans_and_lifts) {}

  void SetUp() override {
    if (getenv("FAKETIME") == nullptr)
      GTEST_SKIP() << "needs the sped-up clock: faketime -f '+0 x60'";
  }
};

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_MANAGER_FIXTURE_HPP_
