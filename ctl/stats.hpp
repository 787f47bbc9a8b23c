// gatewarden-ctl stats: the counts of a "stats" reply, shown for people or
// in the Prometheus text exposition format.

#ifndef GATEWARDEN_CTL_STATS_HPP_
#define GATEWARDEN_CTL_STATS_HPP_

#include <istream>
#include <map>
#include <ostream>
#include <string>

namespace gatewarden_ctl {

// The counts by name, each value a decimal integer or fraction as sent.
using stats = std::map<std::string, std::string>;

// Reads the "NAME VALUE" lines that follow "ok"; false when a line is not
// of that form (a name of lower-case letters and '_', a value of digits with
// at most one '.') or a count that the tool shows is missing.  Names that it
// does not know, which a later server may send, are kept and not shown.
bool read_stats(std::istream& lines, stats& counts);

// One line per count, "bans made           3".
void print_stats(const stats& counts, std::ostream& out);

// The counts as metrics named gatewarden_*, each with its HELP and TYPE, as
// node_exporter's textfile collector reads them.
void print_prometheus(const stats& counts, std::ostream& out);

}  // namespace gatewarden_ctl

#endif  // GATEWARDEN_CTL_STATS_HPP_
