// gatewarden: keeps abusive client addresses out of a Linux host.
//
// A server holds one dovrik::gatewarden and reports each failed attempt of a
// client address to it with fail().  When an address reaches the failure
// limit within the failure interval, the manager bans it with a deny rule in
// the host firewall (ufw, run through "sudo -n", or with
// gatewarden_options::firewall an element of an nftables set of its own
// that times out in the kernel), records the ban in a small
// text file so that it survives a restart, and a background thread, the
// sweeper, lifts it again once it is older than the ban duration.
// White-listed addresses are never counted or banned.
//
// Addresses are texts, IPv4 dotted quads or IPv6 literals, compared as the
// addresses that inet_pton() reads: "2001:db8::1", "2001:DB8::1" and
// "2001:db8:0::1" are one address, and an IPv4-mapped IPv6 address
// ("::ffff:192.0.2.10", as a server listening on "::" sees an IPv4 client)
// is the IPv4 address it maps.  An IPv6 address with a zone index
// ("fe80::1%eth0", as getnameinfo() writes a client on the same link; the
// zone an interface's name or number) is that address without it, in every
// operation, the ban file and the commands.  The ban file keeps the caller's
// text, less a zone.  A text that is not an address literal is compared byte
// for byte, and is never put on a command line.  With
// gatewarden_options::ipv6_prefix (or ipv4_prefix) set, all the addresses of
// one network count as one client and are banned together.
//
// Some addresses are never counted or banned, so that the host never cuts
// itself off: IPv4 loopback 127.0.0.0/8 ("::ffff:127.0.0.1" included) and
// every address of the reserved IPv6 block ::/16 (::1, ::, the
// IPv4-compatible ::a.b.c.d).
//
// Results: every operation reports success as a boolean and none of them
// throws, except the constructor and exhausted memory (std::bad_alloc).
// With gatewarden_options::log set, everything the library reports goes
// there, one line per event, and nothing to standard output or standard
// error.  Without it, the library writes nothing on its own but one message
// on standard output, when a firewall command cannot be started at all; what
// sudo, ufw and ss print on their error stream reaches the process's
// standard error, as does the line that says why the host-wide lock file is
// refused (see gatewarden_options::firewall_lock).  "When a ban fails" in
// docs/behaviour.md tells what each of these texts means.
//
// Thread safety: ban(), lift(), bans(), fail(), unfail(), admit(),
// wait_for_bans(), add_white_list(), is_in_white_list(), is_banned() and
// stats() may be called from any number of threads at once, until the
// destructor begins, and any number of managers may work in one process or
// in several.  They take at most three internal locks: the ban list's, the
// failure table's (that of the client's stripe, one of 4,096, so that the
// failures of different clients on different threads seldom wait for each
// other) and the white list's, whose readers on different threads do not
// wait for each other.  is_banned() of an address takes no lock: it looks
// again when a ban or a lift changed the bans under it (the few stores of
// one entry).  A ufw command also waits for the
// host-wide firewall lock.  The sweeper takes the first two as well, one at
// a time (the failure table stripe by stripe), once a minute; the banning
// thread the ban list's, for the writes of a batch.
//
// Blocking: a firewall command takes about 0.3 s with ufw (the closing of a
// banned address's connections with ss about 16 ms), as long as sudo, ufw
// and ss need (there is no time limit); ufw's share grows with the number of
// its rules, to over a second with 10,000 active bans.  ufw loses rules when
// two of its commands overlap, so every ufw command of the library first
// waits for a lock that all managers on the host share (see
// gatewarden_options): a burst of bans runs them one after the other, each
// ban waiting for those before it.  With the nftables backend a ban's
// command takes a few milliseconds at any number of bans, and the bans that
// arrive while one runs go together in the next (see firewall_backend).
// Bans are made on the manager's banning thread, in batches: fail() never
// waits for one, ban() waits for its own batch (see ban()).  A lift runs its
// command on the thread of the operation that needs it: lift()'s caller's,
// or the sweeper's.  No lock of the manager is held meanwhile, so other
// addresses' fail() and unfail() go on.
//
// The ban file, the counting rules and the firewall commands are described
// in docs/ of the source tree (/usr/share/doc/gatewarden/docs when packaged).

#ifndef GATEWARDEN_GATEWARDEN_HPP_
#define GATEWARDEN_GATEWARDEN_HPP_

// The version of the library that this header belongs to.  The build refuses
// to configure when it differs from the project's version.
#define GATEWARDEN_VERSION_MAJOR 0
#define GATEWARDEN_VERSION_MINOR 1
#define GATEWARDEN_VERSION_PATCH 0

