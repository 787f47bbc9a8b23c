// What the benchmarks stand on: a scratch directory on a real disk, a
// stand-in sudo first on PATH, so that no command a benchmark may start can
// reach the machine's firewall, and the address texts they work with.

#ifndef GATEWARDEN_BENCH_BENCH_ENV_HPP_
#define GATEWARDEN_BENCH_BENCH_ENV_HPP_

#include <cstddef>
#include <string>
#include <vector>

namespace gatewarden_bench {

// A private scratch directory for the benchmarks' files, made by the first
// call under $GATEWARDEN_BENCH_DIR, or under the working directory when that
// is unset: not under /tmp, which may be a tmpfs where fsync() costs
// nothing.  Removed with everything in it at exit.
const std::string& scratch_dir();

// Puts a stand-in sudo, which records each command line in the scratch
// directory and answers nothing, first on PATH, so that every firewall
// command fails.  Call once, before any benchmark runs.
void install_stand_in_firewall();

// count distinct IPv4 address texts of the form 10.x.y.z.
std::vector<std::string> client_addresses(std::size_t count);
// As many distinct IPv6 addresses of 2001:db8::/32 in their usual spelling,
// each of a /64 of its own ("2001:db8:0:5::1:2").
std::vector<std::string> ipv6_client_addresses(std::size_t count);

// Four addresses that are never among client_addresses().
std::vector<std::string> four_white_listed();

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_BENCH_ENV_HPP_
