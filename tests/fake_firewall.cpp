#include "fake_firewall.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "firewall/firewall.hpp"

namespace gatewarden_test {

namespace {

// The record line that a start of the helper leaves. helper_starts counts these lines, and
// lines_of drops them so that tests see the commands alone.
const std::string helper_start =
    std::string("-n ") + GATEWARDEN_STAND_IN_HELPER;

}  // namespace

// A file that cannot be opened reads as empty, so a record that does not exist yet simply yields
// no commands.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

fake_firewall::fake_firewall() {
  std::filesystem::create_symlink(GATEWARDEN_FAKE_SUDO, dir_.file("sudo"));
  // The stand-in's commands need no host-wide lock: the tests that run at
  // the same time would wait for each other's through the host's lock file.
  std::filesystem::create_symlink("/bin/true", dir_.file("flock"));
  const char* path = getenv("PATH");
  // Copied into a string before setenv runs, because changing PATH may invalidate the pointer that
  // getenv returned.
  old_path_ = path ? path : "/usr/bin:/bin";
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  setenv("GATEWARDEN_FAKE_DIR", dir_.path().c_str(), 1);
  setenv("GATEWARDEN_FIREWALL_HELPER", GATEWARDEN_STAND_IN_HELPER, 1);
}

fake_firewall::~fake_firewall() {
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("GATEWARDEN_FAKE_DIR");
  unsetenv("GATEWARDEN_FIREWALL_HELPER");
}

void fake_firewall::end_helper_once() {
  // The file is empty: its name alone carries the request.
  write_file(dir_.file("helper-dies-once"), "");
}

int fake_firewall::helper_starts() const {
  int starts = 0;
  std::istringstream record(read_file(dir_.file("record")));
  for (std::string line; std::getline(record, line);)
    starts += line == helper_start ? 1 : 0;
  return starts;
}

void fake_firewall::reply_to_insert(const std::string& reply) {
  // Reply files are named after the command's verb, and an insert is sent to ufw as "prepend".
  write_file(dir_.file("reply.prepend"), reply);
}

void fake_firewall::reply_to_delete(const std::string& reply) {
  write_file(dir_.file("reply.delete"), reply);
}

void fake_firewall::refuse_as_sudo(const std::string& verb,
                                   const std::string& text) {
  write_file(dir_.file("refuse." + verb), text);
}

void fake_firewall::refuse_once_as_sudo(const std::string& program,
                                        const std::string& text) {
  write_file(dir_.file("refuse-once." + program), text);
}

void fake_firewall::reply_to_nft_listing(const std::string& reply) {
  write_file(dir_.file("reply.-j"), reply);
}

void fake_firewall::exit_status(const std::string& program, int status) {
  write_file(dir_.file("status." + program), std::to_string(status));
}

void fake_firewall::delay_replies(const std::string& seconds) {
  write_file(dir_.file("delay"), seconds);
}

void fake_firewall::hold(const std::string& program) {
  write_file(dir_.file("hold." + program), "");
}

void fake_firewall::release(const std::string& program) {
  // Releasing a program that is not held does no harm: remove just returns false for a missing
  // file.
  std::filesystem::remove(dir_.file("hold." + program));
}

namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream record(read_file(path));
  for (std::string line; std::getline(record, line);)
    if (line != helper_start) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> fake_firewall::commands() const {
  return lines_of(dir_.file("record"));
}

std::vector<std::string> fake_firewall::answered() const {
  return lines_of(dir_.file("answered"));
}

// Builds a listing in nft's JSON form with four sets, by address family and by single address or
// network. A set without elements is still listed, with an empty array. With chain_flushed the
// chain stays but its drop rules are left out.
std::string nft_listing_json(const std::vector<std::string>& elements,
                             bool chain_flushed) {
  const char* const names[2][2] = {{"banned4", "banned4net"},
                                   {"banned6", "banned6net"}};
  std::string json =
      R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}, )"
      R"({"table": {"family": "inet", "name": "gatewarden", "handle": 3}})";
  for (const bool ipv6 : {false, true})
    for (const bool network : {false, true}) {
      json += std::string(R"(, {"set": {"family": "inet", "name": ")") +
              names[ipv6][network] + R"(", "table": "gatewarden", "elem": [)";
      bool first = true;
      for (const std::string& element : elements) {
        // A colon marks IPv6 and a slash a network. "2001:db8::/64" thus goes to names[1][1],
        // banned6net, as a prefix with the address 2001:db8:: and the length 64.
        const bool is_ipv6 = element.find(':') != std::string::npos;
        const std::size_t slash = element.find('/');
        if (is_ipv6 != ipv6 || (slash != std::string::npos) != network)
          continue;
        const std::string value =
            network ? R"({"prefix": {"addr": ")" + element.substr(0, slash) +
                          R"(", "len": )" + element.substr(slash + 1) + "}}"
                    : "\"" + element + "\"";
        json += (first ? "" : ", ") + std::string(R"({"elem": {"val": )") +
                value + R"(, "timeout": 3600, "expires": 3000}})";
        first = false;
      }
      json += "]}}";
    }
  json +=
      R"(, {"chain": {"family": "inet", "table": "gatewarden", "name": "input", "hook": "input", "prio": -10}})";
  if (!chain_flushed)
    for (const bool ipv6 : {false, true})
      for (const bool network : {false, true})
        json +=
            std::string(
                R"(, {"rule": {"family": "inet", "table": "gatewarden", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": ")") +
            (ipv6 ? "ip6" : "ip") + R"(", "field": "saddr"}}, "right": "@)" +
            names[ipv6][network] + R"("}}, {"drop": null}]}})";
  return json + "]}\n";
}

