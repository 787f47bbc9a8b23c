// A stand-in for gatewarden-firewall in the unit tests, which fake-sudo
// runs in its place: the helper's own request loop (helper_service), with
// each request that passes its checks carried out through the stand-in sudo
// first on PATH, as "sudo -n nft <command>" for each of its nft commands, "sudo
// -n nft -j list table inet <table>" and "sudo -n ss -t -K ...", which record
// it and answer as the test told them.  When
// $GATEWARDEN_FAKE_DIR/helper-dies-once exists, it takes that file away and
// ends at the next request without answering it, as a helper killed meanwhile
// would.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
};

}  // namespace

int main() {
  sudo_actions actions;
  return dovrik::serve(STDIN_FILENO, STDOUT_FILENO, actions);
}
