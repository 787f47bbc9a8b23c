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
// the table is ever touched.  Every command goes to the firewall helper
// (firewall_helper.hpp), which checks it and runs it in one transaction;
// every element that a command adds carries a timeout.

#ifndef GATEWARDEN_NFTABLES_HPP_
#define GATEWARDEN_NFTABLES_HPP_

#include <cstdint>
#include <string>
#include <vector>

#include "firewall/batch_runner.hpp"
#include "firewall/firewall.hpp"
#include "firewall/firewall_helper.hpp"
#include "firewall/firewall_request.hpp"
#include "firewall/nft_commands.hpp"

namespace dovrik {

// Runs the commands of the nftables firewall through one helper process of
// its own.  Bans that arrive while a request runs queue up, and the next
// request carries all of them; so do the closings of connections, in a
// queue of their own.  Neither copyable nor movable: callers wait on its
// locks.
class nftables_firewall final : public firewall_driver {
 public:
  // Starts the firewall helper and has it make the table
  // (nft_table_command(table)).  Throws std::invalid_argument when
  // is_nft_table_name() refuses table, running nothing, and
  // std::runtime_error, naming the helper, when that fails (sudo refuses
  // the helper, it is missing, nft refuses the table).  Every later request
  // of the firewall that nft answers with "No such file or directory", the
  // table or a set being gone (a flushed ruleset), makes the table again,
  // says so to log, and is tried once more.  What sudo, the helper and nft
  // say on failure is reported to log, which must outlive the firewall.
  // Blocks for the start of sudo and the helper, and nft's transaction.
  explicit nftables_firewall(std::string table,
                             const event_log& log = event_log::standard());

  nftables_firewall(const nftables_firewall&) = delete;
  nftables_firewall& operator=(const nftables_firewall&) = delete;
  nftables_firewall(nftables_firewall&&) = delete;
  nftables_firewall& operator=(nftables_firewall&&) = delete;

  // Puts each ban's ip into its set for the ban's seconds (an element there
  // already gets them anew).  Returns inserted for every ban when nft
  // confirmed the batch's transaction, failed for every one otherwise, and
  // failed, running nothing for it, for a text that is_firewall_target()
  // refuses or that names loopback in another form (is_helper_target()).
  // While a batch runs, the call waits for it, then goes with the next
  // batch: the bans of all callers that came meanwhile in one request, one
  // transaction.  Blocks for at most two batches of requests.
  std::vector<rule_insertion> insert_deny_rules(
      const std::vector<timed_ban>& bans) override;

  // Removes the elements of ips in one transaction.  Returns, for each,
  // whether nft confirmed it, also when the element had timed out already:
  // all alike, but false at once for a text that is_firewall_target()
  // refuses.  Blocks for one request (three when the table was gone).
  std::vector<bool> delete_deny_rules(
      const std::vector<std::string>& ips) override;

  // Closes the open TCP connections of those of ips that the host has any
  // with, in one request to the helper (which runs ss for each 500 of
  // them); the calls that come while one runs go together in the next.
  void close_connections(const std::vector<std::string>& ips) override;

  // Puts bans back into the sets without closing connections, in one
  // transaction for each request line (max_request_bytes, some 600,000
  // IPv6 bans): adds the
  // elements that the sets lack (nft_restore_commands()), and leaves those
  // that they hold.  Blocks for the requests, about 10 s for 1,000,000 bans.
  void restore(const std::vector<timed_ban>& bans) override;

  // Lists the table (nft_listing_command()), reads the listing strictly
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
  // the requests when something is missing.
  std::vector<timed_ban> put_back_missing(
      const std::function<std::vector<timed_ban>()>& listed) override;

 private:
  struct element_request {
    const std::vector<timed_ban>* bans;
    bool ok = false;
  };
  void add_elements(const std::vector<element_request*>& batch);
  void cut(const std::vector<const std::vector<std::string>*>& batch);
  // One request of verb (ban or restore) for bans, run as run_in_table()
  // runs it.
  bool add_bans(const std::string& what, const std::vector<timed_ban>& bans,
                firewall_verb verb = firewall_verb::ban);
  // Has the helper make the table, reporting it as what.
  bool make_table(const std::string& what);
  // Sends request; when nft answers that the table or a set is missing,
  // makes the table again and sends it once more.  Reports to log as what.
  bool run_in_table(const std::string& what, const firewall_request& request);

  const std::string table_;
  const event_log& log_;
  firewall_helper helper_;
  batch_runner<element_request> element_batches;
  batch_runner<const std::vector<std::string>> cut_batches;
};

}  // namespace dovrik

#endif  // GATEWARDEN_NFTABLES_HPP_
