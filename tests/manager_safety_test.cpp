// What a ban must never do to the ban file, whatever text or disk it meets.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ban_file.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"

namespace {

using gatewarden_test::fake_firewall;
using gatewarden_test::insert_command;
using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;

using commands = std::vector<std::string>;

class ManagerSafety : public testing::Test {
 protected:
  ManagerSafety() { firewall.reply_to_insert(gatewarden_test::rule_added); }

  std::string db() const { return files.file("gatewarden.db"); }

  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fake_firewall firewall;
  scratch_dir files;
};

// Texts that a server may pass on from a client.  Before, each was recorded
// as a ban and written out with the next accepted one: "x-y" made a line
// that stopped the next manager from being made, a line feed made a second
// line that banned another address on the next start.
const char* const no_addresses[] = {"not-an-address", "192.0.2.1-soon",
                                    "198.51.100.1\n198.51.100.2-7", "1.2.3.4; true",
                                    "1.2.3.4 ", ""};

TEST_F(ManagerSafety, ATextThatIsNoAddressNeverReachesTheBanFile) {
  {
    dovrik::gatewarden warden(60, 30, 2, db());
    for (const char* text : no_addresses) {
      EXPECT_FALSE(warden.ban(text)) << text;
      EXPECT_TRUE(warden.fail(text)) << text;
      EXPECT_TRUE(warden.fail(text)) << text;  // the limit: a ban, refused
    }
    ASSERT_TRUE(warden.ban("192.0.2.9"));
  }
  EXPECT_EQ(firewall.commands(), commands{insert_command("192.0.2.9")});
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind("192.0.2.9-", 0), 0u) << file;
  EXPECT_EQ(file.find('\n'), file.size() - 1) << file;

  std::vector<dovrik::_ban> bans;
  ASSERT_NO_THROW(dovrik::read_ban_file(db(), bans));
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].ip, "192.0.2.9");
  EXPECT_NO_THROW(dovrik::gatewarden(60, 30, 2, db()));
}

// A file size limit makes the disk look full to the rewrite.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old_limit_;
    tight.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int);
};

TEST_F(ManagerSafety, ADiskThatFillsDuringTheRewriteFailsTheBanAndKeepsTheFile) {
  std::vector<dovrik::_ban> listed;
  for (int i = 0; i < 200; ++i)
    listed.push_back({"192.0.2." + std::to_string(i), 1766371200 + i});
  ASSERT_TRUE(dovrik::write_ban_file(db(), listed));
  const std::string before = read_file(db());
  ASSERT_GT(before.size(), 4000u);

  dovrik::gatewarden warden(60, 30, 3, db());
  bool banned = true;
  {
    // Room for the stand-in's record, not for a new ban file.
    const file_size_limit full(before.size() / 2);
    banned = warden.ban("198.51.100.1");
  }
  EXPECT_FALSE(banned);
  EXPECT_EQ(firewall.commands(), commands{insert_command("198.51.100.1")});
  EXPECT_EQ(read_file(db()), before);
  EXPECT_EQ(directory_entries(), std::vector<std::string>{"gatewarden.db"});

  // The ban stayed recorded: the next rewrite that fits lists it.
  ASSERT_TRUE(warden.ban("198.51.100.2"));
  std::vector<dovrik::_ban> after;
  dovrik::read_ban_file(db(), after);
  ASSERT_EQ(after.size(), 202u);
  EXPECT_EQ(read_file(db()).rfind(before, 0), 0u);
  EXPECT_EQ(after[200].ip, "198.51.100.1");
  EXPECT_EQ(after[201].ip, "198.51.100.2");
}

}  // namespace
