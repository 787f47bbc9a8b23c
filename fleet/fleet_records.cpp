/*
 * Builds the text a fleet puts into Redis and checks the text that comes back. An announcement is
 * joined and split at a single space, which works because an origin holds hexadecimal digits only.
 */
#include "fleet_records.hpp"

#include <cctype>
#include <cstdint>
#include <random>

#include "address.hpp"

namespace dovrik {

namespace {

constexpr std::size_t origin_length = 16;

bool is_origin(const std::string& text) {
  if (text.size() != origin_length) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) ||
        std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_fleet_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' &&
        c != '-')
      return false;
  }
  return true;
}

// Members are initialised in the order of their declaration, so prefix must stay declared before
// bans and channel, which are built from it.
fleet_keys::fleet_keys(const std::string& fleet_name)
    : prefix("gatewarden:" + fleet_name + ":"),
      bans(prefix + "bans"),
      channel(prefix + "announce") {}

std::string random_origin() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string origin;
  for (std::size_t i = 0; i < origin_length; ++i)
    origin += "0123456789abcdef"[digit(device)];
  return origin;
}

std::string announcement(const std::string& origin, const std::string& ip) {
  return origin + " " + ip;
}

bool parse_announcement(const std::string& message, std::string& origin,
                        std::string& ip) {
  // The first space ends the origin; any later one stays in ip and makes is_ip_literal() decide.
  // Both outputs are overwritten before the check, so they count only after true.
  const std::size_t space = message.find(' ');
  if (space == std::string::npos) return false;
  origin = message.substr(0, space);
  ip = message.substr(space + 1);
  return is_origin(origin) && is_ip_literal(ip);
}

}  // namespace dovrik
