// gatewarden-real-ban: what a ban through the library costs beside the bare
// ufw command that it runs, on a real firewall.  It adds and deletes real
// rules, so it runs only inside the firewall sandbox; scripts/bench-real-ban
// puts it there.
//
// usage: gatewarden-real-ban [ROUNDS]
//
// Each round takes two fresh addresses.  One is banned by the bare commands
// of a ban, "sudo -n ufw prepend deny from <ip> to any" and then
// "sudo -n ss -t -K dst <ip>", each started directly, without a shell, and
// lifted by the bare delete; the other is banned by gatewarden::ban() and
// lifted by the library's delete command.  The two
// take turns at going first, so that a drift of ufw's speed falls on both
// alike.  Times are wall-clock times in milliseconds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "firewall.hpp"
#include "gatewarden.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int default_rounds = 40;
constexpr int most_rounds = 250;

// Owns one end of a pipe.
class pipe_end {
 public:
  explicit pipe_end(int fd = -1) : fd_(fd) {}
  ~pipe_end() {
    if (fd_ >= 0) close(fd_);
  }
  pipe_end(const pipe_end&) = delete;
  pipe_end& operator=(const pipe_end&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs sudo with these arguments, with no shell between, and returns what it
// printed on its standard output.
std::string bare_sudo(std::vector<std::string> words) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pipe_end read_end(fds[0]);
  pipe_end write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  words.insert(words.begin(), {"sudo", "-n"});
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned =
      posix_spawnp(&pid, "sudo", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "";
  write_end.reset();

  std::string reply;
  char buffer[200];
  for (;;) {
    const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return reply;
}

std::string bare_ufw(const char* verb, const std::string& ip) {
  return bare_sudo({"ufw", verb, "deny", "from", ip, "to", "any"});
}

// ss answers with the header of its table, and a line for each connection
// it closed.
bool bare_cut(const std::string& ip) {
  return bare_sudo({"ss", "-t", "-K", "dst", ip}).rfind("State", 0) == 0;
}

bool added(const std::string& reply) {
  return reply == "Rule added\n" || reply == "Rule inserted\n";
}

// Returns the milliseconds that action took; throws when it failed.
template <typename Action>
double time_ms(const char* what, const std::string& ip, Action action) {
  const clock_type::time_point start = clock_type::now();
  const bool ok = action();
  const std::chrono::duration<double, std::milli> took =
      clock_type::now() - start;
  if (!ok)
    throw std::runtime_error(std::string(what) + " of " + ip + " failed");
  return took.count();
}

// The ufw rules belong to the machine's own firewall unless this process
// has a network namespace of its own.  scripts/bench-real-ban names the
// machine's namespace in $GATEWARDEN_HOST_NET_NS before it enters the sandbox.
bool in_private_network_namespace() {
  const char* host = std::getenv("GATEWARDEN_HOST_NET_NS");
  char own[64] = {};
  return host != nullptr && *host != '\0' &&
         readlink("/proc/self/ns/net", own, sizeof own - 1) > 0 &&
         std::string(own) != host;
}

struct series {
  const char* name;
  std::vector<double> ms;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle]
                           : (values[middle - 1] + values[middle]) / 2;
}

void print(const series& s) {
  std::printf("%-16s %5zu %9.2f %9.2f %9.2f\n", s.name, s.ms.size(),
              median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()),
              *std::max_element(s.ms.begin(), s.ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : default_rounds;
  if (argc > 2 || rounds < 1 || rounds > most_rounds) {
    std::fprintf(stderr, "usage: gatewarden-real-ban [ROUNDS (1-%d)]\n",
                 most_rounds);
    return 2;
  }
  if (!in_private_network_namespace()) {
    std::fprintf(stderr,
                 "gatewarden-real-ban: refusing to touch the machine's own "
                 "firewall; run it through scripts/bench-real-ban\n");
    return 2;
  }

  // Bans last long enough that the sweeper lifts none of them here.
  dovrik::gatewarden manager(
      600, 60, 5, gatewarden_bench::scratch_dir() + "/real-ban.bans");
  series bare_prepend{"bare_prepend", {}};
  series bare_cut_ms{"bare_cut", {}};
  series library_ban{"library_ban", {}};
  series bare_delete{"bare_delete", {}};
  series library_delete{"library_delete", {}};

  try {
    for (int round = 0; round < rounds; ++round) {
      const std::string bare_ip = "198.51.100." + std::to_string(round + 1);
      const std::string library_ip = "203.0.113." + std::to_string(round + 1);
      const auto bare = [&] {
        bare_prepend.ms.push_back(time_ms("bare prepend", bare_ip, [&] {
          return added(bare_ufw("prepend", bare_ip));
        }));
        bare_cut_ms.ms.push_back(
            time_ms("bare cut", bare_ip, [&] { return bare_cut(bare_ip); }));
        bare_delete.ms.push_back(time_ms("bare delete", bare_ip, [&] {
          return bare_ufw("delete", bare_ip) == "Rule deleted\n";
        }));
      };
      const auto library = [&] {
        library_ban.ms.push_back(time_ms(
            "ban()", library_ip, [&] { return manager.ban(library_ip); }));
        library_delete.ms.push_back(time_ms("library delete", library_ip, [&] {
          return dovrik::delete_deny_rule(library_ip);
        }));
      };
      if (round % 2 == 0) {
        bare();
        library();
      } else {
        library();
        bare();
      }
    }
  } catch (const std::runtime_error& error) {
    // Returning, not exiting, lets the manager stop its sweeper.
    std::fprintf(stderr, "gatewarden-real-ban: %s\n", error.what());
    return 1;
  }

  std::printf("# %d rounds; wall-clock milliseconds\n", rounds);
  std::printf("%-16s %5s %9s %9s %9s\n", "name", "runs", "median", "min",
              "max");
  for (const series* s : {&bare_prepend, &bare_cut_ms, &library_ban,
                          &bare_delete, &library_delete})
    print(*s);
  // A ban runs both commands once ufw has confirmed the rule.
  std::printf("ratio_ban_to_bare_commands %.3f (goal: 1.05 or less)\n",
              median(library_ban.ms) /
                  (median(bare_prepend.ms) + median(bare_cut_ms.ms)));
  std::fflush(stdout);
  return 0;
}
