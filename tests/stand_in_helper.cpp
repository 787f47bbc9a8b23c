// A stand-in for gatewarden-firewall in the unit tests, which fake-sudo
// runs in its place: the helper's own request loop (helper_service), with
// each request that passes its checks carried out through the stand-in sudo
// first on PATH, as "sudo -n nft <command>" for each of its nft commands, "sudo
// -n nft -j list table inet <table>" and "sudo -n ss -t -K ...", which record
// it and answer as the test told them.  For a cut it answers as a host
// where every target holds a connection, and hands the destroy of them to
// the stand-in ss as "sudo -n ss -t -K dst ...", which records it.  When
// $GATEWARDEN_FAKE_DIR/helper-dies-once exists, it takes that file away and
// ends at the next request without answering it, as a helper killed meanwhile
// would.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firewall/nft_commands.hpp"
#include "firewall/spawn.hpp"
#include "helper_service.hpp"

namespace {

class sudo_actions final : public dovrik::firewall_actions {
 public:
  // One command after another, as one argument of nft each, up to the
  // first that fails.
  bool run_nft(const std::vector<std::string>& commands,
               std::string& errors) override {
    dies_if_told();
    for (const std::string& command : commands)
      if (dovrik::run_program({"sudo", "-n", "nft", command}, errors) != 0)
        return false;
    return true;
  }

  bool list_nft(const std::string& command, std::string& output,
                std::string& errors) override {
    dies_if_told();
    // "list table inet <table>" as nft's arguments, after "-j".
    std::vector<std::string> argv{"sudo", "-n", "nft", "-j"};
    std::string::size_type start = 0;
    for (std::string::size_type blank;
         (blank = command.find(' ', start)) != std::string::npos;
         start = blank + 1)
      argv.push_back(command.substr(start, blank - start));
    argv.push_back(command.substr(start));
    return dovrik::run_program(argv, output, errors) == 0;
  }

  // A socket with the first address of each target.
  bool find_sockets(const std::vector<dovrik::ip_network>& targets,
                    std::vector<dovrik::tcp_socket>& sockets,
                    std::string& /*errors*/) override {
    dies_if_told();
    targets_.clear();
    for (const dovrik::ip_network& target : targets) {
      targets_.push_back(dovrik::network_text(target));
      dovrik::tcp_socket socket;
      socket.family = target.ipv6 ? AF_INET6 : AF_INET;
      std::memcpy(socket.id.idiag_dst, target.bytes.data(),
                  target.ipv6 ? 16 : 4);
      sockets.push_back(socket);
    }
    return true;
  }

  // The cut's targets, all of them, to the stand-in ss, as many in one
  // command as the helper's ss filter takes.
  dovrik::destroy_result destroy_sockets(
      const std::vector<dovrik::tcp_socket>& /*sockets*/,
      std::string& errors) override {
    constexpr std::size_t in_one = 500;
    for (std::size_t i = 0; i < targets_.size(); i += in_one) {
      const auto begin = targets_.begin() + static_cast<std::ptrdiff_t>(i);
      const auto end = targets_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                              targets_.size(), i + in_one));
      std::vector<std::string> argv = dovrik::cut_arguments({begin, end});
      argv.front() = "ss";
      argv.insert(argv.begin(), {"sudo", "-n"});
      if (dovrik::run_program(argv, errors) != 0)
        return dovrik::destroy_result::failed;
    }
    return dovrik::destroy_result::done;
  }

  bool run_ss(const std::vector<std::string>& arguments,
              std::string& errors) override {
    dies_if_told();
    std::vector<std::string> argv{"sudo", "-n", "ss"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return dovrik::run_program(argv, errors) == 0;
  }

 private:
  static void dies_if_told() {
    const char* dir = std::getenv("GATEWARDEN_FAKE_DIR");
    if (dir == nullptr) return;
    const std::string once = std::string(dir) + "/helper-dies-once";
    if (std::remove(once.c_str()) == 0) _exit(1);
  }

  std::vector<std::string> targets_;  // of the cut under way
};

}  // namespace

int main() {
  sudo_actions actions;
  return dovrik::serve(STDIN_FILENO, STDOUT_FILENO, actions);
}
