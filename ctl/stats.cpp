/*
 * Turns the name and value lines of a stats reply into a map, then prints that map for people or
 * in Prometheus's text format. One table decides which counts a reply must hold, and the order and
 * wording of the output. read_stats() must have returned true before either printer runs, because
 * they fetch the table's names with at(). Values are checked as text and never converted, so the
 * digits are printed as they came.
 */
#include "stats.hpp"

#include <iomanip>

namespace gatewarden_ctl {

namespace {

// A seconds value gets the unit " s" in print_stats() and is typed as a gauge by
// print_prometheus().
enum class kind { counter, gauge, seconds };

struct shown_count {
  const char* name;    // in the reply
  const char* label;   // for people
  // Null keeps the count out of print_prometheus()'s loop, and only then may help be null too.
  const char* metric;  // for Prometheus
  kind type;
  const char* help;
};

// The order of the output.  The firewall commands' count, total and
// quantiles make one summary metric, printed after these.
const shown_count shown[] = {
    {"failures_counted", "failures counted", "gatewarden_failures_total",
     kind::counter, "Failed attempts counted since the server started."},
    {"attempts_refused", "attempts refused",
     "gatewarden_attempts_refused_total", kind::counter,
     "Attempts refused before their check: banned, or too many at once."},
    {"bans_made", "bans made", "gatewarden_bans_total", kind::counter,
     "Bans whose firewall rule was confirmed."},
    {"bans_failed", "bans failed", "gatewarden_bans_failed_total",
     kind::counter,
     "Bans that the firewall did not confirm or the ban file could not "
     "record."},
    {"lifts", "lifts", "gatewarden_lifts_total", kind::counter,
     "Bans lifted: expired, or lifted through the API or the control socket."},
    {"active_bans", "active bans", "gatewarden_active_bans", kind::gauge,
     "Bans listed now."},
    {"firewall_commands", "firewall commands", nullptr, kind::counter, nullptr},
    {"firewall_seconds_total", "their time in all", nullptr, kind::seconds,
     nullptr},
    {"firewall_seconds_p50", "median time", nullptr, kind::seconds, nullptr},
    {"firewall_seconds_p99", "99th percentile", nullptr, kind::seconds,
     nullptr},
    {"firewall_seconds_max", "longest",
     "gatewarden_firewall_command_seconds_max", kind::seconds,
     "The longest firewall command since the server started."},
};

bool is_name(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") ==
             std::string::npos;
}

// Needs digits on both sides of a point, if there is one: "12" and "0.25" pass; ".5", "5.", "-1"
// and "1e3" do not.
bool is_number(const std::string& text) {
  const std::string::size_type point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction =
      point == std::string::npos ? "0" : text.substr(point + 1);
  const auto digits = [](const std::string& part) {
    return !part.empty() &&
           part.find_first_not_of("0123456789") == std::string::npos;
  };
  return text.size() <= 32 && digits(whole) && digits(fraction);
}

}  // namespace

// On false, counts may already hold the lines read before the bad one. A repeated name keeps its
// last value, and a well-formed name that the table lacks is stored but not printed.
bool read_stats(std::istream& lines, stats& counts) {
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string name = line.substr(0, space);
    // Everything after the first space, so a further field on the line makes is_number() fail.
    const std::string value = line.substr(space + 1);
    if (!is_name(name) || !is_number(value)) return false;
    counts[name] = value;
  }
  // This check is what lets the printers call at() without meeting a missing name.
  for (const shown_count& count : shown)
    if (counts.count(count.name) == 0) return false;
  return true;
}

void print_stats(const stats& counts, std::ostream& out) {
  for (const shown_count& count : shown) {
    // setw() pads only the label, the next item written, while std::left stays set on out.
    out << std::left << std::setw(20) << count.label << counts.at(count.name);
    if (count.type == kind::seconds) out << " s";
    out << "\n";
  }
}

void print_prometheus(const stats& counts, std::ostream& out) {
  for (const shown_count& count : shown) {
    if (count.metric == nullptr) continue;
    out << "# HELP " << count.metric << ' ' << count.help << "\n# TYPE "
        << count.metric << (count.type == kind::counter ? " counter" : " gauge")
        << '\n'
        << count.metric << ' ' << counts.at(count.name) << '\n';
  }
  // The four counts with a null metric come out here, as the quantiles, _sum and _count of one
  // summary.
  const char* const summary = "gatewarden_firewall_command_seconds";
  out << "# HELP " << summary
      << " Time of the firewall commands (sudo ufw, nft, ss) since the server "
         "started.\n# TYPE "
      << summary << " summary\n"
      << summary << "{quantile=\"0.5\"} " << counts.at("firewall_seconds_p50")
      << '\n'
      << summary << "{quantile=\"0.99\"} " << counts.at("firewall_seconds_p99")
      << '\n'
      << summary << "_sum " << counts.at("firewall_seconds_total") << '\n'
      << summary << "_count " << counts.at("firewall_commands") << '\n';
}

}  // namespace gatewarden_ctl
