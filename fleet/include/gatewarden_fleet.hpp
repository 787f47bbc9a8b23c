// gatewarden fleet: several hosts of one service count failures and share
// bans through Redis.
//
// Each host keeps its own dovrik::gatewarden and puts a dovrik::fleet on top
// of it.  The fleet counts an address's failures in one record per address
// that all hosts share, so an attacker gets the failure limit once for the
// whole fleet, not once per host.  The failure that brings the shared count
// to the limit bans the address on the host that saw it and announces the
// ban; every other host bans the address in its own firewall as soon as the
// announcement arrives, and a host that starts or reconnects later bans the
// fleet's bans still active.  A host's own white list always wins: a
// white-listed address is neither counted nor banned there, whatever the
// fleet says.
//
// Each host also counts the failures it sees itself, in its manager's own
// record, and bans when that count reaches the manager's limit: whoever
// deletes a shared record (a member with the fleet's credential, an
// eviction, a failover of Redis) never gives an address more failures on a
// host than the host alone would allow.  No host bans the address of its
// Redis server, or a network that holds it, whatever the fleet says: such
// a ban would cut the host off from the fleet.
//
// When Redis cannot be reached, fail() and unfail() go to the local manager
// alone, and a background thread reconnects, catches up with the fleet's
// bans and announces the bans this host made meanwhile.  docs/fleet.md of
// the source tree describes the records in Redis, the Redis user the fleet
// needs and the failure modes.
//
// With repeat offenders banned longer (gatewarden_options::repeat_factor),
// the count of a client's bans is shared as well, so that its n-th ban is
// as long on every host.
//
// The library writes nothing on its own, the password least of all.

#ifndef GATEWARDEN_FLEET_GATEWARDEN_FLEET_HPP_
#define GATEWARDEN_FLEET_GATEWARDEN_FLEET_HPP_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gatewarden.hpp"

namespace dovrik {

class fleet_state;

// One host's membership in a fleet.  Neither copyable nor movable: its
// background thread refers to it.
class GATEWARDEN_EXPORT fleet {
 public:
  // Joins the fleet fleet_name (letters, digits, '.', '_' and '-') on the
  // Redis server at redis_url, "redis://[user:password@]host:port" (host an
  // IPv4 address, a name or an [IPv6] address; '%' followed by two hex digits
  // in user or password stands for that byte).  Take the password from the
  // caller's settings.  A shared failure record lasts fail_minutes from the
  // address's first failure anywhere (a window of 0 minutes lasts a minute,
  // as the local manager keeps such a record until its next sweep); the
  // failure that brings it to fail_limit bans (limits 0, 1 and 2 all ban at
  // the second, as the local manager counts).  This host's own count is
  // warden's, with warden's window and limit.  warden must outlive the
  // fleet; its ban duration is also the length of the bans this host
  // announces, and the longest it takes a ban of the fleet to be.
  //
  // Starts the background thread, which connects, subscribes to the fleet's
  // announcements, reads the fleet's active bans and then bans those that
  // warden does not hold yet, on that thread and up to seven helpers, so
  // that a firewall that batches bans arriving together (nftables) gets
  // them together.  It refuses an announced ban or a ban-set member that
  // would shut out the Redis server (the URL's address, or each address its
  // name resolved to at a connection of the thread's), and says so in the
  // manager's log.
  // Does not wait for Redis: connected() is false until the thread has read
  // the active bans.
  //
  // Throws std::invalid_argument when redis_url or fleet_name is malformed
  // (the message names the part of the URL that is wrong and never holds the
  // password) and std::system_error when the thread cannot be started.
  fleet(gatewarden& warden, const std::string& redis_url,
        const std::string& fleet_name, const uint32_t& fail_minutes,
        const uint32_t& fail_limit);

  // The same, with warden's own failure window and limit, so that the two
  // counts cannot disagree.
  fleet(gatewarden& warden, const std::string& redis_url,
        const std::string& fleet_name);

  // Stops the background thread and waits for it: about 0.1 s, or while
  // it is catching up, up to the time limits of the Redis commands under
  // way (0.2 s each) and the bans it has begun, up to eight at once (with
  // ufw, which runs one command at a time, about 0.3 s each).
  // Bans already made stay with warden.  No other operation may be running
  // or be called once it has begun.
  ~fleet();

  fleet(const fleet&) = delete;
  fleet& operator=(const fleet&) = delete;
  fleet(fleet&&) = delete;
  fleet& operator=(fleet&&) = delete;

  // Reports one failed attempt of ip to the fleet: adds one to its shared
  // record, and when that brings it to the limit, announces the ban to the
  // fleet and bans ip here as gatewarden::ban() does.  Otherwise it counts
  // the failure in warden's own record too, as gatewarden::fail() does,
  // which bans when that record reaches warden's limit, however the shared
  // one has fared; that ban is then announced.  Returns false, counting
  // nothing, when ip is white-listed here or is one that the manager never
  // bans (loopback, the reserved block ::/16), or when a ban of ip (of its
  // network, with a prefix set) would shut out the fleet's Redis server,
  // which the manager's log is told; true otherwise, even when the ban
  // failed.
  //
  // An IPv6 zone index ("fe80::1%eth0") is taken off first: the address is
  // the client, shared under that on every host.  Goes to the local manager
  // alone, as gatewarden::fail(), when ip is not
  // an address literal (such a text never reaches Redis), or when Redis
  // cannot be reached; a ban made so is announced once the fleet is
  // reconnected.
  //
  // Any thread.  Blocks for one round trip to Redis (two commands sent
  // together), at most 0.2 s, plus up to 0.15 s to open a connection when
  // none is idle; once a round trip has failed, no caller tries Redis again
  // until the background thread has reconnected.  When it bans, it blocks
  // for the ban as gatewarden::ban() does and for a second round trip that
  // announces it (before the ban when the shared record reached the limit,
  // after it when this host's own did).
  bool fail(const std::string& ip);

