/*
 * Drives the firewall's command-line tools and judges them by what they print. Every command goes
 * through one helper that starts a child process and collects its standard output. On top of it
 * stand the timed ban, cut and lift, the version queries, and the preload of deny rules. The
 * preload rewrites the rules section of ufw's own file, has ufw reload it, and then counts what
 * iptables lists. The exit status of a command is dropped, so callers recognise success by known
 * words in the reply.
 */
#include "firewall_sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "descriptor_io.hpp"
#include "firewall/firewall.hpp"
#include "sandbox_check.hpp"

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

bool may_start(const char* program, bool arguments_fit,
               const std::string& usage, const char* launcher) {
  if (!arguments_fit) {
    std::fprintf(stderr, "usage: %s %s\n", program, usage.c_str());
    return false;
  }
  // Filled by the sandbox check with the reason for a refusal, which the message below prints.
  std::string why;
  if (gatewarden_support::in_firewall_sandbox(why)) return true;
  std::fprintf(stderr,
               "%s: refusing to touch the machine's own firewall (%s); run "
               "it through %s\n",
               program, why.c_str(), launcher);
  return false;
}

std::string run_command(const std::vector<std::string>& words) {
  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the child; the copy that dup2 makes on
  // its standard output does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const dovrik::file_descriptor read_end(fds[0]);
  dovrik::file_descriptor write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // posix_spawnp takes pointers to mutable characters, so argv points into these copies, which
  // must stay alive and unresized until the spawn returns.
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
  // The pipe reports end of file only when no write end is left open, so the parent gives up its
  // own before it reads.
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
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  return run_command({"sudo", "-n", "ss", "-t", "-K", "dst", ip})
             .rfind("State", 0) == 0;
}

void time_bare_ban_and_lift(const std::string& ip, bare_series& bare) {
  bare.prepend.push_back(time_ms("bare prepend", ip, [&] {
    return dovrik::is_rule_added_reply(bare_ufw("prepend", ip));
  }));
  bare.cut.push_back(time_ms("bare cut", ip, [&] { return bare_cut(ip); }));
  bare.remove.push_back(time_ms("bare delete", ip, [&] {
    return dovrik::is_rule_deleted_reply(bare_ufw("delete", ip));
  }));
}

namespace {

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

json_fields firewall_versions() {
  json_fields versions;
  const std::string ufw = first_line(run_command({"ufw", "version"}));
  const std::string nft = first_line(run_command({"nft", "--version"}));
  if (!ufw.empty()) versions.add("ufw", ufw);
  if (!nft.empty()) versions.add("nft", nft);
  return versions;
}

std::string preloaded_address(std::size_t index) {
  return "198." + std::to_string(18 + (index >> 16 & 1)) + "." +
         std::to_string(index >> 8 & 255) + "." + std::to_string(index & 255);
}

std::size_t preload_deny_rules(std::size_t count) {
  // Beyond 2^17 the masks in preloaded_address() wrap round and addresses would repeat.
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
  // The tail starts at the end marker itself, so the marker is kept and only the old rules between
  // the two are replaced.
  rules += old_rules.substr(end);
  {
    // The inner scope closes the file before ufw is told to reload it.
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
  // iptables -S prints the chain's own -N line first, so each rule line follows a newline; an
  // empty reply counts as 0.
  for (std::size_t at = listed.find("\n-A "); at != std::string::npos;
       at = listed.find("\n-A ", at + 1))
    ++in_chain;
  return in_chain;
}

}  // namespace gatewarden_bench
