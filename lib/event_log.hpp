// Where the library's reports go: the log hook of gatewarden_options, or,
// without one, the process's standard output and standard error as they
// always went.  Through a hook, every report is one line of key=value
// fields, "event=" first (docs/log.md).  Also keeps the firewall commands'
// times, which every command runner of a manager hands it.

#ifndef GATEWARDEN_EVENT_LOG_HPP_
#define GATEWARDEN_EVENT_LOG_HPP_

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "firewall/command_times.hpp"

namespace dovrik {

// One field of a log line; value is any text, quoted where it must be.
struct log_field {
  const char* key;
  std::string value;
};

// value as a log line shows it: bare when it is not empty and holds only
// printable ASCII other than space, '"', '\\' and '='; otherwise in double
// quotes, escaped as quoted() does.
std::string log_value(const std::string& value);

class event_log {
 public:
  using hook = std::function<void(const std::string&)>;

  // Without a hook: only what the commands print on their error stream
  // (to standard error) and the runner's message when a command cannot be
  // started (to standard output) are shown, exactly as they come.
  event_log() = default;
  explicit event_log(hook to) : hook_(std::move(to)) {}
  event_log(const event_log&) = delete;
  event_log& operator=(const event_log&) = delete;

  // The manager without a hook of its own, for the free firewall functions.
  static const event_log& standard();

  bool has_hook() const { return static_cast<bool>(hook_); }

  // A firewall command's outcome.  what names the operation and its address
  // ("ban of 192.0.2.1"); command is the command line; reply its standard
  // output; errors its standard error; confirmed whether its reply meant
  // success.  With a hook: one line (event=command_failed, or
  // event=command_stderr for a confirmed one) when the command was not
  // confirmed or wrote on its error stream.  Without: errors go to standard
  // error.
  void command(const std::string& what, const std::string& command,
               const std::string& reply, const std::string& errors,
               bool confirmed) const;

  // A command that could not be started: runner_message is the runner's own
  // text.  With a hook: one line naming what and the command; without: the
  // runner's text on standard output, as always.
  void not_started(const std::string& what, const std::string& command,
                   const std::string& runner_message) const;

  // A refused host-wide lock file (host_lock.hpp): what names the operation
  // whose command did not run, reason says why the file at path was refused.
  // One line, through the hook or, without one, on standard error.
  void lock_refused(const std::string& what, const std::string& path,
                    const std::string& reason) const;

  // An event with fields of its own, "event=<event>" and fields in order;
  // shown only through a hook.
  void record(const char* event, const std::vector<log_field>& fields) const;

  // Any other event, message a sentence: "event=<event> message=...";
  // shown only through a hook.
  void report(const char* event, const std::string& message) const;

  // Counts one firewall command that took elapsed.  Any thread.
  void command_took(std::chrono::nanoseconds elapsed) const {
    times_.add(elapsed);
  }
  const command_times& times() const { return times_; }

 private:
  // Exceptions of the hook are swallowed: a log line must never turn a ban
  // into a failure or end the sweeper.
  void emit(const std::string& line) const;

  hook hook_;
  // Counting a command changes no report: the times are kept beside them.
  mutable command_times times_;
};

}  // namespace dovrik

#endif  // GATEWARDEN_EVENT_LOG_HPP_
