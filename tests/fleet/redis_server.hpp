// A real redis-server for the fleet's tests, on loopback, with the fleet's
// restricted user and a password made up for the run.

#ifndef GATEWARDEN_TESTS_FLEET_REDIS_SERVER_HPP_
#define GATEWARDEN_TESTS_FLEET_REDIS_SERVER_HPP_

#include <sys/types.h>

#include <string>
#include <vector>

#include "fake_firewall.hpp"

namespace gatewarden_test {

class redis_server {
 public:
  // Writes the configuration for fleet_name and starts the server; throws
  // std::runtime_error when it does not accept connections within 5 s.
  explicit redis_server(const std::string& fleet_name);
  ~redis_server();
  redis_server(const redis_server&) = delete;
  redis_server& operator=(const redis_server&) = delete;

  // Stops the server (SIGTERM, then waits for it) and starts it again on the
  // same port; without persistence it comes back empty.
  void stop();
  void start();

  // Stops and resumes the server process (SIGSTOP, SIGCONT): it keeps its
  // connections and accepts new ones, but answers nothing meanwhile.
  void pause();
  void resume();

  // The fleet's URL, with the restricted user and its password.
  std::string url() const;
  int port() const { return port_; }

  // Runs one command as an administrator and returns the reply as text:
  // an integer, a string, or the elements of an array joined by ' '.
  std::string command(const std::vector<std::string>& words) const;

  // The same as the fleet's own user, as a member that holds the fleet's
  // credential can.
  std::string member_command(const std::vector<std::string>& words) const;

 private:
  std::string run_as(const std::string& user, const std::string& password,
                     const std::vector<std::string>& words) const;

  scratch_dir dir_;
  std::string fleet_name_;
  std::string password_;
  std::string admin_password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_FLEET_REDIS_SERVER_HPP_
