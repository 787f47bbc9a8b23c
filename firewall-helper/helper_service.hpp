// The loop of gatewarden-firewall: reads the manager's requests
// (firewall_request.hpp) one by one, checks every byte of each, has the
// firewall carry out those that pass and answers each with its reply.

#ifndef GATEWARDEN_HELPER_SERVICE_HPP_
#define GATEWARDEN_HELPER_SERVICE_HPP_

#include <string>
#include <vector>

#include "sock_diag.hpp"

namespace dovrik {

// What carries the requests out: libnftables in the helper, a stand-in in
// the tests.  Each returns whether it succeeded, with what the tool said on
// failure in errors.
class firewall_actions {
 public:
  firewall_actions() = default;
  virtual ~firewall_actions() = default;
  firewall_actions(const firewall_actions&) = delete;
  firewall_actions& operator=(const firewall_actions&) = delete;

  // Runs commands, each one of nft, in one transaction.
  virtual bool run_nft(const std::vector<std::string>& commands,
                       std::string& errors) = 0;
  // Runs command, an nft listing, and puts its JSON into output.
  virtual bool list_nft(const std::string& command, std::string& output,
                        std::string& errors) = 0;
  // Appends the host's connected TCP sockets of both families to sockets
  // (sock_diag::dump()): all of them, or at least those whose remote
  // address one of targets holds.
  virtual bool find_sockets(const std::vector<ip_network>& targets,
                            std::vector<tcp_socket>& sockets,
                            std::string& errors) = 0;
  // Closes sockets, which find_sockets() found (sock_diag::destroy()).
  virtual destroy_result destroy_sockets(const std::vector<tcp_socket>& sockets,
                                         std::string& errors) = 0;
  // Runs ss with arguments (cut_arguments() without "ss"), where the
  // kernel cannot destroy sockets.
  virtual bool run_ss(const std::vector<std::string>& arguments,
                      std::string& errors) = 0;
};

// Answers the requests read from in on out until in ends; returns 0 then,
// 1 when in or out fails.  A request that breaks the form is answered
// "refused" and runs nothing; so is one longer than max_request_bytes,
// whose bytes are read up to its end and dropped.
int serve(int in, int out, firewall_actions& actions);

}  // namespace dovrik

#endif  // GATEWARDEN_HELPER_SERVICE_HPP_
