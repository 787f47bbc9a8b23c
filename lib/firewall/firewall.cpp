#include "firewall/firewall.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "address.hpp"
#include "descriptor_io.hpp"
#include "firewall/exec.hpp"
#include "firewall/host_lock.hpp"

namespace dovrik {

const char* const default_firewall_lock = "/run/lock/gatewarden.lock";

namespace {

// What one command did, for the log.
struct command_run {
  std::string reply;
  std::string errors;
  bool started = false;
};

// Runs shell_command, with lock_file (when valid) as its descriptor 9, and
// returns what it did; reports to log, as what (the operation and its
// address) and command (the command line it stands for), a command that
// cannot be started.
command_run run(const std::string& what, const std::string& command,
                const std::string& shell_command, const event_log& log,
                const file_descriptor& lock_file = file_descriptor(-1)) {
  command_run done;
  const auto began = std::chrono::steady_clock::now();
  const outcome started =
      exec(shell_command, lock_file.get(), 9, done.reply, done.errors);
  log.command_took(std::chrono::steady_clock::now() - began);
  done.started = static_cast<bool>(started);
  if (!started) log.not_started(what, command, started.message);
  return done;
}

// Runs a ufw command under the host-wide lock.  The library opens and checks
// the lock file (host_lock.hpp) and gives the shell that descriptor as its
// 9, which flock(1) locks; the shell keeps it open until sudo, and ufw
// under it, have ended, even when this process dies first.  A lock file that
// is refused runs nothing.  One command of the process waits for the lock at
// a time, so that a burst of bans does not start a shell for each.
command_run run_locked(const std::string& what, const std::string& command,
                       const std::string& lock_path, const event_log& log) {
  static std::mutex process_lock;
  const std::lock_guard<std::mutex> lock(process_lock);
  std::string refusal;
  const file_descriptor lock_file = open_host_lock(lock_path, refusal);
  if (!lock_file.valid()) {
    log.lock_refused(what, lock_path, refusal);
    return {};
  }
  return run(what, command, "flock 9 && " + command, log, lock_file);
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

namespace {

// One request for all of ips.  ss's reply is not looked at, so only what
// the helper, sudo or ss said on failure is reported.
void cut_through(firewall_helper& helper, const std::vector<std::string>& ips,
                 const event_log& log) {
  firewall_request cut{firewall_verb::cut, {}, {}};
  std::string named;
  std::string line = "gatewarden-firewall: cut";
  for (const std::string& ip : ips) {
    if (!is_firewall_target(ip) || !is_helper_target(firewall_address(ip)))
      continue;
    cut.targets.push_back({firewall_address(ip), 0});
    named += (named.empty() ? "" : ", ") + ip;
    line += " " + cut.targets.back().target;
  }
  if (cut.targets.empty()) return;
  const helper_reply reply = helper.call(cut);
  log.command("closing the connections of " + named, line, "", reply.text,
              reply.status == reply_status::done);
}

}  // namespace

void close_connections(const std::string& ip, const event_log& log) {
  firewall_helper helper(log);
  cut_through(helper, {ip}, log);
}

ufw_firewall::ufw_firewall(std::string lock_path, const event_log& log)
    : lock_path_(std::move(lock_path)), log_(log), helper_(log) {}

std::vector<rule_insertion> ufw_firewall::insert_deny_rules(
    const std::vector<timed_ban>& bans) {
  std::vector<rule_insertion> results;
  results.reserve(bans.size());
  for (const timed_ban& ban : bans)
    results.push_back(prepend_deny_rule(ban.ip, lock_path_, log_));
  return results;
}

std::vector<bool> ufw_firewall::delete_deny_rules(
    const std::vector<std::string>& ips) {
  std::vector<bool> results;
  results.reserve(ips.size());
  for (const std::string& ip : ips)
    results.push_back(dovrik::delete_deny_rule(ip, lock_path_, log_));
  return results;
}

void ufw_firewall::close_connections(const std::vector<std::string>& ips) {
  cut_through(helper_, ips, log_);
}

}  // namespace dovrik
