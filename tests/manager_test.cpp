#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

using Manager = manager_fixture;

TEST_F(Manager, BanInsertsTheRuleAndListsTheBan) {
  dovrik::gatewarden warden(60, 30, 3, db());
  const time_t before = time(nullptr);
  EXPECT_TRUE(warden.ban("192.0.2.10"));
  const time_t after = time(nullptr);
  EXPECT_EQ(firewall.commands(), (commands{insert_command("192.0.2.10"),
                                           cut_command("192.0.2.10")}));

  const std::string line = read_file(db());
  ASSERT_EQ(line.rfind("192.0.2.10-", 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n');
  const long start = std::stol(line.substr(11));
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
}

TEST_F(Manager, ABanTwiceRunsTwoCommandsAndListsTwoBans) {
  dovrik::gatewarden warden(60, 30, 3, db());
  EXPECT_TRUE(warden.ban("2001:db8::5"));
  EXPECT_TRUE(warden.ban("2001:db8::5"));
  EXPECT_EQ(
      firewall.commands(),
      (commands{insert_command("2001:db8::5"), cut_command("2001:db8::5"),
                insert_command("2001:db8::5"), cut_command("2001:db8::5")}));
  const std::string file = read_file(db());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST_F(Manager, AWhiteListedAddressIsNeitherBannedNorCounted) {
  write_file(db(), "198.51.100.1-1766371200\n");
  dovrik::gatewarden warden(60, 30, 2, db());
  warden.add_white_list(std::vector<std::string>{"192.0.2.20", "2001:db8::20"});
  EXPECT_TRUE(warden.is_in_white_list("192.0.2.20"));
  EXPECT_TRUE(warden.is_in_white_list("2001:db8::20"));
  EXPECT_FALSE(warden.ban("192.0.2.20"));
  EXPECT_FALSE(warden.ban("2001:db8::20"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(warden.fail("192.0.2.20"));
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_EQ(read_file(db()), "198.51.100.1-1766371200\n");
}

TEST_F(Manager, AMappedAddressIsBannedAsIpv4InTheFirewallOnly) {
  dovrik::gatewarden warden(0, 30, 3, db());
  EXPECT_TRUE(warden.ban("::FFFF:192.0.2.20"));
  EXPECT_EQ(firewall.commands(), (commands{insert_command("192.0.2.20"),
                                           cut_command("192.0.2.20")}));
  EXPECT_EQ(read_file(db()).rfind("::FFFF:192.0.2.20-", 0), 0u);
  EXPECT_TRUE(warden.is_banned("::FFFF:192.0.2.20"));
  EXPECT_TRUE(warden.is_banned("::ffff:192.0.2.20"));
  EXPECT_TRUE(warden.is_banned("192.0.2.20"));
}

TEST_F(Manager, ConnectionsAreClosedOnlyBehindAConfirmedRule) {
  dovrik::gatewarden warden(60, 30, 3, db());
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  EXPECT_FALSE(warden.ban("192.0.2.21"));
  EXPECT_EQ(firewall.commands(), commands{insert_command("192.0.2.21")});
}

// What ss or sudo answers to the closing does not change the ban's result.
TEST_F(Manager, ABanStandsWhateverTheClosingOfConnectionsAnswers) {
  dovrik::gatewarden warden(60, 30, 3, db());
  for (const char* reply :
       {"", "sudo: a password is required\n",
        "Netlink: No such file or directory\n",
        "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"}) {
    write_file(firewall.directory() + "/reply.-t", reply);
    EXPECT_TRUE(warden.ban("2001:db8::21")) << reply;
  }
  EXPECT_EQ(read_file(db()).find("2001:db8::21-"), 0u);
}

// A rule that stood already is someone else's: its ban is held, but never
// listed, so that no later manager lifts it either.
TEST_F(Manager, ABanOfARuleThatStoodAlreadyIsHeldButNeverListed) {
  dovrik::gatewarden warden(60, 30, 3, db());
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  EXPECT_FALSE(warden.ban("192.0.2.30"));
  EXPECT_TRUE(warden.is_banned("192.0.2.30"));
  EXPECT_EQ(read_file(db()), "");

  firewall.reply_to_insert(gatewarden_test::rule_added);
  EXPECT_TRUE(warden.ban("192.0.2.31"));
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind("192.0.2.31-", 0), 0u) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
}

// Any other refusal may still have left a rule ("Rules updated": ufw stored
// it, disabled), so the ban stays listed for whichever manager lifts it.
TEST_F(Manager, ABanThatTheFirewallDidNotConfirmStaysListed) {
  dovrik::gatewarden warden(60, 30, 3, db());
  for (const char* reply : {"", "Rules updated\n", "ERROR: something\n"}) {
    firewall.reply_to_insert(reply);
    EXPECT_FALSE(warden.ban("192.0.2.32")) << reply;
  }
  const std::string file = read_file(db());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << file;
  EXPECT_EQ(file.rfind("192.0.2.32-", 0), 0u) << file;
}

// Recorded first, then the command: a process killed while the firewall
// works leaves no rule that the next manager does not know of.
TEST_F(Manager, ABanIsListedBeforeItsCommandRuns) {
  const std::string stand_in = firewall.directory() + "/sudo";
  std::filesystem::remove(stand_in);
  write_file(stand_in,
             "#!/bin/sh\n"
             "case $2 in */gatewarden-firewall) exec \"$2\" ;; esac\n"
             "printf '%s\\n' \"$*\" >> \"$GATEWARDEN_FAKE_DIR/record\"\n"
             "cat '" +
                 db() +
                 "' >> \"$GATEWARDEN_FAKE_DIR/seen\"\n"
                 "[ \"$3\" = prepend ] && echo 'Rule added'\n");
  ASSERT_EQ(chmod(stand_in.c_str(), 0755), 0);
  dovrik::gatewarden warden(60, 30, 3, db());
  ASSERT_TRUE(warden.ban("192.0.2.35"));
  const std::string seen = read_file(firewall.directory() + "/seen");
  // Once for the rule, once for the closing of its connections.
  EXPECT_EQ(seen, read_file(db()) + read_file(db()));
  EXPECT_EQ(seen.rfind("192.0.2.35-", 0), 0u) << seen;
}

TEST_F(Manager, ATextThatIsNoAddressIsNeitherRunNorRecorded) {
  dovrik::gatewarden warden(60, 30, 2, db());
  const std::string forged = "192.0.2.32\n192.0.2.33-soon";
  EXPECT_FALSE(warden.ban(forged));
  EXPECT_TRUE(warden.fail(forged));
  EXPECT_TRUE(warden.fail(forged));
  EXPECT_TRUE(firewall.commands().empty());

  // Had it been recorded, this rewrite would list it and the file would no
  // longer load.
  ASSERT_TRUE(warden.ban("192.0.2.34"));
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind("192.0.2.34-", 0), 0u) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_NO_THROW(dovrik::gatewarden(60, 30, 2, db()));
}

// A ban file that no rewrite could write would let bans be made that no
// file records, and that no later manager would lift.
TEST_F(Manager, ABanFileThatCanNeverBeWrittenStopsTheConstruction) {
  write_file(files.file("plain"), "");
  const std::string unreachable[] = {"", files.file("missing/gatewarden.db"),
                                     files.file("plain/gatewarden.db")};
  for (const std::string& path : unreachable) {
    try {
      dovrik::gatewarden warden(60, 30, 3, path);
      ADD_FAILURE() << "a manager was made on \"" << path << "\"";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find("\"" + path + "\""),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_TRUE(firewall.commands().empty());
}

// Not writable by the process: a directory of root's, for the user nobody
// (root may write anywhere but on a read-only mount).
TEST_F(Manager, ABanFileInADirectoryThatIsNotWritableStopsTheConstruction) {
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
  const std::string path = db();
  const int status = gatewarden_test::exit_status_unprivileged([&path] {
    // The stand-in firewall is out of this user's reach: no sudo at all.
    setenv("PATH", "/nonexistent", 1);
    if (geteuid() == 0) return 3;
    if (chmod(path.substr(0, path.rfind('/')).c_str(), 0555) != 0 &&
        errno != EPERM)
      return 4;
    try {
      const dovrik::gatewarden warden(60, 30, 3, path);
      return 1;
    } catch (const std::system_error& error) {
      return std::string(error.what()).find(path) != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(firewall.commands().empty());
}

// A file the process may write in a directory it may not: rewritten in
// place, so accepted.  The ban is recent, so that the destructor's last sweep
// runs no command: the stand-in firewall is out of the user nobody's reach.
TEST_F(Manager, AWritableFileInADirectoryThatIsNotIsAccepted) {
  write_file(db(), "192.0.2.41-" + std::to_string(time(nullptr)) + "\n");
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
  const std::string path = db();
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const int status = gatewarden_test::exit_status_unprivileged([&path] {
    setenv("PATH", "/nonexistent", 1);
    try {
      dovrik::gatewarden warden(60, 30, 3, path);
      return warden.is_banned("192.0.2.41") ? 0 : 1;
    } catch (const std::exception&) {
      return 2;
    }
  });
  EXPECT_EQ(status, 0);
}

// A rule that no file lists would never be lifted: a ban that the file
// cannot record runs no command, and is not held.
TEST_F(Manager, AFullDiskFailsTheBanBeforeItsCommandAndKeepsTheOldFile) {
  std::string listed;
  for (int i = 0; i < 100; ++i)
    listed += "198.51.100." + std::to_string(i) + "-1766371200\n";
  write_file(db(), listed);
  dovrik::gatewarden warden(60, 30, 3, db());
  {
    const gatewarden_test::file_size_limit full(listed.size());
    EXPECT_FALSE(warden.ban("192.0.2.41"));
  }
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_EQ(read_file(db()), listed);
  EXPECT_FALSE(warden.is_banned("192.0.2.41"));

  // The next rewrite lists the bans held, and not the one that was not made.
  ASSERT_TRUE(warden.ban("192.0.2.42"));
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind(listed + "192.0.2.42-", 0), 0u) << file;
  EXPECT_EQ(file.find("192.0.2.41"), std::string::npos) << file;
}

TEST_F(Manager, StartsWithTheBansOfItsFileAndRunsNoCommand) {
  write_file(db(), "192.0.2.50-1766371200\r\n\n2001:db8::50-1766371201");
  dovrik::gatewarden warden(60, 30, 3, db());
  EXPECT_TRUE(firewall.commands().empty());
  ASSERT_TRUE(warden.ban("192.0.2.51"));
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind("192.0.2.50-1766371200\n2001:db8::50-1766371201\n"
                       "192.0.2.51-",
                       0),
            0u)
      << file;
}

TEST_F(Manager, ABanFileWithoutANumberAfterItsHyphenIsRefused) {
  write_file(db(), "192.0.2.60-1766371200\n192.0.2.61-soon\n");
  EXPECT_THROW(dovrik::gatewarden(60, 30, 3, db()), std::invalid_argument);
  write_file(db(), "192.0.2.62-123456789012345678901234567890\n");
  EXPECT_THROW(dovrik::gatewarden(60, 30, 3, db()), std::out_of_range);
}

// Taking an unreadable file for an empty one would replace its bans at the
// first rewrite, and their rules would never be lifted.
TEST_F(Manager, ABanFileThatCannotBeReadStopsTheConstruction) {
  ASSERT_EQ(mkdir(db().c_str(), 0755), 0);
  try {
    dovrik::gatewarden warden(60, 30, 3, db());
    ADD_FAILURE() << "made a manager over a directory";
  } catch (const std::system_error& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr(db()));
  }
  ASSERT_EQ(rmdir(db().c_str()), 0);

  const std::string listed = "192.0.2.70-1766371200\n";
  write_file(db(), listed);
  ASSERT_EQ(chmod(db().c_str(), 0), 0);
  ASSERT_EQ(chmod(files.path().c_str(), 0777), 0);  // the server may write here
  const int status = gatewarden_test::exit_status_unprivileged([&] {
    try {
      dovrik::gatewarden warden(60, 30, 3, db());
      warden.ban("192.0.2.71");
      return 1;
    } catch (const std::system_error& error) {
      return std::string(error.what()).find(db()) != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(firewall.commands().empty());
  ASSERT_EQ(chmod(db().c_str(), 0600), 0);
  EXPECT_EQ(read_file(db()), listed);
}

// Only what a ban could have made is taken from the file: a line of every
// address (or of a text, or of loopback) would ban what no ban may, and no
// lift could take it off.  Such lines are reported by their numbers, the
// manager starts with the rest, and the next rewrite leaves them out.
TEST_F(Manager, LinesThatNoBanCouldHaveMadeAreReportedAndSkipped) {
  write_file(db(),
             "0.0.0.0/0-1766371200\n192.0.2.40-1766371200\n"
             "::/0-1766371200\ngateway-1766371200\n127.0.0.1-1766371200\n");
  std::vector<std::string> logged;
  dovrik::gatewarden_options options;
  options.log = [&logged](const std::string& event) {
    logged.push_back(event);
  };
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  EXPECT_TRUE(warden.is_banned("192.0.2.40"));
  for (const char* free :
       {"192.0.2.41", "2001:db8::41", "gateway", "127.0.0.1"})
    EXPECT_FALSE(warden.is_banned(free)) << free;
  EXPECT_TRUE(warden.fail("gateway"));
  EXPECT_TRUE(warden.unfail("gateway")) << "not counted";
  EXPECT_EQ(warden.bans().size(), 1u);
  ASSERT_EQ(logged.size(), 4u);
  for (std::size_t i = 0; i < logged.size(); ++i)
    EXPECT_THAT(logged[i],
                testing::HasSubstr(", line " +
                                   std::to_string(i < 1 ? 1 : i + 2) + ": "))
        << logged[i];
  EXPECT_TRUE(firewall.commands().empty());

  ASSERT_TRUE(warden.ban("192.0.2.42"));
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind("192.0.2.40-1766371200\n192.0.2.42-", 0), 0u) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
}

TEST_F(Manager, IsBannedFollowsTheBanList) {
  write_file(db(), "198.51.100.1-1766371200\n2001:db8::1-1766371200\n");
  dovrik::gatewarden warden(60, 30, 2, db());
  EXPECT_TRUE(warden.is_banned("198.51.100.1"));
  EXPECT_TRUE(warden.is_banned("2001:db8::1"));
  EXPECT_TRUE(warden.is_banned("2001:DB8::1"));
  EXPECT_FALSE(warden.is_banned("2001:db8::10"));
  EXPECT_FALSE(warden.is_banned("192.0.2.30"));

  ASSERT_TRUE(warden.ban("192.0.2.30"));
  EXPECT_TRUE(warden.is_banned("192.0.2.30"));

  // A refused rule is still recorded, so it counts as banned until lifted.
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  EXPECT_FALSE(warden.ban("192.0.2.31"));
  EXPECT_TRUE(warden.is_banned("192.0.2.31"));

  warden.fail("192.0.2.32");
  EXPECT_FALSE(warden.is_banned("192.0.2.32"));
  warden.fail("192.0.2.32");
  EXPECT_TRUE(warden.is_banned("192.0.2.32"));

  warden.add_white_list("192.0.2.33");
  EXPECT_FALSE(warden.ban("192.0.2.33"));
  EXPECT_FALSE(warden.ban("192.0.2.34\n"));
  EXPECT_FALSE(warden.is_banned("192.0.2.33"));
  EXPECT_FALSE(warden.is_banned("192.0.2.34\n"));
}

}  // namespace
}  // namespace gatewarden_test
