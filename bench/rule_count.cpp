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
// so that a drift of ufw's speed falls on both alike.  Wall-clock
// milliseconds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ban_file.hpp"
#include "firewall.hpp"
#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "scratch_dir.hpp"

namespace {

using gatewarden_bench::median;
using gatewarden_bench::series;
using gatewarden_bench::time_ms;

constexpr int most_rounds = 100;

void print(std::size_t rules, const series& s) {
  std::printf("%zu %-14s %4zu %9.2f %9.2f %9.2f\n", rules, s.name, s.ms.size(),
              median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()),
              *std::max_element(s.ms.begin(), s.ms.end()));
}

void measure(dovrik::gatewarden& manager, const std::string& ban_file,
             std::vector<dovrik::_ban>& listed, std::size_t rules, int rounds) {
  const std::size_t in_chain = gatewarden_bench::preload_deny_rules(rules);
  std::printf("rules %zu in_chain %zu\n", rules, in_chain);
  std::fflush(stdout);
  if (in_chain != rules)
    throw std::runtime_error("ufw did not load the preloaded rules");

  series bare_prepend{"bare_prepend", {}};
  series bare_cut{"bare_cut", {}};
  series library_ban{"library_ban", {}};
  series bare_delete{"bare_delete", {}};
  series library_lift{"library_lift", {}};
  for (int round = 0; round < rounds; ++round) {
    const std::string bare_ip = "198.51.100." + std::to_string(round + 1);
    const std::string library_ip = "203.0.113." + std::to_string(round + 1);
    const auto bare = [&] {
      gatewarden_bench::time_bare_ban_and_lift(bare_ip, bare_prepend, bare_cut,
                                               bare_delete);
    };
    const auto library = [&] {
      library_ban.ms.push_back(time_ms(
          "ban()", library_ip, [&] { return manager.ban(library_ip); }));
      listed.push_back(dovrik::_ban{library_ip, time(nullptr)});
      library_lift.ms.push_back(time_ms("lift", library_ip, [&] {
        listed.pop_back();
        return dovrik::delete_deny_rule(library_ip) &&
               dovrik::write_ban_file(ban_file, listed);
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
  for (const series* s :
       {&bare_prepend, &bare_cut, &library_ban, &bare_delete, &library_lift})
    print(rules, *s);
  // Besides the ratio of the medians, the median of each round's own ratio:
  // the two calls of a round ran seconds apart, so a drift of the machine's
  // load over the run falls out of it.
  std::vector<double> bare_ban;
  std::vector<double> paired_ban;
  std::vector<double> paired_ban_to_prepend;
  std::vector<double> paired_lift;
  for (std::size_t i = 0; i < bare_prepend.ms.size(); ++i) {
    bare_ban.push_back(bare_prepend.ms[i] + bare_cut.ms[i]);
    paired_ban.push_back(library_ban.ms[i] / bare_ban.back());
    paired_ban_to_prepend.push_back(library_ban.ms[i] / bare_prepend.ms[i]);
    paired_lift.push_back(library_lift.ms[i] / bare_delete.ms[i]);
  }
  std::printf(
      "ratio %zu ban_to_prepend %.3f ban_to_prepend_and_cut %.3f "
      "lift_to_delete %.3f\n",
      rules, median(library_ban.ms) / median(bare_prepend.ms),
      median(library_ban.ms) / median(bare_ban),
      median(library_lift.ms) / median(bare_delete.ms));
  std::printf(
      "paired %zu ban_to_prepend %.3f ban_to_prepend_and_cut %.3f "
      "lift_to_delete %.3f\n",
      rules, median(paired_ban_to_prepend), median(paired_ban),
      median(paired_lift));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? std::atoi(argv[1]) : 0;
  if (rounds < 1 || rounds > most_rounds) {
    std::fprintf(stderr,
                 "usage: gatewarden-rule-count ROUNDS (1-%d) RULES...\n",
                 most_rounds);
    return 2;
  }
  if (!gatewarden_bench::require_firewall_sandbox("gatewarden-rule-count",
                                                  "scripts/bench-capacity"))
    return 2;

  const std::string ban_file =
      gatewarden_bench::scratch_dir() + "/rule-count.bans";
  // Bans last long enough that the sweeper lifts none of them here.
  dovrik::gatewarden manager(600, 60, 5, ban_file);
  std::vector<dovrik::_ban> listed;
  std::printf("# %d rounds for each rule count; wall-clock milliseconds\n",
              rounds);
  std::printf("# rules name runs median min max\n");
  try {
    for (int i = 2; i < argc; ++i)
      measure(manager, ban_file, listed,
              static_cast<std::size_t>(std::atol(argv[i])), rounds);
  } catch (const std::runtime_error& error) {
    // Returning, not exiting, lets the manager stop its sweeper.
    std::fprintf(stderr, "gatewarden-rule-count: %s\n", error.what());
    return 1;
  }
  return 0;
}
