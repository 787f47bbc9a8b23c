#include "bench_env.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "temp_dir.hpp"

namespace gatewarden_bench {

const std::string& scratch_dir() {
  // Read at the first call only; a later change of the variable has no effect.
  static const char* const parent = getenv("GATEWARDEN_BENCH_DIR");
  static const gatewarden_support::temp_dir directory(parent ? parent : ".",
                                                      "gatewarden-bench");
  return directory.path();
}

void install_stand_in_firewall() {
  const std::string& dir = scratch_dir();
  // Throws if the link exists, as it would on a second call.
  std::filesystem::create_symlink(GATEWARDEN_FAKE_SUDO, dir + "/sudo");
  const char* path = getenv("PATH");
  setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("GATEWARDEN_FAKE_DIR", dir.c_str(), 1);
  // The firewall helper's stand-in, which the stand-in sudo runs.
  setenv("GATEWARDEN_FIREWALL_HELPER", GATEWARDEN_STAND_IN_HELPER, 1);
}

std::vector<std::string> client_addresses(std::size_t count) {
  std::vector<std::string> addresses;
  addresses.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    addresses.push_back("10." + std::to_string(i >> 16 & 255) + "." +
                        std::to_string(i >> 8 & 255) + "." +
                        std::to_string(i & 255));
  }
  return addresses;
}

std::vector<std::string> ipv6_client_addresses(std::size_t count) {
  std::vector<std::string> addresses;
  addresses.reserve(count);
  char text[64];
  for (std::size_t i = 0; i < count; ++i) {
    // Index 5 gives 2001:db8:0:5::24:6. Adding 1 keeps the last two groups from being zero, which
    // the usual spelling would shorten.
    std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::%zx:%zx",
                  i >> 16 & 0xffff, i & 0xffff, (i * 7 & 0xfff) + 1,
                  i % 251 + 1);
    addresses.emplace_back(text);
  }
  return addresses;
}

std::vector<std::string> four_white_listed() {
  return {"127.0.0.1", "::1", "192.0.2.10", "2001:db8::10"};
}

}  // namespace gatewarden_bench
