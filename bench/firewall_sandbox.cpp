#include "firewall_sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "descriptor_io.hpp"
#include "firewall.hpp"

extern char** environ;

namespace gatewarden_bench {

namespace {

const char user_rules[] = "/etc/ufw/user.rules";
const char rules_begin[] = "### RULES ###\n";
const char rules_end[] = "### END RULES ###\n";

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return text.str();
}

}  // namespace

bool require_firewall_sandbox(const char* program, const char* launcher) {
  const char* host = std::getenv("GATEWARDEN_HOST_NET_NS");
  char own[64] = {};
  if (host != nullptr && *host != '\0' &&
      readlink("/proc/self/ns/net", own, sizeof own - 1) > 0 &&
      std::string(own) != host)
    return true;
  std::fprintf(stderr,
               "%s: refusing to touch the machine's own firewall; run it "
               "through %s\n",
               program, launcher);
  return false;
}

std::string run_command(const std::vector<std::string>& words) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const dovrik::file_descriptor read_end(fds[0]);
  dovrik::file_descriptor write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "";
  write_end.close();

  std::string reply;
  dovrik::read_all(read_end.get(), reply);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return reply;
}

std::string bare_ufw(const char* verb, const std::string& ip) {
  return run_command(
      {"sudo", "-n", "ufw", verb, "deny", "from", ip, "to", "any"});
}

// ss answers with the header of its table, and a line for each connection
// it closed.
bool bare_cut(const std::string& ip) {
  return run_command({"sudo", "-n", "ss", "-t", "-K", "dst", ip})
             .rfind("State", 0) == 0;
}

void time_bare_ban_and_lift(const std::string& ip, series& prepend, series& cut,
                            series& remove) {
  prepend.ms.push_back(time_ms("bare prepend", ip, [&] {
    return dovrik::is_rule_added_reply(bare_ufw("prepend", ip));
  }));
  cut.ms.push_back(time_ms("bare cut", ip, [&] { return bare_cut(ip); }));
  remove.ms.push_back(time_ms("bare delete", ip, [&] {
    return dovrik::is_rule_deleted_reply(bare_ufw("delete", ip));
  }));
}

std::string preloaded_address(std::size_t index) {
  return "198." + std::to_string(18 + (index >> 16 & 1)) + "." +
         std::to_string(index >> 8 & 255) + "." + std::to_string(index & 255);
}

std::size_t preload_deny_rules(std::size_t count) {
  if (count > std::size_t{1} << 17)
    throw std::runtime_error("198.18.0.0/15 holds 131072 addresses");
  const std::string old_rules = read_file(user_rules);
  const std::size_t begin = old_rules.find(rules_begin);
  const std::size_t end = old_rules.find(rules_end);
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    throw std::runtime_error("user.rules has no rules section");

  // The lines that "ufw prepend deny from <ip> to any" itself writes.
  std::string rules = old_rules.substr(0, begin) + rules_begin + "\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string ip = preloaded_address(i);
    rules += "### tuple ### deny any any 0.0.0.0/0 any " + ip + " in\n";
    rules += "-A ufw-user-input -s " + ip + " -j DROP\n\n";
  }
  rules += old_rules.substr(end);
  {
    std::ofstream out(user_rules, std::ios::trunc);
    out << rules;
    if (!out.flush())
      throw std::runtime_error(std::string("cannot write ") + user_rules);
  }
  if (run_command({"ufw", "reload"}).find("reloaded") == std::string::npos)
    throw std::runtime_error("ufw reload failed");
  return rules_in_user_chain();
}

std::size_t rules_in_user_chain() {
  const std::string listed =
      run_command({"iptables", "-w", "-S", "ufw-user-input"});
  std::size_t in_chain = 0;
  for (std::size_t at = listed.find("\n-A "); at != std::string::npos;
       at = listed.find("\n-A ", at + 1))
    ++in_chain;
  return in_chain;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle]
                           : (values[middle - 1] + values[middle]) / 2;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(q * static_cast<double>(values.size()));
  const std::size_t index =
      rank < 1 ? 0
               : std::min(values.size(), static_cast<std::size_t>(rank)) - 1;
  return values[index];
}

}  // namespace gatewarden_bench
