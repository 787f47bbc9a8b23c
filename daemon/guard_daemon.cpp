/*
 * Turns lines from log files and the journal into failures and bans, in one loop on one thread.
 * Each pass of run() saves when the state has changed, publishes the status, waits in poll, takes
 * signals, serves the report socket and reads the sources that woke. A line goes from its source
 * through handle_line() to the matcher and on to the manager, which counts and bans. pending_
 * keeps a copy of the failures not yet ended, and save() writes it together with the read
 * positions, so that a restart can count them again without reading their lines twice.
 */
#include "guard_daemon.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "address.hpp"
#include "quoted.hpp"
#include "report_socket.hpp"

namespace gatewardend {

namespace {

// What one wake-up reads of a source at most, so that one busy source does
// not starve the others or the signals.
constexpr std::size_t read_budget = 1 << 20;
// Counted in journal entries, where read_budget is in bytes.
constexpr std::size_t journal_budget = 4096;

// The manager calls status from its control thread, so whatever status captures has to be built
// before the manager and outlive it.
std::unique_ptr<dovrik::gatewarden> make_manager(
    const manager_settings& m, std::function<std::string()> status) {
  dovrik::gatewarden_options options;
  options.status = std::move(status);
  options.firewall = m.firewall;
  options.ipv4_prefix = m.ipv4_prefix;
  options.ipv6_prefix = m.ipv6_prefix;
  options.control_socket = m.control_socket;
  options.log = [](const std::string& line) { report(line); };
  auto manager = std::make_unique<dovrik::gatewarden>(
      m.ban_minutes, m.fail_minutes, m.fail_limit, m.ban_file, options);
  manager->add_white_list({"127.0.0.0/8", "::1"});
  manager->add_white_list(m.white_list);
  return manager;
}

// The place of a guard in this list is the index that handle_line() gives the matcher, so the
// order has to stay that of settings.guards, which open_sources() follows too.
std::vector<guard_patterns> patterns_of(const daemon_settings& settings) {
  std::vector<guard_patterns> all;
  for (const guard_settings& guard : settings.guards)
    all.push_back(guard.compiled_patterns);
  return all;
}

// The offset alone would not do: a file replaced by a new one can stand at the same offset, say 0,
// under another inode.
bool same_position(const file_position& a, const file_position& b) {
  return a.device == b.device && a.inode == b.inode && a.offset == b.offset;
}

// The four-iterator form of std::equal compares the lengths too, so an older file added or dropped
// counts as a change.
bool same_positions(const file_positions& a, const file_positions& b) {
  return same_position(a.current, b.current) &&
         std::equal(a.older.begin(), a.older.end(), b.older.begin(),
                    b.older.end(), same_position);
}

}  // namespace

// The lock keeps lines from different threads from mixing, and holds until the text and its line
// feed are both written.
void report(const std::string& line) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> held(lock);
  const std::string text = line + "\n";
  static_cast<void>(dovrik::write_all(STDERR_FILENO, text));
}

// The state is read before the manager is made, so a state file that cannot be loaded stops the
// start early. The saved failures are counted before the sources open, ahead of the lines that
// follow the saved positions.
guard_daemon::guard_daemon(daemon_settings settings)
    : settings_(std::move(settings)),
      state_path_(state_path(settings_.manager.ban_file)) {
  daemon_state state;
  std::string problem;
  if (!load_state(state_path_, state, problem))
    throw std::runtime_error("state file " + dovrik::quoted(state_path_) +
                             ": " + problem);
  matcher_ = std::make_unique<matcher>(patterns_of(settings_));
  // Returns a copy made under the lock; it is empty until the first publish_status().
  manager_ = make_manager(settings_.manager, [this] {
    const std::lock_guard<std::mutex> held(status_mtx_);
    return status_lines_;
  });
  // The failures that the last run counted and had not ended are counted
  // again, as the lines after the saved positions will be.
  const time_t now = std::time(nullptr);
  for (const auto& [key, pending] : state.failures) {
    // With fail_minutes at 10, a first failure 600 seconds old is left out and one 599 seconds old
    // is counted again.
    if (now - pending.first >=
        static_cast<time_t>(settings_.manager.fail_minutes) * 60)
      continue;
    for (uint32_t i = 0; i < pending.count; ++i)
      manager_->fail(pending.address);
    // The saved first time is kept, so the entry expires by its old window and not by one that
    // starts at the restart.
    pending_.emplace(key, pending);
  }
  open_sources(state);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  // A signalfd receives only signals that are blocked. Being non-blocking, it lets run() read
  // until no signal is left.
  signals_ = dovrik::file_descriptor(
      ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.valid())
    throw std::runtime_error(std::string("cannot take signals: ") +
                             std::generic_category().message(errno));
  if (!settings_.manager.report_socket.empty())
    reports_ = std::make_unique<report_server>(settings_.manager.report_socket,
                                               settings_.manager.report_group);
  // Fixes the starting positions at once: a source that began at the end of its log would
  // otherwise begin at a later end if the process died before the first change.
  save();
}