// Marks the classes that a shared library exports; every other symbol of the
// library is hidden.
#define GATEWARDEN_EXPORT __attribute__((visibility("default")))

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dovrik {

enum class ban_outcome : unsigned char;
enum class lift_outcome : unsigned char;
class ban_queue;
struct ban_history;
struct past_bans;
class control_server;
class event_log;
class file_descriptor;
class firewall_driver;
struct ip_network;
class stop_signal;
struct queued_ban;
class ban_index;
template <typename Entry>
class ban_list;
class striped_shared_mutex;

// One active ban: the address, the time at which the ban was recorded, and
// its length in seconds: ban_minutes × 60, or longer for a repeat offender
// (see gatewarden_options::repeat_factor).  bans() always gives the length;
// -1 stands for "not given", the manager's ban duration, only where a line
// of the ban file that gives none is read.
struct _ban {
  std::string ip;
  time_t start = 0;
  int64_t duration = -1;
};

// The failure record of one address: the time of its first failure and the
// number of failures counted since.  count 0 stands for "no failures".
struct _fail {
  time_t start = 0;
  uint32_t count = 0;
};

// What a manager has done since its construction, as stats() returns it.
struct gatewarden_stats {
  uint64_t failures_counted = 0;  // failures that fail() or failed() counted
  uint64_t attempts_refused = 0;  // attempts that admit() refused
  // Bans whose rule the firewall confirmed (or had already), and bans that
  // failed: the firewall did not confirm them, or the ban file could not
  // record them.  Refused bans (white-listed, never banned, no address) are
  // neither.
  uint64_t bans_made = 0;
  uint64_t bans_failed = 0;
  uint64_t lifts = 0;        // bans taken off the list: expired or lifted
  uint64_t active_bans = 0;  // entries of the ban list now, as bans() has
  // The firewall commands run (sudo ufw, nft, ss; a batch of bans is one),
  // their time in all, and the median, the 99th percentile and the longest
  // of their times.  The two percentiles are the upper bounds of the bins of
  // a small histogram, within a fifth above the true value, never above the
  // longest.
  uint64_t firewall_commands = 0;
  double firewall_seconds_total = 0;
  double firewall_seconds_p50 = 0;
  double firewall_seconds_p99 = 0;
  double firewall_seconds_max = 0;
};

// Who asked for a ban, as gatewarden_options::log records it: the caller,
// or a fleet layer that shares bans between hosts.
enum class ban_cause : unsigned char { api, fleet };

// The firewall that holds the bans.
//  - ufw: a deny rule per ban, put first with "ufw prepend" and shown by
//    "ufw status"; ufw rewrites and reloads its rules for each, so a ban
//    costs about 0.2 s with no rules and over a second with 10,000.
//  - nftables: an element per ban in a set of a table of the manager's own
//    ("inet gatewarden", or gatewarden_options::nftables_table), which the
//    constructor creates where it is missing;
//    a ban costs a few milliseconds whatever the number of bans, bans that
//    arrive together go in one command, and each element carries the ban
//    duration as its timeout, so the kernel lifts it even when no process is
//    left to.  Coexists with an enabled ufw and with other tables.
// docs/firewall.md tells the commands of each and their sudo rules.
enum class firewall_backend { ufw, nftables };

// Settings beyond the four numbers and the path, each with a default that
// keeps the behaviour of the four-argument constructor.  A plain struct, so
// that a caller sets only the fields it needs:
//
//   dovrik::gatewarden_options options;
//   options.firewall = dovrik::firewall_backend::nftables;
//   dovrik::gatewarden warden(60, 10, 3, "bans.db", options);
struct gatewarden_options {
  firewall_backend firewall = firewall_backend::ufw;

  // The lock file of the host-wide lock that every ufw command of the library
  // waits for, so that no two of them overlap: ufw loses rules when two of
  // its commands run at once.  Every manager on a host, in whatever process
  // and of whatever user, must name the same file, as must an operator who
  // runs ufw beside the library (docs/firewall.md tells how).
  //
  // Whoever can open the file can hold the lock, and so hold back every ban
  // and lift of the host, so the file must be root's, mode 0640, group
  // gatewarden: the Debian package makes it so at every boot (its tmpfiles.d
  // entry) and when it is installed.  Before each ufw command the library
  // opens it read-only, without following a symbolic link, and checks what
  // it opened: a regular file owned by root, mode 0640 exactly.  A manager
  // running as root makes a missing file so (group gatewarden, or root's
  // where the host has no such group); any other refuses it.  A refused file
  // runs no command: the ban or lift fails, and one line names the file and
  // why ("has mode 0644, not 0640"), through log or on standard error.
  std::string firewall_lock = "/run/lock/gatewarden.lock";

  // The name of the nftables table that holds this manager's bans, "inet
  // <nftables_table>": "gatewarden", or "gatewarden_" and 1 to 16 lower-case
  // letters and digits ("gatewarden_web"), the names that the shipped sudo
  // rule allows; with firewall_backend::nftables the constructor refuses any
  // other.  Managers on one host that ban independently, each with its own
  // ban duration, need a table each: managers of one table share its sets,
  // so where both ban an address there is one element, with the timeout of
  // the later ban, and the first lift of either takes it away, while the
  // other manager still lists its ban (docs/firewall.md).  Unused with ufw.
  std::string nftables_table = "gatewarden";

  // Where the library's reports go.  When set, each event is handed to it as
  // one line without a line feed, of key=value fields, "event=" first, whose
  // values are quoted where they hold a space, a quote or a byte outside
  // printable ASCII (so that a line can neither break nor forge another),
  // and the library writes nothing on standard output or standard error, not
  // even what sudo, ufw and ss print.  docs/log.md tells every kind and key:
  // every ban with its duration and cause (failures, the API, the control
  // socket with its peer's user id, a fleet) and result; every lift (at
  // expiry, through the API or the control socket) and its result; every
  // refused ban (white-listed, not an address, never banned, a network that
  // holds a white-listed address); and, in a message= sentence as before, a
  // ban or a lift that the firewall refused or that failed (naming the
  // address, the command, its reply and what it wrote on its error stream),
  // a command that could not be started, connections of a banned address
  // that could not be closed, a failed rewrite of the ban file (naming its
  // path and the system's error), an nftables table made again and the bans
  // put back into it (how many, of how many, the first ten named).  When
  // empty, the texts of the header's first paragraph go where they always
  // went.
  //
  // Called on the thread that has the event (a caller of ban() or fail(),
  // the sweeper, the control socket's), possibly on several at once, and
  // for a failed rewrite with the ban list's lock held: it must not call
  // the manager.  What it throws is ignored.
  std::function<void(const std::string&)> log;

  // The path of a control socket for operators (see gatewarden-ctl), or
  // empty for none, the default.  The manager makes it at construction,
  // readable and writable by the owner alone, and serves it on a thread of
  // its own: a list of the active bans, the lift of an address's bans
  // (lift()), a ban (ban()).  Only root and the process's own user may use
  // it; other peers are refused by their credentials before a byte of
  // theirs is read.  The thread serves up to 32 clients at once, so that a
  // client slow to send its request or to read its reply holds up no other:
  // a request must arrive within 2 seconds of the connection and a reply be
  // taken within 10, or the client is dropped.  The requests themselves
  // run one after another on that thread, as the operations they call: a
  // ban or a lift waits there for its firewall command (about 0.3 s with
  // ufw, behind the host's other ufw commands), and the other clients wait
  // meanwhile.  A socket left at the path by a dead process is replaced;
  // any other file there makes the constructor throw.  The destructor
  // removes it.
  std::string control_socket;

  // What a program built on the manager (gatewardend) tells of itself on
  // the control socket: when set, "status" is answered with "ok" and the
  // lines that it returns, each ended by a line feed ("gatewarden-ctl
  // status" shows them); when empty, with an error line.  Called on the
  // control socket's thread; it must not call the manager, must not block
  // for long (the socket's other clients wait), and what it throws answers
  // the request with an error line.
  std::function<std::string()> status;

  // The addresses of one IPv4 network of this many bits, or of one IPv6
  // network of ipv6_prefix bits, count as one client: their failures add up
  // under one record, and the ban that they reach is a ban of the network
  // ("ufw prepend deny from 2001:db8:a::/64 to any"), which the ban file
  // records as the network and is_banned() finds for every address in it.
  // Where the network holds a white-listed address, the ban is of the single
  // address instead; an IPv4 entry counts in the IPv6 forms its packets may
  // take, mapped (::ffff:0:0/96) and through NAT64 (64:ff9b::/96).  An
  // address of 64:ff9b::/96 is an IPv4 client seen through a NAT64 gateway:
  // its network is of 96 + ipv4_prefix bits ("64:ff9b::c000:200/120" for
  // 64:ff9b::c000:201 with ipv4_prefix 24), named as IPv6, as its packets
  // come.  A link-local address (fe80::/10) is never widened: its /64 would
  // be every neighbour on every link, routers included.  The defaults, the
  // full lengths, count and ban each address alone.  Every hosting customer
  // gets an IPv6 /64, so an attacker can step through its addresses: 64 shuts
  // that out.  The constructor refuses prefixes shorter than 16 (IPv4) or 32
  // (IPv6), or longer than the addresses.
  uint32_t ipv4_prefix = 32;
  uint32_t ipv6_prefix = 128;

  // Longer bans for repeat offenders.  With repeat_factor above 1, a client
  // (an address, or its network with a prefix set) banned again within
  // repeat_memory_days of the end of its last ban gets ban_minutes ×
  // repeat_factor^(n-1) for its n-th ban in a row, rounded to the second,
  // at most repeat_max_minutes (but never less than ban_minutes); a client
  // that stays away for the memory starts again at ban_minutes.  Every ban
  // counts, made by fail(), ban() or the control socket.  Each ban keeps
  // its own length: the sweeper lifts it then, the nftables element times
  // out then, bans() and gatewarden-ctl list show it, and the ban file
  // records it.  The past bans are kept in a file beside the ban file,
  // "<db_file>.history" (docs/ban-file.md), so that a restart or a crash
  // forgets no offender; entries whose memory has run out are dropped.  The
  // constructor throws std::invalid_argument for a factor below 1, above
  // 1000, or not a number, and std::system_error, naming its path, when
  // the history file exists but cannot be read, or could never be written
  // (as for the ban file).  A ban appends a line to the history file too,
  // and syncs it to disk without a lock.
  //
  // With the fleet, the count is shared: see gatewarden_fleet.hpp.
  double repeat_factor = 1;
  uint32_t repeat_max_minutes = 7 * 24 * 60;
  uint32_t repeat_memory_days = 7;
};

// The ban manager.  Neither copyable nor movable: its sweeper and banning
// threads refer to it by its address.
class GATEWARDEN_EXPORT gatewarden {
 public:
  // Reads the ban file at db_file and starts the sweeper, which wakes about
  // once a minute to lift the bans older than ban_minutes and to forget the
  // failure records older than fail_minutes.  The minute between sweeps is
  // measured on the monotonic clock, so a step of the system clock neither
  // holds off nor hurries the sweeps; ages are taken on the system clock, as
  // the ban file records starts.  An address is banned when its
  // failures reach fail_limit (see fail()).  The path is used as given: a
  // relative one is taken from the working directory at each use.
  //
  // No firewall command runs here: the rules of the bans listed in the file
  // are taken to be in place still, and to be this library's, which lifts
  // them (a ban is listed from before its command runs, so a process killed
  // meanwhile leaves no rule that the file does not name).  Expired ones are
  // lifted at the first sweep, about a minute after construction.
  //
  // A missing ban file gives a manager without bans, silently.  Empty lines
  // are skipped.  Only what a ban could have made is taken: a line whose
  // address is no address literal, nor a network of 16 (IPv4) or 32 (IPv6)
  // bits or more, or is one that is never banned, and a line without a '-',
  // is skipped, and reported to
  // gatewarden_options::log with its number.  A start later than now is taken
  // as now, and reported.  Throws std::invalid_argument or std::out_of_range
  // when a line does not go on after its first '-' with a decimal number that
  // fits 64 bits (but for a last line without a line feed and without a number,
  // what a failed append leaves, which is skipped and reported); what() names
  // the file, the line's number and the line, escaped and cut to 80 bytes;
  // std::system_error, its text naming the path, when a file exists at
  // db_file but cannot be opened or read (no right to read it, a directory,
  // an I/O error), so that its bans are never replaced by a rewrite that did
  // not know them; and
  // std::system_error when the sweeper thread cannot be started.  Before it
  // reads the file, it throws std::system_error, its text naming the path,
  // when the ban file could never be written (see the options' constructor
  // below), so that no ban is ever made that no file records.  No manager is
  // made then.
  //
  // It also removes the temporaries beside the file that no live writer
  // holds (left by a process killed within a rewrite), whatever process id
  // their names carry.  Blocks while it reads the file, a short line per ban.
  gatewarden(const uint32_t& ban_minutes, const uint32_t& fail_minutes,
             const uint32_t& fail_limit, const std::string& db_file);

  // The same, with the settings of options.  Throws std::invalid_argument,
  // before it reads the ban file, when a prefix of options is out of range,
  // or with firewall_backend::nftables when nftables_table is not a name of
  // the form above.  With firewall_backend::nftables it first creates its
  // table, sets and chain where they are missing ("sudo -n nft ..."; an
  // existing table keeps its elements), and after reading the ban file puts
  // each ban listed there that has time left back into its set with that time,
  // in a few commands.  Throws std::runtime_error when nft does not confirm the
  // table (sudo refuses, nft is missing).  A ban that cannot be put back is
  // still listed and lifted in due time.  Later, a command that nft answers
  // with "No such file or directory" (the table or a set gone: a flushed
  // ruleset, as each start and reload of nftables.service makes) runs the
  // table's command again and is tried once more; and each sweep but the
  // destructor's last lists the table ("sudo -n nft -j list table inet
  // gatewarden", or the table of nftables_table), makes it again when it is
  // gone or lacks a set or a rule of its chain, and puts back every ban of the
  // list that it lacks with the time the ban has left.  Each of these is
  // reported to the log.
  //
  // Refuses, with std::system_error naming the path and before any command
  // runs, a ban file that no rewrite could write: an empty path, a missing
  // directory, neither the directory nor the file writable by the process
  // (no right, a read-only mount).  An existing, readable and writable file
  // is used as always.  With a control socket, throws std::system_error
  // naming its path when it cannot be made (another file is in the way,
  // another server listens there, the path is too long for a socket).
  gatewarden(const uint32_t& ban_minutes, const uint32_t& fail_minutes,
             const uint32_t& fail_limit, const std::string& db_file,
             const gatewarden_options& options);

  // First makes the bans still queued (see fail()), waiting for the batch
  // under way and one more, so that every ban that is_banned() reported is
  // listed and in the firewall; then stops the banning thread.  Then stops
  // the sweeper and waits for it: it wakes at once for one last sweep,
  // which may still lift expired bans, each a firewall command; with none
  // due, destruction takes well under 0.1 s.  Bans
  // still active keep their firewall rules and stay listed in the ban file,
  // for the next manager to lift.  No other operation may be running or be
  // called once it has begun.
  ~gatewarden();

  gatewarden(const gatewarden&) = delete;
  gatewarden& operator=(const gatewarden&) = delete;
  gatewarden(gatewarden&&) = delete;
  gatewarden& operator=(gatewarden&&) = delete;

  // Bans ip at once, without counting: records the ban with the current time
  // in the ban list and the ban file (its line appended and synced to disk,
  // or the file rewritten), puts a deny rule for it at the top of the
  // firewall rules of its address family, closes the host's open TCP
  // connections with it once the firewall has confirmed the rule (the rule
  // alone stops only new ones), and settles the ban.  Recorded before the
  // command runs, the ban is known to the next manager even when the process
  // dies while the firewall works; a ban that the file cannot record runs no
  // command at all, so that no rule is ever made that the file does not list.
  // With a prefix of gatewarden_options shorter than the address, all this is
  // done for ip's network instead, unless the network holds a white-listed
  // address.
  //
  // The firewall commands name ip in one spelling whatever the caller's
  // (inet_ntop()'s, "2001:db8::1" for "2001:DB8::1"), an IPv4-mapped IPv6
  // address ("::ffff:192.0.2.10") as the IPv4 address it maps, whose packets
  // the rule must meet; the ban list and the ban file keep ip as given, or
  // the network in that spelling ("2001:db8:a::/64").
  //
  // Returns true only when the firewall confirmed the rule and the ban file
  // lists the ban.  Returns false without doing anything when ip is
  // white-listed (in any spelling, or inside a white-listed network) or is
  // not an IPv4 or IPv6 address literal; false, reporting to the log hook
  // why ("ban of ::1 refused: ::1 is a loopback address, which is never
  // banned"), when it is never banned (see the top of this file).  Returns
  // false, having run no command, when the ban file could not record the ban
  // (a full disk, an I/O error, no right to write: the append, its sync to
  // disk, or the rewrite failed): the ban is dropped from the list again
  // (is_banned() turns false unless another ban covers ip), the old file
  // stays whole, and the log names the path and the system's error.
  // Otherwise the ban is recorded whatever happens, and the sweeper drops it
  // in due time; false then means one of:
  //  - an equal rule stood already ("Skipping inserting existing rule": an
  //    operator's own, or an earlier ban's): the rule is not this ban's, so
  //    the ban leaves the ban file again and its expiry runs no command;
  //  - the firewall did not confirm the rule otherwise (sudo does not allow
  //    the command, ufw is missing or not enabled, the host-wide lock file
  //    is refused: no command ran): the ban stays listed and its expiry runs
  //    the delete command, since ufw may have stored the rule all the same.
  // A signal that the host handles while the command runs (even with a
  // handler installed without SA_RESTART) does not cut the reply short.
  // The closing of connections ("sudo -n ss -t -K dst ..."), which needs a
  // sudo rule of its own, does not change the result: when it is refused
  // or fails, open connections go on until they end, new ones are refused.
  // Banning an address twice runs the commands twice and records two bans;
  // ufw refuses the second rule, so the first ban's expiry lifts the rule.
  //
  // Any thread.  The ban is recorded (is_banned() turns true) on the
  // caller's thread, under the ban list's lock, and then made by the
  // manager's banning thread, with every ban that was queued meanwhile (by
  // fail() or ban()) in one batch; the call returns when its batch is done:
  // after the batch under way, if any, and its own.  A batch takes the turns
  // of its addresses (it waits for a lift of one of them that runs), then
  // appends the lines of all its bans to the ban file in one write under the
  // ban list's lock and syncs them once, without the lock; or, where the
  // file is not known to list exactly the ban list (the first ban after a
  // start whose reading skipped or changed a line, after a failed write,
  // after a lift that the firewall refused), rewrites it (written and synced
  // to disk a piece at a time, without the ban list's lock but for a few
  // milliseconds at a time, and renamed; its time grows with the number of
  // active bans), behind a rewrite already under way.  A rewrite by the
  // sweeper does not hold up an append.  Then it runs the firewall's
  // commands for all of them without holding a lock of the manager: one
  // nftables transaction and one ss for the whole batch; with ufw, one
  // command after another, each behind every ufw command that other threads
  // and processes started before (about 0.3 s each), then ss for each; then,
  // for rules that stood already, one more rewrite.
  bool ban(const std::string& ip);

  // ban(ip), recorded in the log as asked for by cause.
  bool ban(const std::string& ip, ban_cause cause);

  // Adds ip to the white list unless the same address or network is on it
  // already (in any spelling).  ip is an address literal, or a network in
  // CIDR form ("10.0.0.0/8", "2001:db8:c::/64"; bits past the prefix are
  // ignored) whose every address is white-listed; any other text is listed
  // as a text and matches only itself.  From then on ip is neither counted
  // nor banned; a ban or a failure record that ip has already is not
  // touched.
  //
  // Any thread.  Blocks only on the white list's lock, for a search of the
  // list.
  void add_white_list(const std::string& ip);

  // Adds each address of ips in order, as the single form does, taking the
  // lock once for each.
  void add_white_list(const std::vector<std::string>& ips);

  // The same for a braced list, add_white_list({"127.0.0.1", "::1"}), which
  // the two forms above would both take.  An empty list adds nothing.
  void add_white_list(std::initializer_list<std::string> ips);

  // Takes the entry for ip (the same address or network, in any spelling,
  // or the same text) off the white list.  Returns whether there was one.
  // An address inside a white-listed network stays white-listed: only the
  // network's own entry takes the network off.  Failure records and bans
  // are not touched.
  //
  // Any thread.  Blocks only on the white list's lock, for a search of the
  // list.
  bool remove_white_list(const std::string& ip);

  // Returns whether ip is white-listed: an address, in any spelling, that is
  // on the list or inside a network on the list; a network that lies
  // wholly inside one on the list; or a text that is not an address and is
  // on the list as it stands.
  //
  // Any thread.  Blocks only on the white list's lock, for one hash look-up
  // and one more for each distinct prefix length among the listed networks
  // (a text that is no address: a search of the list).
  bool is_in_white_list(const std::string& ip);

  // Reports one failed attempt of ip.  The first failure opens a record; each
  // later one adds to it, and the one that brings the count to fail_limit
  // drops the record and bans ip as ban() does.  All the spellings of one
  // address share one record, and so do all the addresses of one network
  // when gatewarden_options sets a prefix: the ban is then of the network.
  // While ip has a ban (of its own or of its network) whose
  // command has not answered yet, or whose rule the firewall confirmed (or
  // that the ban file listed at the start), a failure counts nothing and
  // runs no command: the rule keeps ip out already; so too from the failure
  // that reaches the limit until its ban has returned.  Once that ban is
  // lifted, and after a ban that failed (the firewall did not confirm it, or
  // the ban file could not record it, and then no command ran), ip is
  // counted afresh.  So a limit n of
  // 2 or more bans at the n-th failure, and limits 0, 1 and 2 all ban at the
  // second. A record's window starts at its first failure and is not moved by
  // later ones: the sweeper drops the record once it is fail_minutes old,
  // whatever its count, so ip is banned only if it reaches the limit before
  // that.
  //
  // Returns false, counting nothing, when ip is white-listed or is never
  // banned (a loopback address or one of ::/16, see the top of this file);
  // true otherwise, even when the ban it triggered failed (the record is
  // dropped all the same).
  //
  // The ban that the limit starts is recorded before fail() returns, so
  // is_banned() is true at once and later failures count nothing, and is
  // made by the manager's banning thread, in a batch with the other bans
  // queued meanwhile (see ban()); fail() does not wait for it, and does not
  // hear how it ended (the log does).  Until its batch has written it to the
  // ban file, such a ban is held only in memory: a process killed then
  // loses it, as it loses the failure counts, and no rule of it is in the
  // firewall, as the file is written before the command runs.  The next
  // manager counts the client afresh.  wait_for_bans() waits for the bans
  // queued so far.
  //
  // Any thread.  Blocks on the lock of ip's stripe of the failure table,
  // which the sweeper holds for its pass over that stripe's records, then
  // briefly on the white list's lock; while any ban is listed, looks as
  // is_banned() does.  Does no I/O and never waits for the firewall or the
  // disk.  When it bans, it releases the failure table first and then
  // takes the ban list's lock to record the ban.
  bool fail(const std::string& ip);

  // Returns once every ban that fail() or ban() queued before the call has
  // been made (or has failed): written to the ban file, its firewall
  // commands answered, settled.  For a server that is about to end and
  // wants its last bans in force, and for tests.  Any thread; blocks for at
  // most two batches (see ban()).
  void wait_for_bans();

  // Forgets the failures of ip, after a successful login say: with a prefix
  // set, those of its whole network.  Returns whether there was a record.
  //
  // Any thread.  Blocks on the lock of ip's stripe of the failure table,
  // behind the sweeper's pass over that stripe; never behind a ban.
  bool unfail(const std::string& ip);

  // An attempt in flight: see attempt below.
  class attempt;

  // Admits one attempt of ip, to be taken before a server checks the
  // client's credentials, so that the checks that run at once can never
  // take a client past the limit: the failures of a client plus its
  // attempts in flight stay below max(fail_limit, 2), the failures at which
  // fail() bans (see above).  Returns an attempt that is false when ip is
  // banned (is_banned(), the banned() of the attempt true), or when ip's
  // client (client_key(), the key of its failure record) has failures and
  // attempts in flight that reach that number, or while a failure of the
  // client's is being turned into a ban (banned() false: the server can
  // answer "try again later").  Otherwise the attempt is true and holds one
  // attempt in flight for the client until its verdict, failed() or
  // succeeded(), or its destruction without one.  A white-listed address
  // (unless it is banned) and one that is never banned are admitted
  // always, and nothing is counted for them.  A refusal of a banned address
  // costs what is_banned() costs and allocates nothing.
  //
  // Any thread.  Blocks as is_banned() does, then, unless ip is banned or
  // never banned, on the lock of ip's stripe of the failure table (behind
  // the sweeper's pass over that stripe), briefly on the white list's lock
  // and, while any ban is listed, looks once more as is_banned() does, so
  // that an attempt that comes while a ban of its client is being recorded
  // is refused as banned; never behind a ban.  The attempt
  // must end (by its verdict or its destruction) before the destructor of
  // this manager begins.
  attempt admit(const std::string& ip);

  // Returns whether the ban list holds an entry for ip, in any spelling, or
  // for a network that ip lies in: a ban read from the ban file or recorded
  // since (from before its command runs, and also one whose rule the
  // firewall refused) that the sweeper has not lifted yet.  A text that is
  // not an address matches only an entry of that very text.  An address
  // banned twice stays banned until both of its bans are lifted.  A server
  // that sees its clients through a proxy, where no firewall rule can stand
  // between them, can refuse banned clients itself with it.
  //
  // Any thread, as often as every request.  A hash look-up for the address
  // and one for each prefix length of the banned networks (none without
  // them), whatever the number of bans (neither while no ban is listed).
  // For an address it takes no lock and writes no shared memory: it looks
  // again at once when a ban or a lift changed the bans meanwhile, which
  // takes a few stores of one entry, and yields its core only after a
  // thousand looks, as for a writer held up inside its change; it never
  // waits for a firewall command, a rewrite of the ban file or the failure
  // table.  A text that is no address is
  // looked up under a reader's lock, which a ban or a lift of such a text holds
  // exclusively while it adds or removes its entry.
  bool is_banned(const std::string& ip);

  // Returns a copy of the active bans, each address with the time its ban
  // was recorded and its length, in the order they were recorded: what
  // is_banned() answers from.  Any thread.  Blocks on the ban list's lock,
  // behind a rewrite of the ban file; the copy takes time in the number of
  // bans.
  std::vector<_ban> bans();

  // Lifts every active ban of ip now: deletes its firewall rule, drops its
  // entries from the ban list and appends to the ban file a line that lifts
  // them (the file is rewritten instead when it is not known to list
  // exactly the ban list, when the append fails, and, to an empty file,
  // when no ban is left).  An address that
  // has no ban of its own but lies in a banned network (a ban made with a
  // prefix of gatewarden_options: "2001:db8:a::10" in "2001:db8:a::/64")
  // has that network's bans lifted, the longest such network's when there
  // are several, which the log reports; the network's other addresses are
  // let in with it.  is_banned(ip) then turns false, unless another ban
  // still covers ip.  Returns true when that was all done; false with
  // nothing changed when neither ip nor a network that holds it has an
  // active ban, or the firewall did not confirm the delete (the ban stays
  // listed, for a later lift or the sweeper); false with the ban lifted when
  // the ban file could not be written (the next manager then finds it
  // listed and tries the delete again).
  //
  // Any thread.  A ban(), a lift() and the sweeper's lift of one address
  // never interleave: each waits for the one before.  Finds the bans of ip
  // by its key, whatever the number of bans.  Blocks for the firewall
  // command (about 0.3 s with ufw) without holding a lock, then for the
  // append of one line under the ban list's lock and its sync to disk
  // without it (or for a rewrite, as ban() does).
  bool lift(const std::string& ip);

  // Returns the text that stands for ip's client, under which its failures
  // are counted: one text for all the spellings of an address
  // ("2001:db8::1" for "2001:DB8:0::1", "192.0.2.10" for
  // "::ffff:192.0.2.10", "fe80::1" for "fe80::1%eth0"), the network with a
  // prefix of gatewarden_options set ("2001:db8:a::/64"), and ip unchanged
  // when it is not an address literal.  A layer that shares counts between
  // hosts keys them by it.
  //
  // Any thread; does not block.
  std::string client_key(const std::string& ip) const;

  // Returns the ban duration given to the constructor, in minutes.  Any
  // thread; does not block.
  uint32_t ban_minutes() const {
    return static_cast<uint32_t>(ban_duration / 60);
  }

  // Return the failure window, in minutes, and the failure limit given to
  // the constructor.  Any thread; do not block.
  uint32_t fail_minutes() const { return fail_interval / 60; }
  uint32_t failure_limit() const { return fail_limit; }

  // Returns the counts of what the manager has done since its construction
  // (see gatewarden_stats).  Any thread.  Blocks briefly on the ban list's
  // lock, for the number of active bans.
  gatewarden_stats stats();

  // The bans in a row that ip's client has had within the memory of
  // gatewarden_options::repeat_memory_days, the last included: its next ban
  // is the count + 1-th.  0 for a client without any, and always with
  // repeat_factor 1.  A layer that shares bans between hosts (the fleet)
  // shares it.  Any thread; blocks on the white list's lock, then on the ban
  // list's.
  uint32_t repeat_count(const std::string& ip);

  // Counts ip's client as banned count times in a row, the last ending now
  // (or when its ban here ends, if later), unless it has as many already:
  // its next ban here is then at least the count + 1-th.  For a layer that
  // shares bans between hosts, whose other hosts made them.  Recorded in the
  // history file as a ban here is.  Does nothing with repeat_factor 1 or a
  // count of 0.  Any thread; blocks as repeat_count() does, then for the
  // history file's append and its sync to disk.
  void remember_bans(const std::string& ip, uint32_t count);

  // The length in seconds of a client's count-th ban in a row: ban_minutes
  // × 60 for the first (and for every one with repeat_factor 1), at most
  // the cap of gatewarden_options::repeat_max_minutes.  Any thread; does not
  // block.
  int64_t ban_seconds(uint32_t count) const { return repeat_duration(count); }

  // The memory of repeat offenders in days; 0 with repeat_factor 1.  Any
  // thread; does not block.
  uint32_t repeat_memory_days() const {
    return repeat_factor > 1 ? static_cast<uint32_t>(repeat_memory / 86400) : 0;
  }

  // Hands line, an event of a layer built on this manager (the fleet's
  // connection to Redis, say), to gatewarden_options::log when it is set;
  // shows nothing otherwise.  line must be one line, with outside texts
  // quoted.  Any thread; blocks for the hook.
  void log_event(const std::string& line) const;

 private:
  // Where the rule of a ban stands.
  enum class rule_state {
    queued,       // recorded, waiting for its batch: neither in the ban file
                  // nor in the firewall yet
    pending,      // in the ban file; the firewall command has not answered
    ours,         // the firewall confirmed the manager's rule, or the ban
                  // file listed it
    unconfirmed,  // the firewall did not confirm, but may have stored a rule
    not_ours,     // an equal rule stood already: it is not lifted
  };
  struct ban_entry {
    _ban ban;
    uint64_t id = 0;  // tells the entry apart while its command runs unlocked
    rule_state rule = rule_state::ours;
  };
  // The ids of the entries of banned of a text that is no address, and how
  // many of them are in force (in_force()): while any is, fail() of the
  // text counts nothing.
  struct ban_count {
    std::vector<uint64_t> ids;
    std::size_t in_force = 0;
  };
  // An address or a network as a key of the tables below: its family and
  // prefix length in code (IPv4 0 to 32, IPv6 33 to 161) and the bytes of
  // the address, those past the prefix cleared, in two words (the first
  // byte the most significant).  Compared and hashed as three integers,
  // which costs a fraction of a text's look-up.
  struct table_key {
    uint64_t high = 0;
    uint64_t low = 0;
    unsigned char code = 0;
  };
  struct table_key_less {
    bool operator()(const table_key& left,
                    const table_key& right) const noexcept;
  };
  struct table_key_equal {
    bool operator()(const table_key& left,
                    const table_key& right) const noexcept;
  };
  struct table_key_hash {
    std::size_t operator()(const table_key& key) const noexcept;
  };
  // The key of network, and the network of a key.
  static table_key key_of(const ip_network& network);
  static ip_network network_of(const table_key& key);

  // Holds the turn of one address for its scope: a ban and the lifts of
  // one address run one after another, firewall commands and list changes
  // included.
  class address_turn;
  class address_turns;

  // Who asked for a ban or a lift, for the log: cause "failures", "api",
  // "control" (with the peer's user id, uid), "fleet" or "expiry".
  struct origin {
    const char* cause;
    long long uid = -1;     // the control socket's peer, or -1
    uint32_t failures = 0;  // the failures that reached the limit, or 0
  };
  // ban() and lift() telling what they did, for the control socket's
  // replies, and recording it in the log; target gets the address or
  // network banned or lifted.
  ban_outcome ban_address(const std::string& ip, std::string& target,
                          const origin& by);
  // Whether a ban in state rule keeps its address out, or is about to.
  static bool in_force(rule_state rule) {
    return rule == rule_state::queued || rule == rule_state::pending ||
           rule == rule_state::ours;
  }
  // Records a ban of ip as queued and fills ban for the banning thread;
  // returns banned then, else why not (nothing recorded, the refusal
  // logged).  target gets the address or network to ban.
  ban_outcome record_queued(const std::string& ip, std::string& target,
                            const origin& by, queued_ban& ban);
  // The banning thread's work, in its steps: takes the turns of the batch's
  // addresses; writes the bans still listed (live gets them) to the ban file
  // and syncs it, returning whether that was done; runs their firewall
  // commands and settles them, setting each outcome; counts and logs each.
  void run_ban_batch(std::vector<queued_ban>& batch);
  bool write_batch(std::vector<queued_ban>& batch,
                   std::vector<queued_ban*>& live);
  void settle_batch(const std::vector<queued_ban*>& live);
  void note_ban(const queued_ban& ban);
  // Logs the refusal of a ban of ip.
  void note_refusal(const std::string& ip, ban_outcome outcome,
                    const origin& by);
  lift_outcome lift_bans(const std::string& ip, std::string& target,
                         const origin& by);
  lift_outcome lift_recorded(const std::string& ip, std::string& target);
  // Counts a lift of ip (target the bans' key) that ended in outcome, and
  // records it in the log.
  void record_lift(const std::string& ip, const std::string& target,
                   const origin& by, lift_outcome outcome);
  // The key of the bans that a lift of ip lifts: ip's own when it has one,
  // else the longest banned network that holds it; empty for neither.
  std::string lift_target(const std::string& ip);
  // Lifts the expired bans of batch (ids and addresses) for the sweeper,
  // those still listed, with one firewall request and one rewrite.
  void lift_expired(const std::vector<std::pair<uint64_t, std::string>>& batch);
  // Deletes the rules of ips; whether each went.
  std::vector<bool> delete_rules(const std::vector<std::string>& ips);
  // The ids and addresses of the expired bans, pending ones excepted.
  std::vector<std::pair<uint64_t, std::string>> expired_bans();
  // Calls visit(entry) for each entry of banned, in order, taking ban_mtx
  // for a piece of them at a time.
  template <typename Visit>
  void visit_bans_in_pieces(const Visit& visit);
  // Rewrites the ban file, without ban_mtx held, and reports a failure to
  // the log, what naming the operation and consequence ending the line.
  // Returns whether it was written.
  bool rewrite_db(const std::string& what, const char* consequence = "");
  // With ban_mtx held: appends line to the ban file when the file is in
  // step, keeping appended open for sync_appended_line(); returns whether it
  // did.  Otherwise, or when the append fails, the file is out of step.
  bool append_to_db(const std::string& line, file_descriptor& appended);
  // With ban_mtx held: the file no longer lists exactly the list.
  void lose_step();
  // The length of a client's n-th ban in a row.
  int64_t repeat_duration(uint32_t count) const;
  // The count and end of a ban of the client key that starts at start, from
  // its past bans; with ban_mtx held.
  std::pair<uint32_t, time_t> next_ban_of(const std::string& key,
                                          time_t start) const;
  uint32_t count_after(const past_bans* past, time_t start) const;
  // The history's key of the client of ip.
  std::string repeat_key(const std::string& ip);
  // Records the ban of key in the history and appends its line, or rewrites
  // the file; appended gets the line to sync.  With ban_mtx held.
  void remember_ban(const std::string& key, uint32_t count, time_t end,
                    file_descriptor& appended);
  // Reads the history file and adds the bans of banned to it; at the start.
  void load_history();
  // Drops the entries whose memory has run out, and rewrites the file once
  // it holds many more lines than entries; the sweeper's, with ban_mtx held.
  void forget_old_history();
  // ban as the ban file writes it: without its length when it is the ban
  // duration.
  _ban file_form(const _ban& ban) const;
  // The control socket's answer to one request line of the peer of user
  // id uid.
  std::string answer_control(const std::string& line, long long uid);
  void load_db();
  void sweep();  // the sweeper thread's body
  // The sweeper's check that the firewall still holds the bans.
  void keep_bans_in_force();
  // Whether ip has a ban, one in force when in_force_only, or lies in a
  // banned network; takes banned_count_mtx only for a text that is no
  // address.  network is ip as parse_network() reads it, or null when ip is
  // no address.
  bool covered(const std::string& ip, const ip_network* network,
               bool in_force_only);
  // The ids of the bans of the ban target ip, in the order recorded; with
  // ban_mtx held.
  std::vector<uint64_t> ban_ids_of(const std::string& ip);
  // is_in_white_list() of ip with ip read already, as for covered().
  bool white_listed(const std::string& ip, const ip_network* network);

  // With ban_mtx held: adds entry to banned and to ban_keys, its id
  // above every listed one; sets the rule of the entry with this id; removes
  // the entry with this id, if listed; removes those of ids (each at most
  // once).
  void record_ban(ban_entry entry);
  void settle(uint64_t id, rule_state rule);
  void forget_ban(uint64_t id);
  void forget_bans(const std::vector<uint64_t>& ids);

  // The key of the failure record in failed of the client of network.
  table_key fail_key(const ip_network& network) const;
  // What a ban of the address ip puts in the firewall and the ban list: its
  // network, or ip itself.
  // A network refused for holding a white-listed address is recorded.
  std::string ban_target(const std::string& ip, const origin& by);
  // Whether the white list holds an address or network that overlaps
  // network.
  bool white_list_overlaps(const ip_network& network);

  // The attempts in flight of a client, and the bans of it that a failure
  // has started and that are not recorded yet (while there is one, it is
  // neither admitted nor counted).
  struct flight {
    uint32_t attempts = 0;
    uint32_t bans_starting = 0;
  };
  // The flight of the key of network (or of the text ip, network null), or
  // null; with its stripe's fail_mtx held.
  flight* flight_of(const std::string& ip, const ip_network* network);
  // With the stripe's fail_mtx held: drops one attempt in flight of the client
  // of ip, and the client's entry once nothing is left in it; drops that entry
  // when it is empty.
  void land_attempt(const std::string& ip, const ip_network* network);
  void drop_if_empty(const std::string& ip, const ip_network* network);
  // fail() of ip as read, dropping first, under the same lock, the attempt
  // in flight that it ends when landing.
  bool count_failure_of(const std::string& ip, const ip_network* network,
                        bool landing);
  // unfail() of ip as read, likewise.
  bool forget_failures_of(const std::string& ip, const ip_network* network,
                          bool landing);

  // The failure records and flights of the clients whose keys fall to one
  // stripe (failure_stripe.hpp), under the stripe's own lock, its fail_mtx.
  struct fail_stripe;
  // The stripe of the client of network (or of the text ip, network null),
  // and that of the client's key.
  fail_stripe& stripe_of(const std::string& ip, const ip_network* network);
  fail_stripe& stripe_of(const table_key& key);

  // Lock order: rewrite_mtx before ban_mtx; a stripe's fail_mtx before
  // ban_mtx or white_list_mtx, and never two stripes at once; ban_mtx and
  // white_list_mtx are never held while another lock is taken, nor during a
  // firewall command, but for banned_count_mtx, which ban_mtx and fail_mtx
  // may hold while they take it and which is never held while any other
  // lock is taken.  ban_keys is read without a lock and changed with
  // ban_mtx held.
  std::mutex ban_mtx;
  const std::unique_ptr<fail_stripe[]> fail_stripes;
  const std::unique_ptr<striped_shared_mutex> white_list_mtx;
  const int64_t ban_duration;    // seconds
  const uint32_t fail_interval;  // seconds
  const uint32_t fail_limit;
  const std::string db_file;
  const uint32_t ipv4_prefix;
  const uint32_t ipv6_prefix;
  const double repeat_factor;    // 1: every ban lasts ban_duration
  const int64_t repeat_longest;  // seconds, at least ban_duration
  const int64_t repeat_memory;   // seconds
  const std::string history_file;
  const std::function<std::string()>
      status_lines;                            // gatewarden_options::status
  const std::unique_ptr<const event_log> log;  // before the firewall, its user
  const std::unique_ptr<firewall_driver> firewall;
  // The bans by id, in the order recorded (ban_list.hpp); guarded by
  // ban_mtx, as are the file's appends and a rewrite's rename.
  const std::unique_ptr<ban_list<ban_entry>> banned;
  uint64_t next_ban_id = 0;  // guarded by ban_mtx
  // Whether the file lists exactly what a rewrite would write, so that a
  // ban or a lift may append its line.  Guarded by ban_mtx.
  bool db_in_step = false;
  // One rewrite at a time; while it runs (rewriting), the lines appended
  // to the old file since it copied the list (caught_up), and whether every
  // change since then went into them (rewrite_in_step).  Guarded by ban_mtx.
  std::mutex rewrite_mtx;
  bool rewriting = false;
  bool rewrite_in_step = false;
  std::string caught_up;
  // The past bans of repeat offenders; guarded by ban_mtx.
  const std::unique_ptr<ban_history> history;
  // The keys of the white list's entries, in the order added; the table
  // keys of those that are addresses or networks; and how many of the
  // networks have each family (IPv6 true) and prefix length.  Guarded by
  // white_list_mtx.
  std::vector<std::string> white_list;
  std::unordered_set<table_key, table_key_hash, table_key_equal> white_keys;
  std::map<std::pair<bool, uint32_t>, std::size_t> white_prefixes;
  // The entries of banned by the key of each address or network
  // (ban_index.hpp), read without a lock and changed with ban_mtx held; and
  // by each text that is no address, guarded by banned_count_mtx and changed
  // only with ban_mtx held as well.
  const std::unique_ptr<ban_index> ban_keys;
  const std::unique_ptr<striped_shared_mutex> banned_count_mtx;
  std::unordered_map<std::string, ban_count> banned_texts;
  // The number of keys of ban_keys and banned_texts, changed with them: at
  // 0, the common case, fail() and is_banned() know that no ban covers an
  // address without a look.
  std::atomic<std::size_t> banned_keys{0};
  // The addresses whose turn is taken; guarded by turn_mtx, which is never
  // held while another lock is taken.
  std::mutex turn_mtx;
  std::condition_variable turn_over;
  std::set<std::string> turns_taken;
  // What stats() counts, changed where each is decided; the failures
  // counted and the attempts refused are counted in the clients' stripes.
  std::atomic<uint64_t> bans_made{0};
  std::atomic<uint64_t> bans_failed{0};
  std::atomic<uint64_t> lifts_made{0};
  std::unique_ptr<ban_queue> banner;                // the banning thread
  const std::unique_ptr<stop_signal> sweeper_stop;  // the destructor signals it
  std::future<void> sweeper;
  std::unique_ptr<control_server> control;
};

// One attempt of a client, admitted or refused by gatewarden::admit().  It
// holds, while admitted and without a verdict, one attempt in flight for its
// client.  Move-only: the one that is moved from is left false, and its
// verdicts do nothing.  An attempt is used by one thread at a time (it may be
// moved to another, to give its verdict there), and must end before its
// manager's destructor begins.
class GATEWARDEN_EXPORT gatewarden::attempt {
 public:
  attempt(attempt&& other) noexcept;
  // Ends this attempt as its destruction would, then takes other's.
  attempt& operator=(attempt&& other) noexcept;
  // Without a verdict, drops the attempt in flight and counts nothing.
  // Blocks on the failure table's lock when it holds one.
  ~attempt();

  attempt(const attempt&) = delete;
  attempt& operator=(const attempt&) = delete;

  // Whether the attempt was admitted.
  explicit operator bool() const noexcept { return admitted_; }

  // Whether it was refused because its address was banned; false for an
  // admitted attempt and for one refused while its client had as many
  // attempts in flight as it may have.
  bool banned() const noexcept { return banned_; }

  // The verdict that the credentials were wrong: drops the attempt in
  // flight and, under the same lock, counts the failure as fail() does, the
  // ban at the limit included, and returns what fail() returns.  Blocks as
  // fail() does (for the ban's firewall command when it bans).  Returns
  // false and does nothing on a refused attempt or on one whose verdict was
  // given; a refused attempt checked no credentials.
  bool failed();

  // The verdict that they were right: drops the attempt in flight and,
  // under the same lock, forgets the client's failures as unfail() does,
  // returning what unfail() returns.  Blocks on the failure table's lock.
  // Returns false and does nothing on a refused or spent attempt.
  bool succeeded();

 private:
  friend class gatewarden;
  attempt() = default;  // refused
  attempt(gatewarden* owner, std::string ip, bool counted);
  // Drops the attempt in flight, if it holds one.
  void end() noexcept;

  gatewarden* owner_ = nullptr;  // null once spent, or refused
  std::string ip_;               // as admitted, less its zone
  bool counted_ = false;         // whether it holds an attempt in flight
  bool admitted_ = false;
  bool banned_ = false;
};

}  // namespace dovrik

#endif  // GATEWARDEN_GATEWARDEN_HPP_
