#include "firewall/nft_commands.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "address.hpp"

namespace dovrik {

namespace {

// Well below the kernel's limit of 128 KiB for one argument, which nft run
// through sudo once had; the elements get all but what the three set names
// and braces take.
constexpr std::size_t command_bytes = std::size_t{64} * 1024;
constexpr std::size_t element_bytes = command_bytes - 256;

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

// What a command does with its elements.
enum class set_change { ban, lift, restore };

// "add element S { a timeout 60s, b timeout 60s }; delete element S { a, b }",
// and for a ban once more "; add element S { a timeout 60s, b timeout 60s }";
// for a restore "add element S { a timeout 60s, b timeout 60s }" alone.
// Every element that a command adds carries a timeout, so that none stays
// for good, whatever is deleted after it.
std::string set_command(const std::string& set,
                        const std::vector<std::string>& plain,
                        const std::vector<std::string>& timed,
                        set_change change) {
  std::string add = "add element " + set + " " + element_list(timed);
  if (change == set_change::restore) return add;
  std::string command =
      add + "; delete element " + set + " " + element_list(plain);
  if (change == set_change::ban) command += "; " + add;
  return command;
}

// The commands of change of entries, grouped by set.
std::vector<std::string> set_commands(const std::string& table,
                                      const std::vector<timed_ban>& entries,
                                      set_change change) {
  // How often each element stands in the command, and how often timed.
  const std::size_t plain_times = change == set_change::restore ? 0 : 1;
  const std::size_t timed_times = change == set_change::ban ? 2 : 1;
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
        commands.push_back(set_command(set, plain, timed, change));
        plain.clear();
        timed.clear();
        length = 0;
      };
      for (const timed_ban& entry : entries) {
        nft_target target;
        if (!nft_element(entry.ip, target) || target.ipv6 != ipv6 ||
            target.network != network || !seen.insert(target.element).second)
          continue;
        const int64_t seconds =
            std::clamp<int64_t>(entry.seconds, 1, nft_longest_timeout);
        std::string with_timeout =
            target.element + " timeout " + std::to_string(seconds) + "s";
        const std::size_t added = plain_times * (target.element.size() + 2) +
                                  timed_times * (with_timeout.size() + 2);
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
  return set_commands(table, bans, set_change::ban);
}

std::vector<std::string> nft_restore_commands(
    const std::string& table, const std::vector<timed_ban>& entries) {
  return set_commands(table, entries, set_change::restore);
}

std::vector<std::string> nft_lift_commands(
    const std::string& table, const std::vector<std::string>& targets) {
  std::vector<timed_ban> entries;
  entries.reserve(targets.size());
  for (const std::string& target : targets) entries.push_back({target, 1});
  return set_commands(table, entries, set_change::lift);
}

std::string nft_lift_command(const std::string& table, const std::string& ip) {
  const std::vector<std::string> commands = nft_lift_commands(table, {ip});
  return commands.empty() ? std::string() : commands.front();
}

std::string nft_listing_command(const std::string& table) {
  return "list table inet " + table;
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

}  // namespace dovrik
