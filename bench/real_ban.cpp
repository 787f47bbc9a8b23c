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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "firewall.hpp"
#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "scratch_dir.hpp"

namespace {

using gatewarden_bench::median;
using gatewarden_bench::series;
using gatewarden_bench::time_ms;

constexpr int default_rounds = 40;
constexpr int most_rounds = 250;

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
  if (!gatewarden_bench::require_firewall_sandbox("gatewarden-real-ban",
                                                  "scripts/bench-real-ban"))
    return 2;

  // Bans last long enough that the sweeper lifts none of them here.
  dovrik::gatewarden manager(
      600, 60, 5, gatewarden_bench::scratch_dir() + "/real-ban.bans");
  series bare_prepend{"bare_prepend", {}};
  series bare_cut{"bare_cut", {}};
  series library_ban{"library_ban", {}};
  series bare_delete{"bare_delete", {}};
  series library_delete{"library_delete", {}};

  try {
    for (int round = 0; round < rounds; ++round) {
      const std::string bare_ip = "198.51.100." + std::to_string(round + 1);
      const std::string library_ip = "203.0.113." + std::to_string(round + 1);
      const auto bare = [&] {
        gatewarden_bench::time_bare_ban_and_lift(bare_ip, bare_prepend,
                                                 bare_cut, bare_delete);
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
  for (const series* s :
       {&bare_prepend, &bare_cut, &library_ban, &bare_delete, &library_delete})
    print(*s);
  // A ban runs both commands once ufw has confirmed the rule.
  std::printf(
      "ratio_ban_to_bare_commands %.3f (goal: 1.05 or less)\n",
      median(library_ban.ms) / (median(bare_prepend.ms) + median(bare_cut.ms)));
  std::fflush(stdout);
  return 0;
}
