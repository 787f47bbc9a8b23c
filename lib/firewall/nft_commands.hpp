// The texts of nft's language that the nftables firewall runs: the creation
// of a manager's table, the adding and removing of elements of its sets, the
// listing of the table, and the ss filter that closes connections.  Built
// only from a table name that is_nft_table_name() accepts and from targets
// that is_firewall_target() accepts, each in its one spelling, so that no
// text that a caller gives can reach nft as anything but one element.
//
// The table: "inet gatewarden" or the one that gatewarden_options::
// nftables_table names, with a set of banned addresses and one of banned
// networks for each family (banned4, banned6, banned4net, banned6net), whose
// elements time out in the kernel, and a chain that drops every packet from
// them, but those that come in on loopback.

#ifndef GATEWARDEN_NFT_COMMANDS_HPP_
#define GATEWARDEN_NFT_COMMANDS_HPP_

#include <cstdint>
#include <string>
#include <vector>

#include "firewall/firewall.hpp"

namespace dovrik {

// The longest timeout that nft takes for an element, in seconds (a little
// over three years); longer bans get this one.
constexpr int64_t nft_longest_timeout = 99999999;

// Whether name may name a manager's table: "gatewarden", or "gatewarden_"
// and 1 to 16 lower-case letters and digits.  Such a name is one word of
// nft's language that no command can read otherwise.
bool is_nft_table_name(const std::string& name);

// The nft command that creates the table "inet <table>", its sets and its
// chain where they are missing and leaves the sets' elements as they are.
// One transaction: the chain's rules are flushed and put back at once, so a
// second manager of the table that runs it neither doubles them nor opens a
// gap.  table must pass is_nft_table_name(), as must every table below.
std::string nft_table_command(const std::string& table);

// The nft commands that put entries into the sets, one or more per set,
// each at most 64 KiB long.  "add element S { A timeout Ns }; delete element
// S { A }; add element S { A timeout Ns }": within one transaction, the
// first two steps take away an element that is there already, so that it
// gets the timeout given here, not the one it had; the packets of the
// address are dropped throughout.
// Each names its address or network in firewall_address()'s spelling (an
// IPv4-mapped IPv6 address as the IPv4 address it maps); a timeout is at
// least 1 s and at most nft_longest_timeout.  Entries that is_firewall_target()
// refuses are left out; so is a later repeat of one in the same call.
std::vector<std::string> nft_ban_commands(
    const std::string& table, const std::vector<timed_ban>& entries);

// The nft commands of a manager's start, which puts back the bans of its
// file, grouped as nft_ban_commands() groups them: "add element S { A
// timeout Ns }" alone, a third of a ban's work for the kernel.  An element
// that the set holds already stays, and keeps its own timeout on a kernel
// that does not renew it on an add; the two end together, at the end of its
// ban, unless the clock or the ban duration changed between the runs.
// Entries are left out as nft_ban_commands() leaves them out.
std::vector<std::string> nft_restore_commands(
    const std::string& table, const std::vector<timed_ban>& entries);

// The nft commands that remove the elements of targets from their sets, as
// nft_ban_commands() groups them: "add element S { A timeout 1s }; delete
// element S { A }".  Each adds its elements first, in the same transaction,
// so that it succeeds also when an element has timed out already.  Targets
// that is_firewall_target() refuses are left out.
std::vector<std::string> nft_lift_commands(
    const std::string& table, const std::vector<std::string>& targets);

// The nft command of nft_lift_commands() for ip alone, or "" when
// is_firewall_target() refuses ip.
std::string nft_lift_command(const std::string& table, const std::string& ip);

// The command that lists the table "inet <table>": "list table inet <table>".
std::string nft_listing_command(const std::string& table);

// The arguments of ss that close the host's open TCP connections with all of
// ips: "-t -K dst A or dst [B] ...", each address as the firewall names it.
// Empty when is_firewall_target() refuses every one of ips.
std::vector<std::string> cut_arguments(const std::vector<std::string>& ips);

}  // namespace dovrik

#endif  // GATEWARDEN_NFT_COMMANDS_HPP_
