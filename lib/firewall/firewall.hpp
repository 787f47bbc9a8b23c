// The firewall commands of the ban manager and the replies that mean success.
//
// Each takes an address literal or a network in CIDR form no shorter than
// min_ipv4_ban_prefix or min_ipv6_ban_prefix (see is_firewall_target()), and
// names it in its one spelling (see firewall_address()): "2001:DB8::1" as
// "2001:db8::1", an IPv4-mapped IPv6 address as the IPv4 address it maps,
// "2001:db8:a::5/64" as "2001:db8:a::/64".
//
// ufw is not safe to run twice at once: it reads its rule files when it
// starts and takes its own lock only later, so of two overlapping commands
// the one that writes last puts back a stale rule list.  Every ufw command
// here therefore waits for a host-wide lock first, an flock() on a lock file
// that all managers of all processes and users share, taken only when it is
// root's with mode 0640 (host_lock.hpp).  The lock is taken by the shell that
// runs the command, on the descriptor that the library opened and checked,
// and held until sudo and ufw have ended, so a manager killed meanwhile does
// not let the next command overlap its last.

#ifndef GATEWARDEN_FIREWALL_HPP_
#define GATEWARDEN_FIREWALL_HPP_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "event_log.hpp"
#include "firewall/firewall_helper.hpp"

namespace dovrik {

// The lock file that every manager on a host shares unless told otherwise.
extern const char* const default_firewall_lock;

// What became of a request for a deny rule.
enum class rule_insertion {
  inserted,  // the firewall confirmed a new rule: the manager's to lift
  existed,   // an equal rule stood already: not the manager's, never lifted
  failed,    // anything else; the firewall may have stored a rule even so
};

// A ban for the firewall: its address or network and the seconds it is to
// stand (for a ban that a restarted manager puts back, the seconds it has
// left).
struct timed_ban {
  std::string ip;
  int64_t seconds;
};

// The firewall as the ban manager sees it: ufw_firewall, or
// nftables_firewall (nftables.hpp).  Every member may be called from any
// thread at once.
class firewall_driver {
 public:
  firewall_driver() = default;
  virtual ~firewall_driver() = default;
  firewall_driver(const firewall_driver&) = delete;
  firewall_driver& operator=(const firewall_driver&) = delete;

  // Puts the bans of the ban file back at a start.  ufw keeps its rules
  // across restarts, so its backend has nothing to do.
  virtual void restore(const std::vector<timed_ban>& bans) {
    static_cast<void>(bans);
  }

  // The sweeper's check that the firewall still holds the bans: looks at
  // the firewall, then calls listed() for the bans that should stand, each
  // with the seconds it has left, and puts back those that the firewall
  // lacks, each for its seconds.  Returns the bans it put back (or tried
  // to).  ufw keeps its rules across reloads and restarts, so its backend
  // checks nothing, calls nothing and returns none.
  virtual std::vector<timed_ban> put_back_missing(
      const std::function<std::vector<timed_ban>()>& listed) {
    static_cast<void>(listed);
    return {};
  }

  // Puts a deny rule for each ban's ip at the top of the rules of its
  // family, each for the ban's seconds where the firewall times rules out
  // (ufw keeps them until they are deleted).  Returns one result for each
  // ban, in their order.  A backend may put a whole batch in one
  // transaction, and then gives every ban of it the batch's result.
  virtual std::vector<rule_insertion> insert_deny_rules(
      const std::vector<timed_ban>& bans) = 0;
  // Deletes the deny rule of each of ips; returns, for each in its order,
  // whether the firewall confirmed it.
  virtual std::vector<bool> delete_deny_rules(
      const std::vector<std::string>& ips) = 0;
  // Closes the host's open TCP connections with each of ips, once their
  // rules are in place: a rule keeps out new connections only.
  virtual void close_connections(const std::vector<std::string>& ips) = 0;
};

// ufw through "sudo -n", each command under the host-wide lock at lock_path,
// reporting to log, which must outlive it.  The closing of connections goes
// to a firewall helper of its own (firewall_helper.hpp), started at the
// first closing.
class ufw_firewall final : public firewall_driver {
 public:
  ufw_firewall(std::string lock_path, const event_log& log);
  ufw_firewall(ufw_firewall&&) = delete;
  ufw_firewall& operator=(ufw_firewall&&) = delete;

