#include "nftables.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "address.hpp"
#include "spawn.hpp"

namespace dovrik {

namespace {

// Well below the kernel's limit of 128 KiB for one argument; the elements
// get all but what the three set names and braces take.
constexpr std::size_t command_bytes = std::size_t{64} * 1024;
constexpr std::size_t element_bytes = command_bytes - 256;
// An ss filter of this many addresses takes about as long as one of one.
constexpr std::size_t cut_addresses = 500;

const char* const set4 = "inet gatewarden banned4";
const char* const set6 = "inet gatewarden banned6";

// The set and the spelling in which nft is given ip; false for a text that is
// no address literal.
bool nft_element(const std::string& ip, bool& ipv6, std::string& element) {
  if (!is_ip_literal(ip)) return false;
  const std::string address = firewall_address(ip);
  in6_addr binary{};
  char text[INET6_ADDRSTRLEN];
  ipv6 = inet_pton(AF_INET6, address.c_str(), &binary) == 1;
  if (!ipv6) {
    element = address;
    return true;
  }
  if (inet_ntop(AF_INET6, &binary, text, sizeof text) == nullptr) return false;
  element = text;
  return true;
}

std::string element_list(const std::vector<std::string>& elements,
                         const std::string& suffix) {
  std::string list = "{ ";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) list += ", ";
    list += elements[i] + suffix;
  }
  return list + " }";
}

// "add element S { a, b }; delete element S { a, b }" and, with timeouts,
// "; add element S { a timeout 60s, b timeout 60s }".
std::string set_command(const char* set, const std::vector<std::string>& plain,
                        const std::vector<std::string>& timed) {
  const std::string list = element_list(plain, "");
  std::string command = std::string("add element ") + set + " " + list +
                        "; delete element " + set + " " + list;
  if (!timed.empty())
    command +=
        std::string("; add element ") + set + " " + element_list(timed, "");
  return command;
}

void run_sudo(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"sudo", "-n"});
  run_program(arguments);
}

bool run_nft(const std::string& command) {
  return run_program({"sudo", "-n", "nft", command}) == 0;
}

}  // namespace

const std::string& nft_table_command() {
  static const std::string command =
      "add table inet gatewarden; "
      "add set inet gatewarden banned4 { type ipv4_addr; flags timeout; }; "
      "add set inet gatewarden banned6 { type ipv6_addr; flags timeout; }; "
      "add chain inet gatewarden input { type filter hook input priority "
      "filter - 10; policy accept; }; "
      "flush chain inet gatewarden input; "
      "add rule inet gatewarden input ip saddr @banned4 drop; "
      "add rule inet gatewarden input ip6 saddr @banned6 drop";
  return command;
}

std::vector<std::string> nft_ban_commands(
    const std::vector<timed_ban>& entries) {
  std::vector<std::string> commands;
  for (const bool family_ipv6 : {false, true}) {
    std::vector<std::string> plain;
    std::vector<std::string> timed;
    std::size_t length = 0;
    std::set<std::string> seen;
    const auto flush = [&] {
      if (plain.empty()) return;
      commands.push_back(set_command(family_ipv6 ? set6 : set4, plain, timed));
      plain.clear();
      timed.clear();
      length = 0;
    };
    for (const timed_ban& entry : entries) {
      bool ipv6 = false;
      std::string element;
      if (!nft_element(entry.ip, ipv6, element) || ipv6 != family_ipv6 ||
          !seen.insert(element).second)
        continue;
      const int64_t seconds =
          std::clamp<int64_t>(entry.seconds, 1, nft_longest_timeout);
      std::string with_timeout =
          element + " timeout " + std::to_string(seconds) + "s";
      // Each element stands three times in the command.
      const std::size_t added =
          2 * (element.size() + 2) + with_timeout.size() + 2;
      if (length + added > element_bytes) flush();
      length += added;
      plain.push_back(std::move(element));
      timed.push_back(std::move(with_timeout));
    }
    flush();
  }
  return commands;
}

std::string nft_lift_command(const std::string& ip) {
  bool ipv6 = false;
  std::string element;
  if (!nft_element(ip, ipv6, element)) return {};
  return set_command(ipv6 ? set6 : set4, {element}, {});
}

std::vector<std::string> cut_arguments(const std::vector<std::string>& ips) {
  std::vector<std::string> arguments{"ss", "-t", "-K"};
  for (const std::string& ip : ips) {
    if (!is_ip_literal(ip)) continue;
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

struct nftables_firewall::request {
  timed_ban entry;
  bool ok = false;
  bool done = false;  // guarded by queue_mtx
};

nftables_firewall::nftables_firewall(int64_t ban_seconds)
    : ban_seconds(ban_seconds) {
  if (!run_nft(nft_table_command()))
    throw std::runtime_error(
        "gatewarden: cannot create the nftables table inet gatewarden: "
        "\"sudo -n nft '" +
        nft_table_command() + "'\" failed");
}

rule_insertion nftables_firewall::insert_deny_rule(const std::string& ip) {
  if (!is_ip_literal(ip)) return rule_insertion::failed;
  request mine{timed_ban{ip, ban_seconds}};
  std::unique_lock<std::mutex> lock(queue_mtx);
  queue.push_back(&mine);
  while (!mine.done) {
    if (batch_running) {
      batch_done.wait(lock);
      continue;
    }
    // This caller runs the commands for everybody who queued up meanwhile.
    batch_running = true;
    std::vector<request*> batch;
    batch.swap(queue);
    lock.unlock();
    try {
      run_batch(batch);
    } catch (...) {
      // Exhausted memory: the batch counts as failed, nobody waits forever.
    }
    lock.lock();
    for (request* waiting : batch) waiting->done = true;
    batch_running = false;
    batch_done.notify_all();
  }
  return mine.ok ? rule_insertion::inserted : rule_insertion::failed;
}

void nftables_firewall::run_batch(const std::vector<request*>& batch) {
  std::vector<timed_ban> entries;
  entries.reserve(batch.size());
  for (const request* waiting : batch) entries.push_back(waiting->entry);
  bool ok = true;
  for (const std::string& command : nft_ban_commands(entries))
    ok = run_nft(command) && ok;
  // One transaction per command, but a batch of both families or of more
  // than one command's length is confirmed only as a whole.
  if (!ok) return;
  std::vector<std::string> ips;
  for (request* waiting : batch) {
    waiting->ok = true;
    ips.push_back(waiting->entry.ip);
    if (ips.size() == cut_addresses) {
      run_sudo(cut_arguments(ips));
      ips.clear();
    }
  }
  if (!ips.empty()) run_sudo(cut_arguments(ips));
}

void nftables_firewall::restore(const std::vector<timed_ban>& bans) {
  // One that fails is still listed, and lifted in due time.
  for (const std::string& command : nft_ban_commands(bans)) run_nft(command);
}

void nftables_firewall::close_connections(const std::string& /*ip*/) {}

bool nftables_firewall::delete_deny_rule(const std::string& ip) {
  const std::string command = nft_lift_command(ip);
  return !command.empty() && run_nft(command);
}

}  // namespace dovrik
