#include "nftables.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "address.hpp"
#include "connections.hpp"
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

// Runs "sudo -n <arguments>" and reports it to log as what; returns
// whether it exited with 0.
bool run_sudo(const std::string& what, std::vector<std::string> arguments,
              const event_log& log) {
  arguments.insert(arguments.begin(), {"sudo", "-n"});
  std::string errors;
  const int status = run_program(arguments, errors);
  std::string command;
  for (const std::string& argument : arguments)
    command += (command.empty() ? "" : " ") + argument;
  if (status < 0)
    log.not_started(what, command, "cannot start sudo");
  else
    log.command(what, command, "", errors, status == 0);
  return status == 0;
}

bool run_nft(const std::string& what, const std::string& command,
             const event_log& log) {
  return run_sudo(what, {"nft", command}, log);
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

std::string nft_lift_command(const std::string& table, const std::string& ip) {
  nft_target target;
  if (!nft_element(ip, target)) return {};
  return set_command(set_path(table, target.ipv6, target.network),
                     {target.element}, {target.element + " timeout 1s"}, false);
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

nftables_firewall::nftables_firewall(std::string table, int64_t ban_seconds,
                                     const event_log& log)
    : table_(checked_table_name(std::move(table))),
      ban_seconds(ban_seconds),
      log_(log),
      element_batches([this](const std::vector<element_request*>& batch) {
        add_elements(batch);
      }),
      cut_batches([this](const std::vector<const std::string*>& batch) {
        std::vector<std::string> banned;
        banned.reserve(batch.size());
        for (const std::string* ip : batch) banned.push_back(*ip);
        // Their elements stand already, so no new connection can come
        // between the look and the cut.
        std::vector<std::string> ips;
        const auto cut = [this, &ips] {
          std::string what = "closing the connections of ";
          for (std::size_t i = 0; i < ips.size(); ++i)
            what += (i == 0 ? "" : ", ") + ips[i];
          run_sudo(what, cut_arguments(ips), log_);
          ips.clear();
        };
        for (const std::string& ip : with_connections(banned)) {
          ips.push_back(ip);
          if (ips.size() == cut_addresses) cut();
        }
        if (!ips.empty()) cut();
      }) {
  const std::string command = nft_table_command(table_);
  if (!run_nft("setting up the table inet " + table_, command, log_))
    throw std::runtime_error(
        "gatewarden: cannot create the nftables table inet " + table_ +
        ": \"sudo -n nft '" + command + "'\" failed");
}

rule_insertion nftables_firewall::insert_deny_rule(const std::string& ip) {
  if (!is_firewall_target(ip)) return rule_insertion::failed;
  element_request mine{ip};
  element_batches.run(mine);
  if (!mine.ok) return rule_insertion::failed;
  // The element drops the packets of open connections as well, but the
  // server's end of them would wait for their timeouts.
  cut_batches.run(ip);
  return rule_insertion::inserted;
}

void nftables_firewall::add_elements(
    const std::vector<element_request*>& batch) const {
  std::vector<timed_ban> bans;
  bans.reserve(batch.size());
  for (const element_request* request : batch)
    bans.push_back(timed_ban{request->ip, ban_seconds});
  bool ok = true;
  const std::string what = bans_of(bans);
  for (const std::string& command : nft_ban_commands(table_, bans))
    ok = run_nft(what, command, log_) && ok;
  // One transaction per command, but a batch of both families or of more
  // than one command's length is confirmed only as a whole.
  for (element_request* request : batch) request->ok = ok;
}

void nftables_firewall::restore(const std::vector<timed_ban>& bans) {
  // One that fails is still listed, and lifted in due time.
  const std::string what = "restoring the " + bans_of(bans);
  for (const std::string& command : nft_ban_commands(table_, bans))
    run_nft(what, command, log_);
}

void nftables_firewall::close_connections(const std::string& /*ip*/) {}

bool nftables_firewall::delete_deny_rule(const std::string& ip) {
  const std::string command = nft_lift_command(table_, ip);
  return !command.empty() && run_nft("lift of " + ip, command, log_);
}

}  // namespace dovrik