  // One command after another, each under the host-wide lock, as
  // prepend_deny_rule(), delete_deny_rule() and close_connections() below.
  std::vector<rule_insertion> insert_deny_rules(
      const std::vector<timed_ban>& bans) override;
  std::vector<bool> delete_deny_rules(
      const std::vector<std::string>& ips) override;
  void close_connections(const std::vector<std::string>& ips) override;

 private:
  const std::string lock_path_;
  const event_log& log_;
  firewall_helper helper_;
};

// The texts of the firewall commands and replies, kept here alone for the
// library, its tests and its benchmarks.  Each address is in its firewall
// spelling (firewall_address()).  The arguments that follow "sudo -n":
// "ufw prepend deny from <address> to any", "ufw delete deny from <address>
// to any"; and those with which the firewall helper runs ss, "ss -t -K dst
// <address>" ("dst [<address>]" for IPv6).
std::string ufw_prepend_arguments(const std::string& address);
std::string ufw_delete_arguments(const std::string& address);
std::string connection_cut_arguments(const std::string& address);
// Whether reply is, as one whole line, one of ufw's replies to a new rule
// ("Rule added", "Rule inserted", each also with " (v6)"), to a rule that
// stood already ("Skipping inserting existing rule", also with " (v6)"), or
// to a deleted one ("Rule deleted", also with " (v6)").
bool is_rule_added_reply(const std::string& reply);
bool is_rule_exists_reply(const std::string& reply);
bool is_rule_deleted_reply(const std::string& reply);

// Runs "sudo -n ufw prepend deny from <ip> to any" under the lock at
// lock_path.  Returns inserted exactly when ufw replied "Rule added",
// "Rule inserted", "Rule added (v6)" or "Rule inserted (v6)", each a whole
// line; existed when it replied "Skipping inserting existing rule" or its
// " (v6)" form; failed otherwise.  Returns failed at once, running nothing,
// when ip is neither an address literal nor such a network; failed when the
// command cannot be started, and without running it when the lock file is
// refused (host_lock.hpp).  What the command wrote on its error stream
// (sudo's refusal), a reply that is no success, a command that could not be
// started and a refused lock file are reported to log (see event_log:
// without a hook, the error stream's text and the refusal go to standard
// error and the runner's message to standard output, as they come).
// Safe on any thread; blocks while another ufw command of the host holds the
// lock, then for the command (about 0.3 s with ufw).
rule_insertion prepend_deny_rule(const std::string& ip,
                                 const std::string& lock_path,
                                 const event_log& log = event_log::standard());

// The same under the default lock; true exactly when the rule was inserted.
bool insert_deny_rule(const std::string& ip);

// Runs "sudo -n ufw delete deny from <ip> to any" under the lock at
// lock_path.  Returns true exactly when ufw replied "Rule deleted" or
// "Rule deleted (v6)", a whole line; otherwise as prepend_deny_rule().
bool delete_deny_rule(const std::string& ip,
                      const std::string& lock_path = default_firewall_lock,
                      const event_log& log = event_log::standard());

// Has a firewall helper of its own, started for this call alone, run "ss -t
// -K dst <ip>" ("dst [<ip>]" for IPv6), which closes the host's open TCP
// connections with ip, or with every address of the network ip: a deny rule
// stops only new ones.  Its reply is not looked at; what the helper, sudo or
// ss said on failure (a refusal by sudo) is reported to log.  Runs nothing
// when ip is neither an address literal nor such a network, nor one that the
// helper takes (is_helper_target()).  Takes no lock: ss changes no rule.
// Safe on any thread; blocks for the start of sudo and the helper and for ss
// (about 20 ms).
void close_connections(const std::string& ip,
                       const event_log& log = event_log::standard());

}  // namespace dovrik

#endif  // GATEWARDEN_FIREWALL_HPP_
