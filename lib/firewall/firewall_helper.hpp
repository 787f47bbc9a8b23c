// The manager's side of gatewarden-firewall, the privileged helper that
// changes the firewall for it (firewall_request.hpp): started once through
// "sudo -n <path>", with no arguments, the path that the sudo rule names,
// then handed one request after another over a socket that is its standard
// input and output.

#ifndef GATEWARDEN_FIREWALL_HELPER_HPP_
#define GATEWARDEN_FIREWALL_HELPER_HPP_

#include <sys/types.h>

#include <mutex>
#include <string>

#include "descriptor_io.hpp"
#include "event_log.hpp"
#include "firewall/firewall_request.hpp"

namespace dovrik {

// The helper's path: GATEWARDEN_FIREWALL_HELPER from the environment when
// it is an absolute path (a build tree's helper, a test's stand-in), the
// installed one otherwise.  sudo runs only what its rule names, whatever
// the path.
std::string firewall_helper_path();

struct helper_reply {
  reply_status status = reply_status::failed;
  std::string text;
};

// One helper process for one firewall.  Neither copyable nor movable: the
// callers wait on its lock.
class firewall_helper {
 public:
  // Starts nothing yet; reports to log, which must outlive it.
  explicit firewall_helper(const event_log& log);
  // Closes the helper's input, so that it ends, and waits for it, at most
  // 5 s; one that has not ended by then is left to end on its own.
  ~firewall_helper();

  firewall_helper(const firewall_helper&) = delete;
  firewall_helper& operator=(const firewall_helper&) = delete;
  firewall_helper(firewall_helper&&) = delete;
  firewall_helper& operator=(firewall_helper&&) = delete;

  // Sends the lines of encode_request(request) and returns the helper's
  // replies: done when every line was done (the texts of all in one), else
  // the first refused or failed one.  Starts the helper first when none
  // runs.  When the helper ends before it answers a line (killed, say),
  // says so to log, starts it again and sends the line once more; when the
  // new one ends too, or sudo cannot be started, or a reply cannot be
  // read, returns failed with what sudo and the helper wrote on their error
  // stream ("sudo: a password is required") or why.  A request that
  // encodes to no line (no target left) is refused at once.
  // Any thread; one request at a time: blocks while another one is under
  // way, then until the helper answers (nft's transaction, or ss).
  helper_reply call(const firewall_request& request);

 private:
  // Each returns false with why filled when it fails.
  bool start(std::string& why);
  // false when the helper ended before its reply was whole.
  bool exchange(const std::string& line, helper_reply& reply, std::string& why);
  // Closes the socket and waits, at most 5 s, for the helper.  Returns what
  // sudo and the helper wrote on their error stream and how it ended.
  std::string stop();

  const event_log& log_;
  std::mutex mutex_;
  pid_t pid_ = -1;
  file_descriptor channel_{-1};
  file_descriptor errors_{-1};
};

}  // namespace dovrik

#endif  // GATEWARDEN_FIREWALL_HELPER_HPP_