// Defined here because the header only declares report_server, and unique_ptr needs the whole type
// to delete it.
guard_daemon::~guard_daemon() = default;

// Serves both the start, when guards_ is empty and each source is made new, and a reload, when
// unchanged guards hand theirs over. The sources not handed over are closed when guards_ is
// replaced.
void guard_daemon::open_sources(const daemon_state& state) {
  std::vector<guard> opened;
  for (const guard_settings& each : settings_.guards) {
    guard made;
    made.settings = each;
    // A guard that stays, with the same source, keeps its reader.
    for (guard& old : guards_) {
      if (old.settings.name == each.name && old.settings.file == each.file &&
          old.settings.journal_matches == each.journal_matches &&
          old.settings.journal_directory == each.journal_directory) {
        made.file = std::move(old.file);
        made.journal = std::move(old.journal);
        made.counters = old.counters;
      }
    }
    if (!made.file && !made.journal) {
      if (each.journal) {
        const auto cursor = state.journals.find(each.name);
        made.journal = std::make_unique<journal_source>(
            each.journal_matches, each.journal_directory,
            cursor == state.journals.end() ? std::string() : cursor->second);
        made.counters.last_error = made.journal->last_error();
      } else {
        // Without a saved position the null pointer makes the file start after its last whole
        // line.
        const auto position = state.files.find(each.name);
        made.file = std::make_unique<file_source>(
            each.file,
            position == state.files.end() ? nullptr : &position->second);
        made.counters.last_error = made.file->last_error();
      }
      if (!made.counters.last_error.empty())
        report("guard " + each.name + ": " + made.counters.last_error);
    }
    opened.push_back(std::move(made));
  }
  guards_ = std::move(opened);
}

void guard_daemon::handle_line(std::size_t index, std::string_view line) {
  guard& each = guards_[index];
  ++each.counters.lines_read;
  line_match found;
  if (!matcher_->match(index, line, found)) return;
  ++each.counters.lines_matched;
  const std::string address = dovrik::without_zone(found.address);
  // A pattern can capture text that is no address; such a line stays counted as matched but goes
  // no further.
  if (!dovrik::is_ip_literal(address)) return;
  if (found.kind == line_kind::success) {
    manager_->unfail(address);
    // The entry is erased by the same client key that count_failure() stores it under. erase()
    // returns how many went, so a success with nothing pending causes no save.
    state_changed_ |= pending_.erase(manager_->client_key(address)) > 0;
    return;
  }
  count_failure(each, address);
}

void guard_daemon::count_failure(guard& each, const std::string& address) {
  if (manager_->is_banned(address)) return;
  const std::string key = manager_->client_key(address);
  // fail() says whether it counted; the ban that it may have made shows in
  // is_banned().
  if (!manager_->fail(address)) return;
  // A ban ends the pending failures, and bans_queued_ makes the next save() wait for it before the
  // state file drops them.
  if (manager_->is_banned(address)) {
    ++each.counters.addresses_banned;  // the manager reports the ban
    pending_.erase(key);
    bans_queued_ = true;
  } else {
    const time_t now = std::time(nullptr);
    pending_failures& pending = pending_[key];
    // A new entry has count 0. One whose window has passed starts over: with fail_minutes at 10, a
    // count of 2 first seen 600 seconds ago becomes a count of 1 from now.
    if (pending.count == 0 ||
        now - pending.first >=
            static_cast<time_t>(settings_.manager.fail_minutes) * 60)
      pending = {address, 0, now};
    ++pending.count;
  }
  state_changed_ = true;
}

