// gatewardend: guards the host's servers from their logs, the journal and a
// local report socket, with one gatewarden manager.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "config.hpp"
#include "guard_daemon.hpp"
#include "scan.hpp"

namespace {

// Stops in mid-sentence: usage_error() and the --help branch each append default_config_path and
// the closing words, so a change here must still read on into them.
constexpr const char* usage =
    "usage: gatewardend [--config PATH] [--check]\n"
    "       gatewardend scan (--preset NAME | --config PATH) [--list] FILE\n"
    "The configuration is ";

// Returns the exit status for main to pass on: 2, as for a refused configuration, where 1 means
// that the daemon itself threw.
int usage_error(const std::string& what) {
  std::cerr << "gatewardend: " << what << "\n"
            << usage << gatewardend::default_config_path
            << " unless --config names another.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Only the first argument selects a scan; after an option, "scan" is refused as unexpected.
  if (!args.empty() && args[0] == "scan")
    return gatewardend::scan_main({args.begin() + 1, args.end()});
  std::string path = gatewardend::default_config_path;
  bool check = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A last "--config" with no path after it fails this test and ends as a usage error. When the
    // option is repeated, the last path wins.
    if (args[i] == "--config" && i + 1 < args.size()) {
      path = args[++i];
    } else if (args[i].rfind("--config=", 0) == 0) {
      path = args[i].substr(9);
    } else if (args[i] == "--check") {
      check = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::cout << usage << gatewardend::default_config_path
                << " unless --config names another.\n";
      return 0;
    } else {
      return usage_error("unexpected " + args[i]);
    }
  }
  gatewardend::daemon_settings settings;
  try {
    settings = gatewardend::read_config(path);
  } catch (const gatewardend::config_error& error) {
    std::cerr << error.what() << "\n";
    return 2;
  }
  if (check) {
    std::cout << gatewardend::describe(settings);
    return 0;
  }
  // Every thread, the manager's included, leaves these signals to the
  // daemon's loop, which takes them from a signalfd.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  // A new thread inherits its creator's signal mask, so this must come before guard_daemon is
  // constructed.
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  try {
    // Constructed inside the try, so that an exception from its constructor, like one from run(),
    // is reported and exits with 1.
    gatewardend::guard_daemon daemon(std::move(settings));
    return daemon.run();
  } catch (const std::exception& error) {
    gatewardend::report(std::string("gatewardend: ") + error.what());
    return 1;
  }
}
