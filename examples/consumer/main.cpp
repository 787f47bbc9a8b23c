#include <gatewarden.hpp>
#include <iostream>

int main() {
  // Ban for 60 minutes an address that fails 3 times within 10 minutes, and
  // keep the active bans in bans.db across restarts.
  dovrik::gatewarden warden(60, 10, 3, "bans.db");
  warden.add_white_list("127.0.0.1");  // never counted, never banned
  for (int i = 0; i < 3; ++i) warden.fail("203.0.113.7");  // the 3rd bans
  warden.unfail("198.51.100.4");  // a good login forgets earlier failures
  std::cout << (warden.ban("192.0.2.1") ? "banned\n" : "not banned\n");
}