bool guard_daemon::read_sources(const std::vector<bool>& woken) {
  bool more = false;
  for (std::size_t i = 0; i < guards_.size(); ++i) {
    if (!woken[i]) continue;
    guard& each = guards_[i];
    const auto handle = [this, i](std::string_view line) {
      handle_line(i, line);
    };
    const uint64_t before = each.counters.lines_read;
    if (each.file) {
      const file_positions was = each.file->positions();
      // The |= still calls read() when more is already true, so no woken source is passed over.
      more |= each.file->read(handle, read_budget);
      // A rotation moves the position without a line.
      state_changed_ |= !same_positions(was, each.file->positions());
      // The source keeps the running total, so it is assigned and not added.
      each.counters.lines_skipped = each.file->long_lines_skipped();
      if (!each.file->last_error().empty())
        each.counters.last_error = each.file->last_error();
    } else if (each.journal) {
      more |= each.journal->read(handle, journal_budget);
      each.counters.lines_skipped = each.journal->long_lines_skipped();
      if (!each.journal->last_error().empty())
        each.counters.last_error = each.journal->last_error();
    }
    // Lines that match nothing count as well, since they too move the position to be saved.
    state_changed_ |= each.counters.lines_read != before;
  }
  return more;
}

// The window runs from the first failure of an entry; later ones do not extend it.
void guard_daemon::forget_expired_failures() {
  const time_t now = std::time(nullptr);
  const auto window = static_cast<time_t>(settings_.manager.fail_minutes) * 60;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.first >= window) {
      it = pending_.erase(it);
      state_changed_ = true;
    } else {
      ++it;
    }
  }
}

void guard_daemon::save() {
  // The failures that a ban ended leave the state only once the ban is in
  // the ban file: a ban still queued would be lost with the process.
  if (bans_queued_) manager_->wait_for_bans();
  bans_queued_ = false;
  daemon_state state;
  for (const guard& each : guards_) {
    if (each.file) state.files[each.settings.name] = each.file->positions();
    // An empty cursor can be left out, because open_sources() treats a missing one the same way.
    if (each.journal && !each.journal->cursor().empty())
      state.journals[each.settings.name] = each.journal->cursor();
  }
  state.failures = pending_;
  if (!save_state(state_path_, state))
    report("state file " + dovrik::quoted(state_path_) +
           " cannot be written: " + std::generic_category().message(errno));
  state_changed_ = false;
}

void guard_daemon::reload() {
  sd_notify(0, "RELOADING=1");
  daemon_settings next;
  try {
    // Read into a separate object, so a configuration that is refused has changed nothing yet.
    next = read_config(settings_.path);
  } catch (const config_error& error) {
    report(std::string("reload refused, the configuration in force stays: ") +
           error.what());
    sd_notify(0, "READY=1");
    return;
  }
  const manager_settings& now = settings_.manager;
  const manager_settings& asked = next.manager;
  const bool fixed_changed =
      now.ban_minutes != asked.ban_minutes ||
      now.fail_minutes != asked.fail_minutes ||
      now.fail_limit != asked.fail_limit || now.ban_file != asked.ban_file ||
      now.firewall != asked.firewall || now.ipv4_prefix != asked.ipv4_prefix ||
      now.ipv6_prefix != asked.ipv6_prefix ||
      now.control_socket != asked.control_socket ||
      now.report_socket != asked.report_socket ||
      now.report_group != asked.report_group;
  if (fixed_changed)
    report(
        "reload: the [manager] settings other than white_list change only "
        "at a restart; those in force stay");
  for (const std::string& entry : now.white_list)
    manager_->remove_white_list(entry);
  // Added again in case the list just removed named them.
  manager_->add_white_list({"127.0.0.0/8", "::1"});
  manager_->add_white_list(asked.white_list);
  next.manager = now;
  next.manager.white_list = asked.white_list;
  auto compiled = std::make_unique<matcher>(patterns_of(next));
  // Saved while the old guards still hold their sources, then read back, so that a guard whose
  // source must be made anew can go on from the position under its name.
  save();
  daemon_state state;
  std::string problem;
  load_state(state_path_, state, problem);
  settings_ = std::move(next);
  // matcher_ and guards_ share one index, so both are replaced before another line is read.
  matcher_ = std::move(compiled);
  open_sources(state);
  report("reloaded " + dovrik::quoted(settings_.path) + ": " +
         std::to_string(guards_.size()) + " guards");
  sd_notify(0, "READY=1");
}

