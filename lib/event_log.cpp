/*
 * Turns reports into one-line events for the hook, or into plain output on the standard streams
 * when there is none. With a hook, command(), not_started() and lock_refused() build a sentence
 * for report(), which makes it the message field of record(); that joins the fields, and emit()
 * calls the hook.
 */
#include "event_log.hpp"

#include <iostream>

#include "quoted.hpp"

namespace dovrik {

std::string log_value(const std::string& value) {
  bool bare = !value.empty();
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '\\' || c == '=')
      bare = false;
  }
  return bare ? value : quoted(value);
}

const event_log& event_log::standard() {
  static const event_log no_hook;
  return no_hook;
}

void event_log::command(const std::string& what, const std::string& command,
                        const std::string& reply, const std::string& errors,
                        bool confirmed) const {
  if (!hook_) {
    if (!errors.empty()) std::cerr << errors << std::flush;
    return;
  }
  // A success that left its error stream empty is not reported; one with errors goes on as
  // command_stderr.
  if (confirmed && errors.empty()) return;
  std::string line = what + (confirmed ? ": " : " failed: ") + quoted(command) +
                     " replied " + quoted(reply);
  if (!errors.empty())
    line += " and wrote on its error stream " + quoted(errors);
  // The quotes put into line are escaped again in record(), because its spaces make log_value()
  // quote the whole sentence.
  report(confirmed ? "command_stderr" : "command_failed", line);
}

void event_log::not_started(const std::string& what, const std::string& command,
                            const std::string& runner_message) const {
  if (!hook_) {
    std::cout << runner_message << std::endl;
    return;
  }
  report("command_not_started",
         what + " failed: " + quoted(command) +
             " could not be started: " + quoted(runner_message));
}

void event_log::lock_refused(const std::string& what, const std::string& path,
                             const std::string& reason) const {
  const std::string line =
      what + " failed: the host-wide ufw lock file " + quoted(path) + " " +
      reason +
      "; it must be a regular file of root's, group gatewarden, mode 0640";
  if (hook_)
    report("lock_refused", line);
  else
    std::cerr << line << std::endl;
}

void event_log::record(const char* event,
                       const std::vector<log_field>& fields) const {
  if (!hook_) return;
  // Event and keys go in as they are, and only values pass through log_value(), so neither may
  // need quoting.
  std::string line = std::string("event=") + event;
  for (const log_field& field : fields)
    line += std::string(" ") + field.key + '=' + log_value(field.value);
  emit(line);
}

void event_log::report(const char* event, const std::string& message) const {
  record(event, {{"message", message}});
}

void event_log::emit(const std::string& line) const {
  try {
    hook_(line);
  } catch (...) {
  }
}

}  // namespace dovrik
