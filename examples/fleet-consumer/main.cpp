// Joins a fleet whose Redis is given in GATEWARDEN_FLEET_REDIS_URL and
// reports one failure.  Without a Redis it counts on this host alone.
#include <cstdlib>
#include <iostream>

#include "gatewarden_fleet.hpp"

int main() {
  // Read before any thread starts.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* url = std::getenv("GATEWARDEN_FLEET_REDIS_URL");
  if (url == nullptr) {
    std::cerr << "set GATEWARDEN_FLEET_REDIS_URL to "
                 "redis://user:password@host:port\n";
    return 2;
  }
  dovrik::gatewarden warden(60, 30, 5, "bans.db");
  // The window and the limit are the manager's.
  dovrik::fleet member(warden, url, "example");
  member.fail("192.0.2.1");
  std::cout << (member.connected() ? "connected" : "on its own") << "\n";
  return 0;
}