  // Forgets the failures of ip, in warden's own record and in the fleet's
  // shared record; the other hosts' own records stay, each to reach its
  // host's limit or to expire.  Returns whether either record existed.
  // Blocks as fail() does, short of a ban; while disconnected the shared
  // record stays until it expires.
  bool unfail(const std::string& ip);

  // An attempt in flight on this host, its failures counted fleet-wide.
  class attempt;

  // Admits one attempt of ip before its credentials are checked, as
  // gatewarden::admit() does on warden, and against the fleet besides: an
  // attempt admitted here is refused too (banned() false) when ip's shared
  // failure record plus this host's attempts in flight of its client have
  // reached the fleet's limit.  The shared record is read with one GET;
  // while the fleet is disconnected, for a text that is no address literal,
  // and for an address that fail() would not count (white-listed here,
  // never banned, or one whose ban would shut out the Redis server), only
  // warden's admission counts.  Other hosts' attempts in flight are not
  // seen: each host keeps its own.  The attempt must end before the fleet
  // and warden are destroyed.
  //
  // Any thread.  Blocks as gatewarden::admit() does, then for one round
  // trip to Redis (at most 0.2 s, plus up to 0.15 s to open a connection
  // when none is idle) unless warden refused, and briefly on a lock of the
  // fleet's.
  attempt admit(const std::string& ip);

  // Returns whether the fleet is connected to Redis: subscribed to the
  // announcements and has read the fleet's active bans (their firewall
  // commands may still be running), and no command has failed since.  Any
  // thread; does not block.
  bool connected();

  // Returns, in one line, why the fleet last failed to reach or use Redis
  // ("connecting to 192.0.2.5:6379: Connection refused", "authentication
  // refused: WRONGPASS ...", "SUBSCRIBE refused: NOPERM ...", "INCR: no
  // reply within 200 ms"), or an empty text when it never has.  It stays
  // after a reconnection; connected() tells whether it still holds.  Never
  // holds the password.  Any thread; does not block.
  //
  // Each change, to connected or to a new reason, is also handed to the
  // manager's log hook (gatewarden_options::log) when one is set, on the
  // thread that saw it: 'fleet "web": connected to Redis at "192.0.2.5" port
  // 6379', 'fleet "web": not connected to Redis: "authentication refused:
  // WRONGPASS ..."'.  A retry that fails as the last one did is not logged.
  std::string last_error();

  // Returns how many messages and ban records read from Redis were dropped
  // because they were malformed or did not name an address literal.  An
  // announcement of an address white-listed here is ignored, not counted.
  // Any thread; does not block.
  std::uint64_t dropped_messages();

 private:
  std::unique_ptr<fleet_state> state;
};

// One attempt of a client, admitted or refused by fleet::admit(); while
// admitted and without a verdict it holds an attempt in flight on warden
// and one in the fleet's count of this host.  Move-only: the one moved from
// is false, and its verdicts do nothing.  Used by one thread at a time.
class GATEWARDEN_EXPORT fleet::attempt {
 public:
  attempt(attempt&& other) noexcept;
  attempt& operator=(attempt&& other) noexcept;
  // Without a verdict, drops the attempt in flight and counts nothing.
  ~attempt();

  attempt(const attempt&) = delete;
  attempt& operator=(const attempt&) = delete;

  explicit operator bool() const noexcept { return admitted_; }

  // Whether it was refused because its address is banned here.
  bool banned() const noexcept { return banned_; }

  // The verdict that the credentials were wrong: counts the failure as
  // fleet::fail() does (the shared record, warden's own record through its
  // attempt, the ban and its announcement), and returns what fail()
  // returns.  Blocks as fail() does.  False, doing nothing, on a refused or
  // spent attempt.
  bool failed();

  // The verdict that they were right: forgets the failures as
  // fleet::unfail() does, and returns what it returns.  Blocks as unfail()
  // does.  False, doing nothing, on a refused or spent attempt.
  bool succeeded();

 private:
  friend class fleet;
  attempt(gatewarden::attempt local, fleet_state* state, std::string ip,
          std::string shared);
  // Drops this host's place in the fleet's count, if it holds one.
  void end() noexcept;

  std::optional<gatewarden::attempt> local_;  // empty once spent or refused
  fleet_state* state_ = nullptr;
  std::string ip_;      // less its zone
  std::string shared_;  // the client's key in the fleet's count, or empty
  bool admitted_ = false;
  bool banned_ = false;
};

}  // namespace dovrik

#endif  // GATEWARDEN_FLEET_GATEWARDEN_FLEET_HPP_
