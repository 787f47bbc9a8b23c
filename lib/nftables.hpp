// The nftables firewall: a table of the manager's own, "inet gatewarden" or
// the one that gatewarden_options::nftables_table names, with a set of banned
// addresses and one of banned networks for each family (banned4, banned6,
// banned4net, banned6net), whose elements time out in the kernel, and a chain
// that drops every packet from them, but those that come in on loopback.
// Managers of different tables keep their bans apart: one's lift never takes
// away another's element.
//
// The chain hooks input at priority "filter - 10", ahead of ufw's chains
// (iptables-nft's, at the filter priority), so it drops the packets of open
// connections as well as new ones, and it stands whether ufw is enabled,
// disabled or reloaded.  Its first rule accepts what comes in on "lo", so
// that whatever a set holds, the host's connections with itself go on; the
// accept ends only this chain, ufw's still judge the packet.  Nothing outside
// the table is ever touched.  Every command goes through "sudo -n nft" with
// one argument, in the forms that packaging/sudoers.d/gatewarden allows:
// every element that a command adds carries a timeout.

#ifndef GATEWARDEN_NFTABLES_HPP_
#define GATEWARDEN_NFTABLES_HPP_

#include <cstdint>
#include <string>
#include <vector>

#include "batch_runner.hpp"
#include "firewall.hpp"

namespace dovrik {

// The longest timeout that nft takes for an element, in seconds (a little
// over three years); longer bans get this one.
constexpr int64_t nft_longest_timeout = 99999999;

// Whether name may name a manager's table: "gatewarden", or "gatewarden_"
// and 1 to 16 lower-case letters and digits, as the sudo rule allows.  Such
// a name is one word of nft's language that no command can read otherwise.
bool is_nft_table_name(const std::string& name);

// The nft command that creates the table "inet <table>", its sets and its
// chain where they are missing and leaves the sets' elements as they are.
// One transaction: the chain's rules are flushed and put back at once, so a
// second manager of the table that runs it neither doubles them nor opens a
// gap.  table must pass is_nft_table_name(), as must every table below.
std::string nft_table_command(const std::string& table);

// The nft commands that put entries into the sets, one or more per set,
// each at most 64 KiB long (the kernel takes no argument longer than
// 128 KiB).  "add element S { A timeout Ns }; delete element S { A }; add
// element S { A timeout Ns }": within one transaction, the first two steps
// take away an element that is there already, so that it gets the timeout
// given here, not the one it had; the packets of the address are dropped
// throughout.
// Each names its address or network in firewall_address()'s spelling (an
// IPv4-mapped IPv6 address as the IPv4 address it maps); a timeout is at
// least 1 s and at most nft_longest_timeout.  Entries that is_firewall_target()
// refuses are left out; so is a later repeat of one in the same call.
std::vector<std::string> nft_ban_commands(
    const std::string& table, const std::vector<timed_ban>& entries);

// The arguments of sudo that list the table "inet <table>" as JSON:
// "nft -j list table inet <table>"; it changes nothing.
std::vector<std::string> nft_listing_arguments(const std::string& table);

// The nft command that removes ip's element from its set, or "" when
// is_firewall_target() refuses ip: "add element S { A timeout 1s }; delete
// element S { A }".  It adds the element first, in the same transaction, so
// that it succeeds also when the element has timed out already.
std::string nft_lift_command(const std::string& table, const std::string& ip);

// The nft commands that remove the elements of ips, in the form of
// nft_lift_command() with many elements, each at most 64 KiB long, and for
// each the positions in ips of the elements it removes.  Entries that
// is_firewall_target() refuses are in none; so is a later repeat of one.
struct nft_lift_batch {
  std::string command;
  std::vector<std::size_t> positions;
};
std::vector<nft_lift_batch> nft_lift_commands(
    const std::string& table, const std::vector<std::string>& ips);

// The arguments of ss that close the host's open TCP connections with all of
// ips: "-t -K dst A or dst [B] ...", each address as the firewall names it.
// Empty when is_firewall_target() refuses every one of ips.
std::vector<std::string> cut_arguments(const std::vector<std::string>& ips);

// Runs the commands of the nftables firewall.  Bans that arrive while a
// command runs queue up, and the next command carries all of them; so do the
// closings of connections, in a queue of their own, so that one batch's ss
// runs while the next batch's nft does.  Neither copyable nor movable:
// callers wait on its locks.
class nftables_firewall final : public firewall_driver {
 public:
  // Runs nft_table_command(table).  Throws std::invalid_argument when
  // is_nft_table_name() refuses table, running nothing, and
  // std::runtime_error, naming the command, when the command fails (sudo
  // refuses it, nft is missing or refuses it).  Every later command of the
  // firewall that nft answers with "No such file or directory", the table or
  // a set being gone (a flushed ruleset), runs nft_table_command(table)
  // again, says so to log, and is tried once more.  What sudo and nft write
  // on their error stream, and a command that nft refuses, are reported to
  // log, which must outlive the firewall.
  explicit nftables_firewall(std::string table,
                             const event_log& log = event_log::standard());

