#include "helper_service.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "address.hpp"
#include "descriptor_io.hpp"
#include "firewall/firewall_request.hpp"
#include "firewall/nft_commands.hpp"

namespace dovrik {

namespace {

// An ss filter of this many addresses takes about as long as one of one.
constexpr std::size_t cut_addresses = 500;
constexpr std::size_t read_bytes = std::size_t{64} * 1024;

std::vector<std::string> target_texts(const firewall_request& request) {
  std::vector<std::string> texts;
  texts.reserve(request.targets.size());
  for (const firewall_target& target : request.targets)
    texts.push_back(target.target);
  return texts;
}

// Closes the connections of the request's targets: one dump of the host's
// sockets for all of them, then one destroy of those whose remote address
// a target holds; ss, for the targets that have any, where the kernel has
// no destroy.
reply_status cut(const firewall_request& request, firewall_actions& actions,
                 std::string& text) {
  std::vector<ip_network> targets;
  targets.reserve(request.targets.size());
  for (const firewall_target& target : request.targets) {
    ip_network network;
    if (!parse_network(target.target, network)) return reply_status::refused;
    targets.push_back(network);
  }
  std::vector<tcp_socket> sockets;
  if (!actions.find_sockets(targets, sockets, text))
    return reply_status::failed;
  const target_matcher matcher(targets);
  std::vector<tcp_socket> connected;
  std::vector<bool> has_socket(targets.size(), false);
  for (const tcp_socket& socket : sockets) {
    const long target = matcher.match(socket);
    if (target < 0) continue;
    connected.push_back(socket);
    has_socket[static_cast<std::size_t>(target)] = true;
  }
  if (connected.empty()) return reply_status::done;
  switch (actions.destroy_sockets(connected, text)) {
    case destroy_result::done:
      return reply_status::done;
    case destroy_result::failed:
      return reply_status::failed;
    case destroy_result::unsupported:
      break;
  }
  std::vector<std::string> with_sockets;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (has_socket[i]) with_sockets.push_back(request.targets[i].target);
  text = "the kernel cannot destroy sockets (EOPNOTSUPP): closed with ss\n";
  bool ok = true;
  for (std::size_t i = 0; i < with_sockets.size(); i += cut_addresses) {
    const auto begin = with_sockets.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end =
        with_sockets.begin() + static_cast<std::ptrdiff_t>(std::min(
                                   with_sockets.size(), i + cut_addresses));
    std::vector<std::string> arguments = cut_arguments({begin, end});
    arguments.erase(arguments.begin());
    std::string errors;
    if (!actions.run_ss(arguments, errors)) {
      ok = false;
      text += errors;
    }
  }
  return ok ? reply_status::done : reply_status::failed;
}

// Carries out request, which decode_request() read; the reply's text into
// text.
reply_status carry_out(const firewall_request& request,
                       firewall_actions& actions, std::string& text) {
  switch (request.verb) {
    case firewall_verb::table:
      return actions.run_nft({nft_table_command(request.table)}, text)
                 ? reply_status::done
                 : reply_status::failed;
    case firewall_verb::ban:
    case firewall_verb::restore: {
      std::vector<timed_ban> bans;
      bans.reserve(request.targets.size());
      for (const firewall_target& target : request.targets)
        bans.push_back({target.target, target.seconds});
      return actions.run_nft(request.verb == firewall_verb::ban
                                 ? nft_ban_commands(request.table, bans)
                                 : nft_restore_commands(request.table, bans),
                             text)
                 ? reply_status::done
                 : reply_status::failed;
    }
    case firewall_verb::lift:
      return actions.run_nft(
                 nft_lift_commands(request.table, target_texts(request)), text)
                 ? reply_status::done
                 : reply_status::failed;
    case firewall_verb::list: {
      std::string output;
      std::string errors;
      if (!actions.list_nft(nft_listing_command(request.table), output,
                            errors)) {
        text = std::move(errors);
        return reply_status::failed;
      }
      text = std::move(output);
      return reply_status::done;
    }
    case firewall_verb::cut:
      return cut(request, actions, text);
  }
  return reply_status::refused;
}

bool answer(int out, reply_status status, const std::string& text) {
  return write_all(out, reply_head(status, text.size()) + text);
}

}  // namespace

int serve(int in, int out, firewall_actions& actions) {
  std::string pending;
  std::size_t scanned = 0;  // pending holds no "\n" before this
  bool too_long = false;    // the bytes up to the next "\n" are dropped
  std::array<char, read_bytes> buffer{};
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;  // the manager closed the pipe
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    for (std::string::size_type end;
         (end = pending.find('\n', scanned)) != std::string::npos;
         scanned = 0) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (too_long) {
        too_long = false;
        continue;
      }
      firewall_request request;
      std::string text;
      const reply_status status = decode_request(line, request, text)
                                      ? carry_out(request, actions, text)
                                      : reply_status::refused;
      if (!answer(out, status, text)) return 1;
    }
    scanned = pending.size();
    if (!too_long && pending.size() >= max_request_bytes) {
      too_long = true;
      if (!answer(out, reply_status::refused,
                  "the request is longer than " +
                      std::to_string(max_request_bytes) + " bytes"))
        return 1;
    }
    if (too_long) {
      pending.clear();
      scanned = 0;
    }
  }
}

}  // namespace dovrik
