// A stand-in firewall for the tests: a fake sudo, first on PATH, that records
// each command line and prints the reply that the test chose, and a stand-in
// firewall helper that it runs.

#ifndef GATEWARDEN_TESTS_FAKE_FIREWALL_HPP_
#define GATEWARDEN_TESTS_FAKE_FIREWALL_HPP_

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace gatewarden_test {

// A private temporary directory, removed with everything in it at the end.
using scratch_dir = gatewarden_support::temp_dir;

// The command lines that fake_firewall::commands() returns.
using commands = std::vector<std::string>;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

class fake_firewall {
 public:
  // Puts the stand-in first on PATH; it answers nothing until told.  A
  // stand-in flock(1) that takes no lock stands beside it, so that tests
  // running at once do not wait for each other's commands; remove
  // directory() + "/flock" to test the lock itself.
  fake_firewall();
  ~fake_firewall();
  fake_firewall(const fake_firewall&) = delete;
  fake_firewall& operator=(const fake_firewall&) = delete;

  // Sets the reply to "prepend" (a ban) and to "delete" (a lift).
  void reply_to_insert(const std::string& reply);
  void reply_to_delete(const std::string& reply);

  // Makes the commands of verb ("prepend", "delete", "-t" for ss), or of a
  // program ("nft"), print
  // text on their standard error and nothing on their standard output, as
  // sudo does when it refuses them.
  void refuse_as_sudo(const std::string& verb, const std::string& text);

  // Makes the next command of program ("nft") alone refuse as above.
  void refuse_once_as_sudo(const std::string& program, const std::string& text);

  // Sets the reply to "nft -j list ...", the listing of the nftables table.
  void reply_to_nft_listing(const std::string& reply);

  // Makes every command of program ("nft", "ss") exit with status, 0 again
  // to succeed.
  void exit_status(const std::string& program, int status);

  // Makes every command wait this many seconds (a decimal) before it answers.
  void delay_replies(const std::string& seconds);

  // Makes every command of program ("ufw", "nft") wait before it answers
  // until release() of the program, or for 30 s at most.
  void hold(const std::string& program);
  void release(const std::string& program);

  // Every command line run so far, oldest first, without "sudo", but the
  // starts of the firewall helper; and those of them that went on to answer
  // (past a hold).  The stand-in helper, which the stand-in sudo runs in its
  // place, has the stand-in sudo run what it is asked: "nft <command>",
  // "nft -j list table inet <table>", "ss -t -K ...".
  std::vector<std::string> commands() const;
  std::vector<std::string> answered() const;

  // How many times the firewall helper was started so far.
  int helper_starts() const;

  // Makes the stand-in helper end at its next request without answering it.
  void end_helper_once();

  const std::string& directory() const { return dir_.path(); }

 private:
  scratch_dir dir_;
  std::string old_path_;
};

// While it lives, the process can open only spare more file descriptors, so
// that popen() fails to make its pipe, say.
class no_free_descriptors {
 public:
  explicit no_free_descriptors(int spare = 0);
  ~no_free_descriptors();
  no_free_descriptors(const no_free_descriptors&) = delete;
  no_free_descriptors& operator=(const no_free_descriptors&) = delete;

 private:
  rlimit old_limit_{};
};

// While it lives, no file of the process grows beyond the given size, as if
// the disk were full; writes beyond it fail with EFBIG instead of raising
// SIGXFSZ.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes);
  ~file_size_limit();
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int);
};

// Runs body in a child process, as the user nobody when this process runs as
// root (root reads and writes any file and directory), and returns its exit
// status, or -1 when it did not exit normally.  body must not throw.
int exit_status_unprivileged(const std::function<int()>& body);

// While it lives, signo has a handler installed without SA_RESTART, as a
// host program's SIGHUP or SIGCHLD handler may be, and a thread sends it to
// the thread that made this object once every interval.
class signal_storm {
 public:
  signal_storm(int signo, std::chrono::milliseconds interval);
  ~signal_storm();
  signal_storm(const signal_storm&) = delete;
  signal_storm& operator=(const signal_storm&) = delete;

  // How many signals have been sent so far.
  int sent() const { return sent_.load(); }

 private:
  const int signo_;
  struct sigaction old_action_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread sender_;
};

// The recorded command lines of a ban and a lift of ip, and of the closing of
// its connections; each names ip as given.
std::string insert_command(const std::string& ip);
std::string delete_command(const std::string& ip);
std::string cut_command(const std::string& ip);

// What "nft -j list table inet gatewarden" prints for the library's table
// with the elements given (networks in banned4net and banned6net, with a
// timeout each) and its chain with the four drops, unless it was flushed.
std::string nft_listing_json(const std::vector<std::string>& elements,
                             bool chain_flushed = false);

// What ufw answers.
inline const char* const rule_added = "Rule added\n";
inline const char* const rule_deleted = "Rule deleted\n";
inline const char* const rule_exists = "Skipping inserting existing rule\n";
inline const char* const no_such_rule = "Could not delete non-existent rule\n";

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_FAKE_FIREWALL_HPP_