  nftables_firewall(const nftables_firewall&) = delete;
  nftables_firewall& operator=(const nftables_firewall&) = delete;
  nftables_firewall(nftables_firewall&&) = delete;
  nftables_firewall& operator=(nftables_firewall&&) = delete;

  // Puts each ban's ip into its set for the ban's seconds (an element there
  // already gets them anew).  Returns inserted for every ban when nft
  // confirmed all the batch's commands, failed for every one otherwise, and
  // failed, running nothing for it, for a text that is_firewall_target()
  // refuses.  While a batch runs, the call waits for it, then goes with the
  // next batch: the bans of all callers that came meanwhile in one command
  // for each set.  Blocks for at most two batches of commands.
  std::vector<rule_insertion> insert_deny_rules(
      const std::vector<timed_ban>& bans) override;

  // Removes each ip's element, in nft_lift_commands(): each command confirms
  // or fails its elements together.  Returns, for each, whether nft
  // confirmed it, also when the element had timed out already; false at once
  // for a text that is_firewall_target() refuses.  Blocks for the commands,
  // one for every 1,500 or so addresses of a set (three when the table was
  // gone).
  std::vector<bool> delete_deny_rules(
      const std::vector<std::string>& ips) override;

  // Closes the open TCP connections of those of ips that the host has any
  // with, in one ss command for each 500 of them; the calls that come while
  // one runs go together in the next.
  void close_connections(const std::vector<std::string>& ips) override;

  // Puts bans back into the sets, in as few commands as their length allows,
  // without closing connections.  Blocks for the commands, about 10 ms for
  // each 2,000 bans.
  void restore(const std::vector<timed_ban>& bans) override;

  // Lists the table (nft_listing_arguments()), reads the listing strictly
  // (parse_nft_listing()), makes the table again when it is gone or lacks
  // a set or a rule of its chain, and then puts back, as restore() does,
  // each ban of listed() whose element the table lacks.  Says to log what
  // it found missing and what it did; a listing that cannot be had or read
  // is reported and checks nothing.  An element that timed out in the
  // kernel is missing only if listed() still gives its ban time left.
  // A listing taken while the kernel grows a large set may skip elements
  // that are there; they are put back too, which only sets their timeouts
  // to the time left.  Blocks for the listing (a few milliseconds; with
  // 100,000 elements 1.8 s of nft's and 0.13 s to read its 6.8 MB), and for
  // the commands when something is missing.
  std::vector<timed_ban> put_back_missing(
      const std::function<std::vector<timed_ban>()>& listed) override;

 private:
  struct element_request {
    const std::vector<timed_ban>* bans;
    bool ok = false;
  };
  void add_elements(const std::vector<element_request*>& batch) const;
  void cut(const std::vector<const std::vector<std::string>*>& batch) const;
  // Runs nft_table_command(), reporting it as what.
  bool make_table(const std::string& what) const;
  // Runs command; when nft answers that the table or a set is missing,
  // makes the table again and runs it once more.  Reports to log as what.
  bool run_in_table(const std::string& what, const std::string& command) const;

  const std::string table_;
  const event_log& log_;
  batch_runner<element_request> element_batches;
  batch_runner<const std::vector<std::string>> cut_batches;
};

}  // namespace dovrik

#endif  // GATEWARDEN_NFTABLES_HPP_
