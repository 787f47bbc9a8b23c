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
// lifted by the library's delete command.  The two take turns at going
// first, so that a drift of ufw's speed falls on both alike.  Writes the
// wall-clock milliseconds of each kind of call, and the ratio of the
// medians of a ban to the bare commands, as JSON on standard output
// (docs/benchmark-json.md).

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "firewall/firewall.hpp"
#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "json_report.hpp"
#include "statistics.hpp"

namespace {

using gatewarden_bench::median;

constexpr int default_rounds = 40;
constexpr int most_rounds = 250;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : default_rounds;
  if (!gatewarden_bench::may_start(
          "gatewarden-real-ban",
          argc <= 2 && rounds >= 1 && rounds <= most_rounds,
          "[ROUNDS (1-" + std::to_string(most_rounds) + ")]",
          "scripts/bench-real-ban"))
    return 2;

  gatewarden_bench::json_report report(
      "gatewarden-real-ban",
      gatewarden_bench::json_fields().add("rounds", rounds),
      gatewarden_bench::firewall_versions());
  // Bans last long enough that the sweeper lifts none of them here.
  dovrik::gatewarden manager(
      600, 60, 5, gatewarden_bench::scratch_dir() + "/real-ban.bans");
  gatewarden_bench::bare_series bare;
  std::vector<double> library_ban;
  std::vector<double> library_delete;
  try {
    gatewarden_bench::race_rounds(rounds, bare, [&](const std::string& ip) {
      library_ban.push_back(gatewarden_bench::time_ms(
          "ban()", ip, [&] { return manager.ban(ip); }));
      library_delete.push_back(gatewarden_bench::time_ms(
          "library delete", ip, [&] { return dovrik::delete_deny_rule(ip); }));
    });
  } catch (const std::runtime_error& error) {
    // Returning, not exiting, lets the manager stop its sweeper.
    std::fprintf(stderr, "gatewarden-real-ban: %s\n", error.what());
    return 1;
  }

  report.series("bare_prepend", "ms", bare.prepend);
  report.series("bare_cut", "ms", bare.cut);
  report.series("library_ban", "ms", library_ban);
  report.series("bare_delete", "ms", bare.remove);
  report.series("library_delete", "ms", library_delete);
  // A ban runs both commands once ufw has confirmed the rule.
  report.value("ratio_ban_to_bare_commands", "ratio",
               median(library_ban) / (median(bare.prepend) + median(bare.cut)));
  return 0;
}
