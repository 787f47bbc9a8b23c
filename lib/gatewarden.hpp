// gatewarden: keeps abusive client addresses out of a Linux host.
//
// A server holds one dovrik::gatewarden and reports each failed attempt of a
// client address to it.  When an address reaches the failure limit within
// the failure interval, the manager bans it with a deny rule in the host
// firewall (ufw, run through "sudo -n"), records the ban in a small text
// file so that it survives a restart, and lifts it again once it is older
// than the ban duration.  White-listed addresses are never counted or banned.
//
// Addresses are texts, IPv4 dotted quads or IPv6 literals, compared exactly
// as the caller spells them: "2001:db8::1" and "2001:DB8::1" are two
// different addresses.
//
// Thread safety: every public operation may be called from any number of
// threads at once, until the destructor begins.

#ifndef GATEWARDEN_GATEWARDEN_HPP_
#define GATEWARDEN_GATEWARDEN_HPP_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dovrik {

// One active ban: the address and the time at which the ban was recorded.
struct _ban {
  std::string ip;
  time_t start = 0;
};

// The failure record of one address: the time of its first failure and the
// number of failures counted since.  count 0 stands for "no failures".
struct _fail {
  time_t start = 0;
  uint32_t count = 0;
};

class gatewarden {
 public:
  // Reads the ban file at db_file (the path is used as given; a relative path
  // is taken from the working directory) and starts the background sweeper,
  // which wakes once a minute to lift bans older than ban_minutes and to
  // forget failure records older than fail_minutes.  No firewall command runs
  // here: the rules of the bans listed in the file are taken to be in place.
  //
  // A missing or unreadable ban file gives a manager without bans.  Empty
  // lines and lines without a '-' are skipped.
  //
  // Throws std::invalid_argument or std::out_of_range when a line of the ban
  // file does not continue after its first '-' with a decimal number that
  // fits 64 bits, and std::system_error when the sweeper thread cannot be
  // started.  No manager is made then.
  gatewarden(const uint32_t& ban_minutes, const uint32_t& fail_minutes,
             const uint32_t& fail_limit, const std::string& db_file);

  // Stops the sweeper: blocks for about one second plus one last sweep, which
  // may still lift expired bans and so run firewall commands.  Bans still
  // active keep their firewall rules and stay listed in the ban file.  No
  // other operation may be running or be called once it has begun.
  ~gatewarden();

  gatewarden(const gatewarden&) = delete;
  gatewarden& operator=(const gatewarden&) = delete;
  gatewarden(gatewarden&&) = delete;
  gatewarden& operator=(gatewarden&&) = delete;

  // Bans ip at once, without counting: inserts a deny rule for it at the top
  // of the firewall rules of its address family, records the ban with the
  // current time and rewrites the ban file.
  //
  // Returns true only when the firewall confirmed the rule and the ban file
  // was written.  Returns false without doing anything when ip is
  // white-listed or is not a literal IPv4 or IPv6 address.  When the firewall refuses the rule (an
  // existing rule, no sudo right, no ufw), the ban is still recorded, so the
  // sweeper will try to lift it, but the ban file is not rewritten.  When the
  // ban file cannot be written, the rule stays in place and the previous
  // file stays whole.
  //
  // Blocks for the firewall command (about 0.3 s with ufw) without holding
  // any lock, then for the rewrite of the ban file under the ban list's lock.
  bool ban(const std::string& ip);

  // Adds ip to the white list unless the very same text is on it already.
  // Blocks only on the white list's lock.
  void add_white_list(const std::string& ip);

  // Adds each address of ips in order, as the single form does.
  void add_white_list(const std::vector<std::string>& ips);

  // Returns whether the very same text is on the white list.  Blocks only on
  // the white list's lock; the search is linear in the list's length.
  bool is_in_white_list(const std::string& ip);

  // Reports one failed attempt of ip.  The first failure opens a record; each
  // later one adds to it, and the one that brings the count to the failure
  // limit bans ip as ban() does and drops the record.  So limits 0, 1 and 2
  // all ban at the second failure.  A record's window starts at its first
  // failure and is dropped by the sweeper once older than the failure
  // interval, whatever its count.
  //
  // Returns false, counting nothing, when ip is white-listed; true otherwise,
  // even when the ban it triggered failed.
  //
  // Does no I/O unless it bans.  When it bans, it keeps the failure table's
  // lock for the whole ban, firewall command included (about 0.3 s with
  // ufw), so other fail() and unfail() calls wait that long: a server may
  // want to report failures off its request threads.
  bool fail(const std::string& ip);

  // Forgets the failures of ip.  Returns whether it had a record.  Blocks on
  // the failure table's lock, behind a ban that fail() may be running.
  bool unfail(const std::string& ip);

 private:
  bool unban(std::size_t position);
  static bool ufw_ban(const std::string& ip);
  static bool ufw_unban(const std::string& ip);
  void load_db();
  bool update_db();
  void sweep();

  std::mutex ban_mtx;
  std::mutex fail_mtx;
  std::mutex white_list_mtx;
  const int64_t ban_duration;
  const uint32_t fail_interval;
  const uint32_t fail_limit;
  const std::string db_file;
  std::vector<_ban> banned;
  std::map<std::string, _fail> failed;
  std::vector<std::string> white_list;
  std::future<void> sweeper;
  std::atomic<bool> run{true};
};

}  // namespace dovrik

#endif  // GATEWARDEN_GATEWARDEN_HPP_
