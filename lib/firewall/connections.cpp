/*
 * Picks from a list of targets those that contain the remote address of a TCP socket that is not
 * listening. The kernel's two tables are loaded as text, split line by line and decoded from
 * hexadecimal into networks of full prefix length, with which each target is then compared. A
 * failed read errs towards keeping targets.
 */
#include "firewall/connections.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "descriptor_io.hpp"

namespace dovrik {

namespace {

// TCP_LISTEN, 10, as the tables print it in hexadecimal; such a socket has no peer.
constexpr const char* listening_state = "0A";

// Reads hex, 8 hexadecimal digits that the kernel printed from 4 bytes in
// host order, back into those bytes.
bool read_word(const std::string& hex, unsigned char* bytes) {
  if (hex.size() != 8) return false;
  uint32_t word = 0;
  for (const char digit : hex) {
    word <<= 4;
    if (digit >= '0' && digit <= '9')
      word |= static_cast<uint32_t>(digit - '0');
    else if (digit >= 'A' && digit <= 'F')
      word |= static_cast<uint32_t>(digit - 'A' + 10);
    else
      return false;
  }
  // On a little-endian host "0100007F" is the word 0x0100007F, stored as the bytes 7F 00 00 01,
  // which is network order.
  std::memcpy(bytes, &word, 4);
  return true;
}

// "0100007F:0016" (tcp) or 32 digits and a port (tcp6) into network.
bool read_address(const std::string& field, bool ipv6, ip_network& network) {
  const std::string::size_type colon = field.find(':');
  const std::size_t words = ipv6 ? 4 : 1;
  // Also refuses a field without a colon, such as the one in the table's heading, since npos is
  // neither 8 nor 32.
  if (colon != words * 8) return false;
  network = ip_network{};
  network.ipv6 = ipv6;
  network.prefix = ipv6 ? 128 : 32;
  for (std::size_t i = 0; i < words; ++i)
    if (!read_word(field.substr(i * 8, 8), &network.bytes[i * 4])) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0,    0,
                                           0, 0, 0, 0, 0xff, 0xff};
  // The last 4 bytes of a mapped address move to the front and the other 12 are cleared, so that
  // an IPv4 target can match a peer that a tcp6 socket serves.
  if (ipv6 && std::memcmp(network.bytes.data(), mapped, 12) == 0) {
    std::memmove(network.bytes.data(), &network.bytes[12], 4);
    std::memset(&network.bytes[4], 0, 12);
    network.ipv6 = false;
    network.prefix = 32;
  }
  return true;
}

bool read_table(const char* path, std::string& table) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = read_all(fd, table);
  ::close(fd);
  return read;
}

}  // namespace

std::vector<ip_network> remote_addresses(const std::string& table, bool ipv6) {
  std::vector<ip_network> remotes;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // "  sl  local_address rem_address   st ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    ip_network network;
    if (fields >> slot >> local >> remote >> state &&
        state != listening_state && read_address(remote, ipv6, network))
      remotes.push_back(network);
  }
  return remotes;
}

std::vector<std::string> with_connections(
    const std::vector<std::string>& targets) {
  std::vector<std::string> found;
  std::string tcp, tcp6;
  const bool readable =
      read_table("/proc/net/tcp", tcp) && read_table("/proc/net/tcp6", tcp6);
  std::vector<ip_network> remotes = remote_addresses(tcp, false);
  const std::vector<ip_network> remotes6 = remote_addresses(tcp6, true);
  remotes.insert(remotes.end(), remotes6.begin(), remotes6.end());
  for (const std::string& target : targets) {
    ip_network network;
    if (!is_firewall_target(target) || !parse_network(target, network))
      continue;
    // One unreadable table is enough to count every valid target as connected, whatever the other
    // table holds.
    bool connected = !readable;
    for (const ip_network& remote : remotes)
      if (!connected && contains(network, remote)) connected = true;
    if (connected) found.push_back(target);
  }
  return found;
}

}  // namespace dovrik