// The text is built before the lock is taken and swapped in, so the control thread waits only for
// the swap.
void guard_daemon::publish_status() {
  std::string lines = status();
  const std::lock_guard<std::mutex> held(status_mtx_);
  status_lines_.swap(lines);
}

// A guard called NAME that has read nothing gives "guard NAME read 0 matched 0 skipped 0 banned 0
// error -".
std::string guard_daemon::status() const {
  std::string out;
  for (const guard& each : guards_) {
    const guard_counters& c = each.counters;
    out += "guard " + each.settings.name + " read " +
           std::to_string(c.lines_read) + " matched " +
           std::to_string(c.lines_matched) + " skipped " +
           std::to_string(c.lines_skipped) + " banned " +
           std::to_string(c.addresses_banned) + " error " +
           (c.last_error.empty() ? "-" : dovrik::quoted(c.last_error)) + "\n";
  }
  return out;
}

int guard_daemon::run() {
  sd_notify(0, "READY=1");
  report("started with " + std::to_string(guards_.size()) + " guards");
  std::vector<bool> woken(guards_.size(), true);
  // The first pass reads what the sources hold past their positions.
  bool more = read_sources(woken);
  report_actions actions{
      [this](const std::string& ip) {
        return !manager_->is_banned(ip) && manager_->fail(ip);
      },
      [this](const std::string& ip) { return manager_->unfail(ip); },
      [this](const std::string& ip) { return manager_->is_banned(ip); }};
  std::vector<pollfd> fds;
  for (;;) {
    if (state_changed_) save();
    publish_status();
    fds.clear();
    // Slot 0 is for the signals, slot i + 1 for guard i, and the report socket's slots follow.
    // poll skips a negative descriptor, so a guard that has none still keeps its slot.
    fds.push_back({signals_.get(), POLLIN, 0});
    for (const guard& each : guards_) {
      const int fd = each.file      ? each.file->watch_fd()
                     : each.journal ? each.journal->wait_fd()
                                    : -1;
      fds.push_back({fd, POLLIN, 0});
    }
    const std::size_t first_report = fds.size();
    if (reports_) reports_->watch(fds);
    // With more to read, poll only looks and returns. Otherwise it wakes within a minute, so that
    // expired failures are forgotten even when nothing arrives.
    int timeout = more ? 0 : 60 * 1000;
    if (reports_ && reports_->wait_ms() >= 0)
      timeout = std::min(timeout, reports_->wait_ms());
    // After EINTR the entries still hold the 0 they were pushed with, and the pass goes on as if
    // nothing were ready.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      report(std::string("poll failed: ") +
             std::generic_category().message(errno));
      return 1;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo signal{};
      while (::read(signals_.get(), &signal, sizeof signal) ==
             static_cast<ssize_t>(sizeof signal)) {
        if (signal.ssi_signo == SIGHUP) {
          reload();
          woken.assign(guards_.size(), true);
          more = true;
          continue;
        }
        sd_notify(0, "STOPPING=1");
        save();
        report("stopped by signal " + std::to_string(signal.ssi_signo));
        return 0;
      }
    }
    if (woken.size() != guards_.size()) woken.assign(guards_.size(), true);
    // fds was filled before a possible reload. With two guards first_report is 3, so a third one
    // just added is not looked up among the report slots; it is already marked as woken. As more
    // does not say which source has the rest, it wakes them all.
    for (std::size_t i = 0; i < guards_.size() && i + 1 < first_report; ++i)
      woken[i] = woken[i] || more || fds[i + 1].revents != 0;
    if (reports_) reports_->serve(fds.data() + first_report, actions);
    more = read_sources(woken);
    woken.assign(guards_.size(), false);
    forget_expired_failures();
  }
}

}  // namespace gatewardend
