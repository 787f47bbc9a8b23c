#include "firewall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "address.hpp"
#include "exec.hpp"

namespace dovrik {

const char* const default_firewall_lock = "/run/lock/gatewarden.lock";

namespace {

// What one command did, for the log.
struct command_run {
  std::string reply;
  std::string errors;
  bool started = false;
};

// Runs shell_command and returns what it did; reports to log, as what (the
// operation and its address) and command (the command line it stands for),
// a command that cannot be started.
command_run run(const std::string& what, const std::string& command,
                const std::string& shell_command, const event_log& log) {
  command_run done;
  const outcome started = exec(shell_command, done.reply, done.errors);
  done.started = static_cast<bool>(started);
  if (!started) log.not_started(what, command, started.message);
  return done;
}

// text in single quotes for the shell, each quote of its own closed, escaped
// and opened again.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Makes the lock file when it is missing, readable by everyone whatever the
// umask: the shells open it read-only and without O_CREAT, which
// fs.protected_regular refuses in a sticky directory such as /run/lock for a
// file that another user made.  Where it cannot be made, the shell's open
// fails and says why.
void make_lock_file(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  if (fd < 0) return;
  ::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  ::close(fd);
}

// Runs a ufw command under the host-wide lock.  The shell opens the lock file
// on a descriptor of its own and flock(1) locks it; the shell keeps it open
// until sudo, and ufw under it, have ended, even when this process dies
// first.  One command of the process waits for the lock at a time, so that a
// burst of bans does not start a shell for each.
command_run run_locked(const std::string& what, const std::string& command,
                       const std::string& lock_path, const event_log& log) {
  static std::mutex process_lock;
  const std::lock_guard<std::mutex> lock(process_lock);
  make_lock_file(lock_path);
  return run(what, command,
             "{ flock 9 && " + command + "; } 9<" + shell_quoted(lock_path),
             log);
}

bool is_one_of(const std::string& reply,
               std::initializer_list<const char*> replies) {
  return std::find(replies.begin(), replies.end(), reply) != replies.end();
}

// The callers refuse anything but an address or network literal before a
// shell could see it.  Reports the command to log unless the firewall
// confirmed it without a word on its error stream.
command_run run_rule_command(const char* what, const std::string& arguments,
                             const std::string& ip,
                             const std::string& lock_path, const event_log& log,
                             bool (*success)(const std::string& reply)) {
  const std::string operation = what + ip;
  const std::string command = "sudo -n " + arguments;
  command_run done = run_locked(operation, command, lock_path, log);
  if (done.started)
    log.command(operation, command, done.reply, done.errors,
                success(done.reply));
  return done;
}

}  // namespace

std::string ufw_prepend_arguments(const std::string& address) {
  return "ufw prepend deny from " + address + " to any";
}

std::string ufw_delete_arguments(const std::string& address) {
  return "ufw delete deny from " + address + " to any";
}

std::string connection_cut_arguments(const std::string& address) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return "ss -t -K dst " + (ipv6 ? "[" + address + "]" : address);
}

bool is_rule_added_reply(const std::string& reply) {
  return is_one_of(reply, {"Rule added\n", "Rule inserted\n",
                           "Rule added (v6)\n", "Rule inserted (v6)\n"});
}

bool is_rule_exists_reply(const std::string& reply) {
  return is_one_of(reply, {"Skipping inserting existing rule\n",
                           "Skipping inserting existing rule (v6)\n"});
}

bool is_rule_deleted_reply(const std::string& reply) {
  return is_one_of(reply, {"Rule deleted\n", "Rule deleted (v6)\n"});
}

// "prepend" puts the rule at the top of the rules of its address family;
// "insert 1" is refused on an empty rule list, and for IPv6 whenever an IPv4
// rule stands first.  "-n" makes sudo fail at once instead of waiting for a
// password on a terminal.
rule_insertion prepend_deny_rule(const std::string& ip,
                                 const std::string& lock_path,
                                 const event_log& log) {
  if (!is_firewall_target(ip)) return rule_insertion::failed;
  const std::string reply =
      run_rule_command("ban of ", ufw_prepend_arguments(firewall_address(ip)),
                       ip, lock_path, log, is_rule_added_reply)
          .reply;
  if (is_rule_added_reply(reply)) return rule_insertion::inserted;
  if (is_rule_exists_reply(reply)) return rule_insertion::existed;
  return rule_insertion::failed;
}

bool insert_deny_rule(const std::string& ip) {
  return prepend_deny_rule(ip, default_firewall_lock) ==
         rule_insertion::inserted;
}

bool delete_deny_rule(const std::string& ip, const std::string& lock_path,
                      const event_log& log) {
  if (!is_firewall_target(ip)) return false;
  return is_rule_deleted_reply(
      run_rule_command("lift of ", ufw_delete_arguments(firewall_address(ip)),
                       ip, lock_path, log, is_rule_deleted_reply)
          .reply);
}

// ss reads an IPv6 address in a filter only in brackets, a network with its
// prefix inside them ("[2001:db8::/64]").  Its reply is not looked at, so
// only what it wrote on its error stream (sudo's refusal) is reported.
void close_connections(const std::string& ip, const event_log& log) {
  if (!is_firewall_target(ip)) return;
  const std::string operation = "closing the connections of " + ip;
  const std::string command =
      "sudo -n " + connection_cut_arguments(firewall_address(ip));
  const command_run done = run(operation, command, command, log);
  if (done.started)
    log.command(operation, command, done.reply, done.errors,
                done.errors.empty());
}

ufw_firewall::ufw_firewall(std::string lock_path, const event_log& log)
    : lock_path_(std::move(lock_path)), log_(log) {}

rule_insertion ufw_firewall::insert_deny_rule(const std::string& ip) {
  return prepend_deny_rule(ip, lock_path_, log_);
}

bool ufw_firewall::delete_deny_rule(const std::string& ip) {
  return dovrik::delete_deny_rule(ip, lock_path_, log_);
}

void ufw_firewall::close_connections(const std::string& ip) {
  dovrik::close_connections(ip, log_);
}

}  // namespace dovrik
