// Any bytes as an address text: a text without ':' is an address exactly when
// inet_pton() reads it as IPv4; whatever the address check accepts consists
// of hexadecimal digits, '.' and ':' only, and inet_pton() reads it whole as
// an IPv4 or IPv6 address; whatever the firewall check accepts is such an
// address, or one with '/' and a prefix length, and names it in a spelling
// that is its own key; whatever that check rejects never reaches a command
// line.  The text without its zone index is the text itself, or an IPv6
// literal that the text starts with, followed by '%' and a zone of an
// interface name's bytes.
//
// A stand-in "sudo" first on PATH leaves a mark when a firewall command runs,
// so a rejected text that got as far as the shell is caught.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "address.hpp"
#include "firewall/firewall.hpp"
#include "temp_dir.hpp"

namespace {

std::string mark_path;

void check(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_address: %s: \"%s\" (%zu bytes)\n", what,
               text.c_str(), text.size());
  abort();
}

bool reads_whole(int family, const std::string& text) {
  in6_addr buffer{};
  return inet_pton(family, text.c_str(), &buffer) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const gatewarden_support::temp_dir dir("/tmp", "gatewarden-fuzz");
  mark_path = dir.file("ran");
  const std::string stand_in = dir.file("sudo");
  std::ofstream(stand_in) << "#!/bin/sh\ntouch '" << mark_path << "'\n";
  chmod(stand_in.c_str(), 0755);
  const char* path = getenv("PATH");
  setenv("PATH", (dir.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
         1);
  // The mark must show when a command does run.
  dovrik::insert_deny_rule("192.0.2.1");
  if (unlink(mark_path.c_str()) != 0) {
    std::fprintf(stderr, "fuzz_address: the stand-in sudo left no mark\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string address = dovrik::without_zone(text);
  if (address != text) {
    const std::string zone = text.substr(address.size() + 1);
    check(text.compare(0, address.size() + 1, address + "%") == 0 &&
              address.find(':') != std::string::npos &&
              dovrik::is_ip_literal(address) && !zone.empty() &&
              zone.size() <= 15 &&
              zone.find_first_of("/:%") == std::string::npos &&
              std::all_of(zone.begin(), zone.end(),
                          [](char byte) { return byte > ' ' && byte < 0x7f; }),
          "took off what is no zone of an IPv6 address", text);
  }
  // Dotted quads are read by a reader of the library's own: it must take
  // exactly what inet_pton() takes, no more and no less.
  if (text.find(':') == std::string::npos &&
      text.find('\0') == std::string::npos)
    check(dovrik::is_ip_literal(text) == reads_whole(AF_INET, text),
          "read a dotted quad otherwise than inet_pton()", text);
  // So are IPv6 literals: the same texts, read into the same bytes (a mapped
  // address into the IPv4 address that it maps).
  if (text.find(':') != std::string::npos &&
      text.find('\0') == std::string::npos) {
    in6_addr expected{};
    const bool pton = inet_pton(AF_INET6, text.c_str(), &expected) == 1;
    dovrik::ip_network read;
    check(dovrik::parse_address(text, read) == pton,
          "read an IPv6 literal otherwise than inet_pton()", text);
    if (pton) {
      const unsigned char* const bytes = expected.s6_addr;
      check(read.ipv6 ? std::equal(bytes, bytes + 16, read.bytes.begin())
                      : std::equal(bytes + 12, bytes + 16, read.bytes.begin()),
            "read an IPv6 literal into other bytes than inet_pton()", text);
    }
  }
  if (dovrik::is_ip_literal(text)) {
    check(
        text.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos,
        "accepted a text with other characters", text);
    check(reads_whole(AF_INET, text) || reads_whole(AF_INET6, text),
          "accepted a text that inet_pton() does not read", text);
  }
  if (dovrik::is_firewall_target(text)) {
    const std::size_t slash = text.find('/');
    check(dovrik::is_ip_literal(text.substr(0, slash)) &&
              (slash == std::string::npos ||
               text.find_first_not_of("0123456789", slash + 1) ==
                   std::string::npos),
          "accepted a target that is no address with a prefix", text);
    const std::string named = dovrik::firewall_address(text);
    check(dovrik::is_firewall_target(named) &&
              dovrik::firewall_address(named) == named,
          "named a target in a spelling that is not its own key", text);
    return 0;
  }
  // Rejected: neither command may start a shell for it.
  check(!dovrik::insert_deny_rule(text), "a ban of a rejected text succeeded",
        text);
  check(!dovrik::delete_deny_rule(text), "a lift of a rejected text succeeded",
        text);
  check(access(mark_path.c_str(), F_OK) != 0,
        "a rejected text reached the shell", text);
  return 0;
}
