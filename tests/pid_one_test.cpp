// A server that runs as PID 1 in its container has the same process id at
// every start, so the temporaries of an earlier life carry its own id.  The
// test runs itself again as PID 1 of a new PID namespace (unshare, as root)
// over temporaries that such an earlier life left.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_firewall.hpp"
#include "gatewarden.hpp"

namespace {

using gatewarden_test::scratch_dir;

const char* const files_variable = "GATEWARDEN_PID_ONE_FILES";
constexpr int old_temporaries = 25;

// As PID 1: every ban is written, and no temporary of the earlier life stays.
int run_as_pid_one(const std::string& files) {
  const std::string db = files + "/gatewarden.db";
  gatewarden_test::fake_firewall firewall;
  firewall.reply_to_insert(gatewarden_test::rule_added);
  int failed = 0;
  {
    dovrik::gatewarden warden(60, 30, 3, db);
    for (int n = 0; n < old_temporaries; ++n)
      if (!warden.ban("192.0.2." + std::to_string(n + 1))) ++failed;
  }
  for (const auto& entry : std::filesystem::directory_iterator(files))
    if (entry.path().filename() != "gatewarden.db") ++failed;
  return failed;
}

TEST(PidOne, AnEarlierLifesTemporariesNeitherStayNorFailARewrite) {
  if (const char* files = getenv(files_variable)) {
    ASSERT_EQ(getpid(), 1);
    EXPECT_EQ(run_as_pid_one(files), 0);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  const scratch_dir files;
  for (int n = 0; n < old_temporaries; ++n)
    gatewarden_test::write_file(
        files.file("gatewarden.db.tmp.1." + std::to_string(n)),
        "198.51.100.1-1\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string(files_variable) + "=" + files.path() +
                              " unshare --pid --fork " + self +
                              " --gtest_filter=PidOne.*";
  if (system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no PID namespace can be made here";
  const int status = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