no_free_descriptors::no_free_descriptors(int spare) {
  if (getrlimit(RLIMIT_NOFILE, &old_limit_) != 0)
    throw std::runtime_error("getrlimit failed");
  // dup returns the lowest free number, and the limit is one above the highest number allowed. If
  // 5 is free, a limit of 5 with no spare makes the next open fail, and a spare of 1 still allows
  // number 5. Descriptor 0 must be open for this.
  const int lowest_free = dup(0);
  if (lowest_free < 0) throw std::runtime_error("dup failed");
  close(lowest_free);
  // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  rlimit tight = old_limit_;
  tight.rlim_cur =
      static_cast<rlim_t>(lowest_free) + static_cast<rlim_t>(spare);
  if (setrlimit(RLIMIT_NOFILE, &tight) != 0)
    throw std::runtime_error("setrlimit failed");
}

no_free_descriptors::~no_free_descriptors() {
  setrlimit(RLIMIT_NOFILE, &old_limit_);
}

file_size_limit::file_size_limit(rlim_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &old_limit_) != 0)
    throw std::runtime_error("getrlimit failed");
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, which the code under test can handle.
  old_handler_ = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old_limit_;
  tight.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &tight) != 0)
    throw std::runtime_error("setrlimit failed");
}

file_size_limit::~file_size_limit() {
  // The limit is lifted before the handler returns; the other way round, a write in between could
  // end the process.
  setrlimit(RLIMIT_FSIZE, &old_limit_);
  signal(SIGXFSZ, old_handler_);
}

// Runs body in a child, as an unprivileged user if the tests run as root, since root passes file
// permission checks. Returns the child's exit status, or -1 if it did not exit normally; 125 means
// that the privileges could not be dropped.
int exit_status_unprivileged(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
      _exit(125);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// It does nothing but has to exist: an ignored signal would not interrupt a blocking call.
extern "C" void ignore_signal(int /*signo*/) {}
}  // namespace

signal_storm::signal_storm(int signo, std::chrono::milliseconds interval)
    : signo_(signo) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
  // Installed before the sender starts, as the first signal could otherwise meet the default
  // action and end the process.
  sigaction(signo_, &action, &old_action_);
  // Taken here, in the constructing thread, because inside the sender pthread_self would name the
  // sender. The constructing thread must outlive the storm.
  const pthread_t target = pthread_self();
  sender_ = std::thread([this, target, interval] {
    while (!stop_) {
      pthread_kill(target, signo_);
      sent_.fetch_add(1);
      std::this_thread::sleep_for(interval);
    }
  });
}

signal_storm::~signal_storm() {
  stop_ = true;
  // The sender must have ended before the old action returns, or a late signal would reach that
  // one.
  sender_.join();
  sigaction(signo_, &old_action_, nullptr);
}

// Uses the program's own argument text, with sudo's -n in front as in the record, so expected
// commands follow a change in the wording.
std::string insert_command(const std::string& ip) {
  return "-n " + dovrik::ufw_prepend_arguments(ip);
}

std::string delete_command(const std::string& ip) {
  return "-n " + dovrik::ufw_delete_arguments(ip);
}

std::string cut_command(const std::string& ip) {
  return "-n " + dovrik::connection_cut_arguments(ip);
}

}  // namespace gatewarden_test
