#include "nftables.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>

#include "address.hpp"
#include "connections.hpp"
#include "nft_listing.hpp"
#include "quoted.hpp"
#include "spawn.hpp"

namespace dovrik {

namespace {

// Well below the kernel's limit of 128 KiB for one argument; the elements
// get all but what the three set names and braces take.
constexpr std::size_t command_bytes = std::size_t{64} * 1024;
constexpr std::size_t element_bytes = command_bytes - 256;
// An ss filter of this many addresses takes about as long as one of one.
constexpr std::size_t cut_addresses = 500;

constexpr const char* default_table = "gatewarden";

// How many addresses a log line names at most.
constexpr std::size_t named_in_log = 10;
constexpr std::size_t longest_table_suffix = 16;

// The sets of single addresses, and those of networks ("interval" sets).  A
// network and an address inside it may both be banned, which one interval
// set could not hold; the networks of one manager share one prefix length,
// so they never overlap.
const char* const set_names[2][2] = {{"banned4", "banned4net"},
                                     {"banned6", "banned6net"}};

// "inet <table> <set>", as nft names a set.
std::string set_path(const std::string& table, bool ipv6, bool network) {
  return "inet " + table + " " + set_names[ipv6][network];
}

std::string checked_table_name(std::string table) {
  if (!is_nft_table_name(table))
    throw std::invalid_argument(
        "gatewarden: the nftables table " + quoted(table) +
        " is neither \"gatewarden\" nor \"gatewarden_\" and 1 to 16 "
        "of a-z and 0-9");
  return table;
}

// Where and in which spelling nft is given a ban target.
struct nft_target {
  bool ipv6 = false;
  bool network = false;
  std::string element;
};

// False for a text that is neither an address literal nor a network that
// the library bans.
bool nft_element(const std::string& ip, nft_target& target) {
  ip_network parsed;
  if (!is_firewall_target(ip) || !parse_network(ip, parsed)) return false;
  target.ipv6 = parsed.ipv6;
  target.network = parsed.prefix != (parsed.ipv6 ? 128u : 32u);
  target.element = network_text(parsed);
  return true;
}

std::string element_list(const std::vector<std::string>& elements) {
  std::string list = "{ ";
  for (std::size_t i = 0; i < elements.size(); ++i)
    list += (i > 0 ? ", " : "") + elements[i];
  return list + " }";
}

// "add element S { a timeout 60s, b timeout 60s }; delete element S { a, b }",
// and for a ban once more "; add element S { a timeout 60s, b timeout 60s }".
// Every element that a command adds carries a timeout, so that none stays
// for good, whatever is deleted after it: the sudo rule allows no other add.
std::string set_command(const std::string& set,
                        const std::vector<std::string>& plain,
                        const std::vector<std::string>& timed, bool ban) {
  const std::string add = "add element " + set + " " + element_list(timed);
  std::string command =
      add + "; delete element " + set + " " + element_list(plain);
  if (ban) command += "; " + add;
  return command;
}

std::string command_line(const std::vector<std::string>& arguments) {
  std::string command;
  for (const std::string& argument : arguments)
    command += (command.empty() ? "" : " ") + argument;
  return command;
}

// Runs "sudo -n <arguments>" and, unless quiet_errors is given, reports it
// to log as what; returns whether it exited with 0.  With quiet_errors, what
// it wrote on its error stream goes there instead, for the caller to report.
bool run_sudo(const std::string& what, std::vector<std::string> arguments,
              const event_log& log, std::string* quiet_errors = nullptr) {
  arguments.insert(arguments.begin(), {"sudo", "-n"});
  std::string errors;
  const auto began = std::chrono::steady_clock::now();
  const int status = run_program(arguments, errors);
  log.command_took(std::chrono::steady_clock::now() - began);
  if (status < 0)
    log.not_started(what, command_line(arguments), "cannot start sudo");
  else if (quiet_errors == nullptr || status == 0)
    log.command(what, command_line(arguments), "", errors, status == 0);
  if (quiet_errors != nullptr) *quiet_errors = std::move(errors);
  return status == 0;
}

bool run_nft(const std::string& what, const std::string& command,
             const event_log& log, std::string* quiet_errors = nullptr) {
  return run_sudo(what, {"nft", command}, log, quiet_errors);
}

// nft's answer when a command names a table, set or chain that is not
// there: a flushed ruleset ("nft flush ruleset", as nftables.service runs
// at each start and reload) or a deleted table.  The library's commands
// name no element that may be missing: they add each before they delete it.
bool names_missing_object(const std::string& errors) {
  return errors.find("No such file or directory") != std::string::npos;
}

// The first line of nft's complaint, which goes on to echo the command.
std::string first_line(const std::string& errors) {
  return errors.substr(0, errors.find('\n'));
}

// "192.0.2.1, 192.0.2.2 and 3 more" for the log.
std::string some_of(const std::vector<timed_ban>& bans) {
  std::string named;
  for (std::size_t i = 0; i < bans.size() && i < named_in_log; ++i)
    named += (i == 0 ? "" : ", ") + bans[i].ip;
  if (bans.size() > named_in_log)
    named += " and " + std::to_string(bans.size() - named_in_log) + " more";
  return named;
}

// Whether the listing shows the four sets and the chain's drop of each.
bool complete(const nft_listing& listing) {
  for (const auto& family : listing.sets)
    for (const nft_listing::set_state& set : family)
      if (!set.present || !set.dropped) return false;
  return true;
}

// "ban of 192.0.2.1, 192.0.2.2" for the log.
std::string bans_of(const std::vector<timed_ban>& bans) {
  std::string what = "ban of ";
  for (std::size_t i = 0; i < bans.size(); ++i)
    what += (i == 0 ? "" : ", ") + bans[i].ip;
  return what;
}

}  // namespace

bool is_nft_table_name(const std::string& name) {
  const std::string lead = std::string(default_table) + "_";
  if (name == default_table) return true;
  if (name.size() <= lead.size() ||
      name.size() > lead.size() + longest_table_suffix ||
      name.compare(0, lead.size(), lead) != 0)
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(lead.size()), name.end(),
      [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string nft_table_command(const std::string& table) {
  struct set_kind {
    const char* name;
    const char* type;
    const char* family;
  };
  static const set_kind sets[] = {
      {"banned4", "ipv4_addr; flags timeout", "ip"},
      {"banned6", "ipv6_addr; flags timeout", "ip6"},
      {"banned4net", "ipv4_addr; flags interval, timeout", "ip"},
      {"banned6net", "ipv6_addr; flags interval, timeout", "ip6"}};
  const std::string t = "inet " + table;
  std::string command = "add table " + t;
  for (const set_kind& set : sets)
    command +=
        "; add set " + t + " " + set.name + " { type " + set.type + "; }";
  command += "; add chain " + t +
             " input { type filter hook input priority filter - 10; policy "
             "accept; }; flush chain " +
             t + " input; add rule " + t + " input iif lo accept";
  for (const set_kind& set : sets)
    command += "; add rule " + t + " input " + set.family + " saddr @" +
               set.name + " drop";
  return command;
}

std::vector<std::string> nft_ban_commands(const std::string& table,
                                          const std::vector<timed_ban>& bans) {
  std::vector<std::string> commands;
  for (const bool ipv6 : {false, true}) {
    for (const bool network : {false, true}) {
      const std::string set = set_path(table, ipv6, network);
      std::vector<std::string> plain;
      std::vector<std::string> timed;
      std::size_t length = 0;
      std::set<std::string> seen;
      const auto flush = [&] {
        if (plain.empty()) return;
        commands.push_back(set_command(set, plain, timed, true));
        plain.clear();
        timed.clear();
        length = 0;
      };
      for (const timed_ban& ban : bans) {
        nft_target target;
        if (!nft_element(ban.ip, target) || target.ipv6 != ipv6 ||
            target.network != network || !seen.insert(target.element).second)
          continue;
        const int64_t seconds =
            std::clamp<int64_t>(ban.seconds, 1, nft_longest_timeout);
        std::string with_timeout =
            target.element + " timeout " + std::to_string(seconds) + "s";
        // Each element stands three times in the command, twice timed.
        const std::size_t added =
            target.element.size() + 2 + 2 * (with_timeout.size() + 2);
        if (length + added > element_bytes) flush();
        length += added;
        plain.push_back(std::move(target.element));
        timed.push_back(std::move(with_timeout));
      }
      flush();
    }
  }
  return commands;
}

std::vector<std::string> nft_listing_arguments(const std::string& table) {
  return {"nft", "-j", "list", "table", "inet", table};
}

std::string nft_lift_command(const std::string& table, const std::string& ip) {
  nft_target target;
  if (!nft_element(ip, target)) return {};
  return set_command(set_path(table, target.ipv6, target.network),
                     {target.element}, {target.element + " timeout 1s"}, false);
}

std::vector<nft_lift_batch> nft_lift_commands(
    const std::string& table, const std::vector<std::string>& ips) {
  std::vector<nft_lift_batch> batches;
  for (const bool ipv6 : {false, true}) {
    for (const bool network : {false, true}) {
      const std::string set = set_path(table, ipv6, network);
      std::vector<std::string> plain;
      std::vector<std::string> timed;
      std::vector<std::size_t> positions;
      std::size_t length = 0;
      std::set<std::string> seen;
      const auto flush = [&] {
        if (plain.empty()) return;
        batches.push_back(nft_lift_batch{set_command(set, plain, timed, false),
                                         std::move(positions)});
        plain.clear();
        timed.clear();
        positions.clear();
        length = 0;
      };
      for (std::size_t i = 0; i < ips.size(); ++i) {
        nft_target target;
        if (!nft_element(ips[i], target) || target.ipv6 != ipv6 ||
            target.network != network || !seen.insert(target.element).second)
          continue;
        std::string with_timeout = target.element + " timeout 1s";
        const std::size_t added =
            target.element.size() + 2 + with_timeout.size() + 2;
        if (length + added > element_bytes) flush();
        length += added;
        plain.push_back(std::move(target.element));
        timed.push_back(std::move(with_timeout));
        positions.push_back(i);
      }
      flush();
    }
  }
  return batches;
}

std::vector<std::string> cut_arguments(const std::vector<std::string>& ips) {
  std::vector<std::string> arguments{"ss", "-t", "-K"};
  for (const std::string& ip : ips) {
    if (!is_firewall_target(ip)) continue;
    const std::string address = firewall_address(ip);
    const bool ipv6 = address.find(':') != std::string::npos;
    if (arguments.size() > 3) arguments.emplace_back("or");
    arguments.emplace_back("dst");
    // ss reads an IPv6 address in a filter only in brackets.
    arguments.push_back(ipv6 ? "[" + address + "]" : address);
  }
  if (arguments.size() == 3) return {};
  return arguments;
}

nftables_firewall::nftables_firewall(std::string table, const event_log& log)
    : table_(checked_table_name(std::move(table))),
      log_(log),
      element_batches([this](const std::vector<element_request*>& batch) {
        add_elements(batch);
      }),
      cut_batches(
          [this](const std::vector<const std::vector<std::string>*>& batch) {
            cut(batch);
          }) {
  if (!make_table("setting up the table inet " + table_))
    throw std::runtime_error(
        "gatewarden: cannot create the nftables table inet " + table_ +
        ": \"sudo -n nft '" + nft_table_command(table_) + "'\" failed");
}

std::vector<rule_insertion> nftables_firewall::insert_deny_rules(
    const std::vector<timed_ban>& bans) {
  std::vector<timed_ban> targets;
  for (const timed_ban& ban : bans)
    if (is_firewall_target(ban.ip)) targets.push_back(ban);
  element_request mine{&targets};
  if (!targets.empty()) element_batches.run(mine);
  std::vector<rule_insertion> results;
  results.reserve(bans.size());
  for (const timed_ban& ban : bans)
    results.push_back(mine.ok && is_firewall_target(ban.ip)
                          ? rule_insertion::inserted
                          : rule_insertion::failed);
  return results;
}

void nftables_firewall::add_elements(
    const std::vector<element_request*>& batch) const {
  std::vector<timed_ban> bans;
  for (const element_request* request : batch)
    bans.insert(bans.end(), request->bans->begin(), request->bans->end());
  bool ok = true;
  const std::string what = bans_of(bans);
  for (const std::string& command : nft_ban_commands(table_, bans))
    ok = run_in_table(what, command) && ok;
  // One transaction per command, but a batch of both families or of more
  // than one command's length is confirmed only as a whole.
  for (element_request* request : batch) request->ok = ok;
}

void nftables_firewall::close_connections(const std::vector<std::string>& ips) {
  if (!ips.empty()) cut_batches.run(ips);
}

void nftables_firewall::cut(
    const std::vector<const std::vector<std::string>*>& batch) const {
  std::vector<std::string> banned;
  for (const std::vector<std::string>* ips : batch)
    banned.insert(banned.end(), ips->begin(), ips->end());
  // Their elements stand already, so no new connection can come between
  // the look and the cut.
  std::vector<std::string> ips;
  const auto run_cut = [this, &ips] {
    std::string what = "closing the connections of ";
    for (std::size_t i = 0; i < ips.size(); ++i)
      what += (i == 0 ? "" : ", ") + ips[i];
    run_sudo(what, cut_arguments(ips), log_);
    ips.clear();
  };
  for (const std::string& ip : with_connections(banned)) {
    ips.push_back(ip);
    if (ips.size() == cut_addresses) run_cut();
  }
  if (!ips.empty()) run_cut();
}

void nftables_firewall::restore(const std::vector<timed_ban>& bans) {
  // One that fails is still listed, and lifted in due time.
  const std::string what = "restoring the " + bans_of(bans);
  for (const std::string& command : nft_ban_commands(table_, bans))
    run_in_table(what, command);
}

std::vector<bool> nftables_firewall::delete_deny_rules(
    const std::vector<std::string>& ips) {
  std::vector<bool> deleted(ips.size(), false);
  for (const nft_lift_batch& batch : nft_lift_commands(table_, ips)) {
    std::string what = "lift of ";
    for (std::size_t i = 0; i < batch.positions.size(); ++i)
      what += (i == 0 ? "" : ", ") + ips[batch.positions[i]];
    const bool ok = run_in_table(what, batch.command);
    for (const std::size_t position : batch.positions) deleted[position] = ok;
  }
  return deleted;
}

bool nftables_firewall::make_table(const std::string& what) const {
  return run_nft(what, nft_table_command(table_), log_);
}

bool nftables_firewall::run_in_table(const std::string& what,
                                     const std::string& command) const {
  std::string errors;
  if (run_nft(what, command, log_, &errors)) return true;
  if (!names_missing_object(errors)) {
    log_.command(what, "sudo -n nft " + command, "", errors, false);
    return false;
  }
  log_.report("table_missing",
              what + ": nft found the table inet " + table_ +
                  " or a set of it missing (" + quoted(first_line(errors)) +
                  "); making the table again and trying once more");
  return make_table(what + ": making the table again") &&
         run_nft(what, command, log_);
}

std::vector<timed_ban> nftables_firewall::put_back_missing(
    const std::function<std::vector<timed_ban>()>& listed) {
  const std::string what = "check of the table inet " + table_;
  std::vector<std::string> arguments = nft_listing_arguments(table_);
  arguments.insert(arguments.begin(), {"sudo", "-n"});
  std::string output;
  std::string errors;
  const auto began = std::chrono::steady_clock::now();
  const int status = run_program(arguments, output, errors);
  log_.command_took(std::chrono::steady_clock::now() - began);
  nft_listing listing;
  if (status < 0) {
    log_.not_started(what, command_line(arguments), "cannot start sudo");
    return {};
  }
  if (status != 0 && !names_missing_object(errors)) {
    log_.command(what, command_line(arguments), "", errors, false);
    return {};
  }
  if (status != 0) {
    log_.report("table_missing", what + ": the table is gone (" +
                                     quoted(first_line(errors)) +
                                     "); making it again");
    if (!make_table(what + ": making the table again")) return {};
  } else if (!parse_nft_listing(output, table_, listing)) {
    log_.report("listing_unreadable",
                what + ": nft's listing of the table could not be read (" +
                    std::to_string(output.size()) +
                    " bytes that are not the JSON that nft writes)");
    return {};
  } else if (!complete(listing)) {
    log_.report("table_incomplete",
                what +
                    ": a set of the table or a rule of its chain is missing; "
                    "making the table again");
    if (!make_table(what + ": making the table again")) return {};
  }
  std::vector<timed_ban> missing;
  const std::vector<timed_ban> bans = listed();
  for (const timed_ban& ban : bans) {
    nft_target target;
    if (nft_element(ban.ip, target) &&
        listing.sets[target.ipv6][target.network].elements.count(
            target.element) == 0)
      missing.push_back(ban);
  }
  if (missing.empty()) return {};
  log_.report("bans_put_back",
              what + ": " + std::to_string(missing.size()) + " of the " +
                  std::to_string(bans.size()) +
                  " bans listed are missing from the table; putting them back "
                  "with the time each has left: " +
                  some_of(missing));
  const std::string put_back =
      "putting back " + std::to_string(missing.size()) + " bans";
  for (const std::string& command : nft_ban_commands(table_, missing))
    run_in_table(put_back, command);
  return missing;
}

}  // namespace dovrik
