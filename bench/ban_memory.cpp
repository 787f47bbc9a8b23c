// gatewarden-ban-memory: the memory that each active ban takes, beside an
// unordered_map<std::string, time_t> entry of the same address, the floor of
// any table of bans by their texts.
//
// usage: gatewarden-ban-memory ipv4|ipv6 BANS
//
// Writes a ban file of BANS distinct addresses (IPv4 texts 10.x.y.z, IPv6
// texts 2001:db8:x:y::z, each of a /64 of its own), then measures the heap
// that a manager takes on reading it, and the heap of the map filled with
// the same texts, both as malloc counts them (mallinfo2), divided by BANS.
// Runs with a stand-in sudo, with which no command is needed.  Prints one
// line: "ipv4 100000 bans: 161.9 bytes a ban, map 74.1 bytes an entry, 2.18".

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

#include "bench_env.hpp"
#include "gatewarden.hpp"

namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::string(argv[1]) != "ipv4" && std::string(argv[1]) != "ipv6")) {
    std::fprintf(stderr, "usage: gatewarden-ban-memory ipv4|ipv6 BANS\n");
    return 2;
  }
  const bool ipv6 = std::string(argv[1]) == "ipv6";
  const std::size_t bans = std::strtoul(argv[2], nullptr, 10);
  if (bans == 0) return 2;
  gatewarden_bench::install_stand_in_firewall();
  const std::string path = gatewarden_bench::scratch_dir() + "/memory.bans";
  {
    const std::vector<std::string> addresses =
        ipv6 ? gatewarden_bench::ipv6_client_addresses(bans)
             : gatewarden_bench::client_addresses(bans);
    std::ofstream file(path);
    const std::string start = std::to_string(time(nullptr));
    for (const std::string& ip : addresses) file << ip << '-' << start << '\n';
  }
  double map_bytes = 0;
  {
    const std::vector<std::string> addresses =
        ipv6 ? gatewarden_bench::ipv6_client_addresses(bans)
             : gatewarden_bench::client_addresses(bans);
    const std::size_t before = heap_in_use();
    std::unordered_map<std::string, time_t> map;
    for (const std::string& ip : addresses) map.emplace(ip, 0);
    map_bytes =
        static_cast<double>(heap_in_use() - before) / static_cast<double>(bans);
  }
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  const auto manager = std::make_unique<dovrik::gatewarden>(600, 10, 5, path);
  const double ban_bytes =
      static_cast<double>(heap_in_use() - before) / static_cast<double>(bans);
  std::printf("%s %zu bans: %.1f bytes a ban, map %.1f bytes an entry, %.2f\n",
              argv[1], bans, ban_bytes, map_bytes, ban_bytes / map_bytes);
  return 0;
}
