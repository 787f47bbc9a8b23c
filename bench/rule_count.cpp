// gatewarden-rule-count: what a ban and a lift cost as the firewall's rule
// set grows, through the library and by the bare ufw commands, on a real
// firewall.  It changes real rules, so it runs only inside the firewall
// sandbox; scripts/bench-capacity puts it there.
//
// usage: gatewarden-rule-count ROUNDS RULES...
//
// For each count of RULES, in turn, ufw's rule file is written to hold that
// many deny rules and ufw reloads once.  Then each round bans two fresh
// addresses, one by the bare "sudo -n ufw prepend deny from <ip> to any"
// (followed by the bare connection cut "sudo -n ss -t -K dst <ip>", timed on
// its own) and one by gatewarden::ban(), and lifts both again: the first by the
// bare delete, the second as the sweeper lifts a ban, by the library's delete
// command and a rewrite of the ban file.  The two take turns at going first,
// so that a drift of ufw's speed falls on both alike.  Writes the wall-clock
// milliseconds and their ratios, labelled with the rule count, as JSON on
// standard output (docs/benchmark-json.md), each count's as soon as it is
// measured.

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
#include "store/ban_file.hpp"

namespace {

using gatewarden_bench::median;

constexpr int most_rounds = 100;

void measure(gatewarden_bench::json_report& report, dovrik::gatewarden& manager,
             const std::string& ban_file, std::vector<dovrik::_ban>& listed,
             double rules, int rounds) {
  const std::size_t in_chain =
      gatewarden_bench::preload_deny_rules(static_cast<std::size_t>(rules));
  const gatewarden_bench::json_fields at =
      gatewarden_bench::json_fields().add("rules", rules);
  report.value("in_chain", "rules", static_cast<double>(in_chain), at);
  if (static_cast<double>(in_chain) != rules)
    throw std::runtime_error("ufw did not load the preloaded rules");

  gatewarden_bench::bare_series bare;
  std::vector<double> library_ban;
  std::vector<double> library_lift;
  gatewarden_bench::race_rounds(rounds, bare, [&](const std::string& ip) {
    library_ban.push_back(gatewarden_bench::time_ms(
        "ban()", ip, [&] { return manager.ban(ip); }));
    listed.push_back(dovrik::_ban{ip, time(nullptr)});
    library_lift.push_back(gatewarden_bench::time_ms("lift", ip, [&] {
      listed.pop_back();
      return dovrik::delete_deny_rule(ip) &&
             dovrik::write_ban_file(ban_file, listed);
    }));
  });
  report.series("bare_prepend", "ms", bare.prepend, at);
  report.series("bare_cut", "ms", bare.cut, at);
  report.series("library_ban", "ms", library_ban, at);
  report.series("bare_delete", "ms", bare.remove, at);
  report.series("library_lift", "ms", library_lift, at);
  // Besides the ratio of the medians, the median of each round's own ratio:
  // the two calls of a round ran seconds apart, so a drift of the machine's
  // load over the run falls out of it.
  std::vector<double> bare_ban;
  std::vector<double> paired_ban;
  std::vector<double> paired_ban_to_prepend;
  std::vector<double> paired_lift;
  for (std::size_t i = 0; i < bare.prepend.size(); ++i) {
    bare_ban.push_back(bare.prepend[i] + bare.cut[i]);
    paired_ban.push_back(library_ban[i] / bare_ban.back());
    paired_ban_to_prepend.push_back(library_ban[i] / bare.prepend[i]);
    paired_lift.push_back(library_lift[i] / bare.remove[i]);
  }
  report.value("ratio_ban_to_prepend", "ratio",
               median(library_ban) / median(bare.prepend), at);
  report.value("ratio_ban_to_prepend_and_cut", "ratio",
               median(library_ban) / median(bare_ban), at);
  report.value("ratio_lift_to_delete", "ratio",
               median(library_lift) / median(bare.remove), at);
  report.value("paired_ban_to_prepend", "ratio", median(paired_ban_to_prepend),
               at);
  report.value("paired_ban_to_prepend_and_cut", "ratio", median(paired_ban),
               at);
  report.value("paired_lift_to_delete", "ratio", median(paired_lift), at);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? std::atoi(argv[1]) : 0;
  if (!gatewarden_bench::may_start(
          "gatewarden-rule-count", rounds >= 1 && rounds <= most_rounds,
          "ROUNDS (1-" + std::to_string(most_rounds) + ") RULES...",
          "scripts/bench-capacity"))
    return 2;
  std::vector<double> rule_counts;
  for (int i = 2; i < argc; ++i)
    rule_counts.push_back(static_cast<double>(std::atol(argv[i])));

  gatewarden_bench::json_report report("gatewarden-rule-count",
                                       gatewarden_bench::json_fields()
                                           .add("rounds", rounds)
                                           .add("rules", rule_counts),
                                       gatewarden_bench::firewall_versions());
  const std::string ban_file =
      gatewarden_bench::scratch_dir() + "/rule-count.bans";
  // Bans last long enough that the sweeper lifts none of them here.
  dovrik::gatewarden manager(600, 60, 5, ban_file);
  std::vector<dovrik::_ban> listed;
  try {
    for (const double rules : rule_counts)
      measure(report, manager, ban_file, listed, rules, rounds);
  } catch (const std::runtime_error& error) {
    // Returning, not exiting, lets the manager stop its sweeper.
    std::fprintf(stderr, "gatewarden-rule-count: %s\n", error.what());
    return 1;
  }
  return 0;
}
