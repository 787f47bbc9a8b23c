#include "firewall/nftables.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "address.hpp"
#include "firewall/firewall_request.hpp"
#include "firewall/nft_listing.hpp"
#include "quoted.hpp"

namespace dovrik {

namespace {

// How many addresses a log line names at most.
constexpr std::size_t named_in_log = 10;
// How much of a request a log line shows.
constexpr std::size_t shown_request_bytes = 300;

std::string checked_table_name(std::string table) {
  if (!is_nft_table_name(table))
    throw std::invalid_argument(
        "gatewarden: the nftables table " + quoted(table) +
        " is neither \"gatewarden\" nor \"gatewarden_\" and 1 to 16 "
        "of a-z and 0-9");
  return table;
}

// Where nft's listing shows a ban target: its family, whether a network,
// and its spelling.  False for a text that is neither an address literal nor
// a network that the library bans.
bool listed_as(const std::string& ip, bool& ipv6, bool& network,
               std::string& element) {
  ip_network parsed;
  if (!is_firewall_target(ip) || !parse_network(ip, parsed)) return false;
  ipv6 = parsed.ipv6;
  network = parsed.prefix != (parsed.ipv6 ? 128u : 32u);
  element = network_text(parsed);
  return true;
}

// "gatewarden-firewall: ban gatewarden 192.0.2.1 60" for the log, cut short.
std::string request_line(const firewall_request& request) {
  const std::vector<std::string> lines = encode_request(request);
  std::string line = lines.empty() ? std::string() : lines.front();
  if (!line.empty()) line.pop_back();
  if (line.size() > shown_request_bytes)
    line = line.substr(0, shown_request_bytes) + "...";
  return "gatewarden-firewall: " + line;
}

// nft's answer when a command names a table, set or chain that is not
// there: a flushed ruleset ("nft flush ruleset", as nftables.service runs
// at each start and reload) or a deleted table.  The library's commands
// name no element that may be missing: they add each before they delete it.
bool names_missing_object(const std::string& errors) {
  return errors.find("No such file or directory") != std::string::npos;
}

// The first line of nft's complaint, which goes on to echo the command.
std::string first_line(const std::string& errors) {
  return errors.substr(0, errors.find('\n'));
}

// "192.0.2.1, 192.0.2.2 and 3 more" for the log.
std::string some_of(const std::vector<std::string>& ips) {
  std::string named;
  for (std::size_t i = 0; i < ips.size() && i < named_in_log; ++i)
    named += (i == 0 ? "" : ", ") + ips[i];
  if (ips.size() > named_in_log)
    named += " and " + std::to_string(ips.size() - named_in_log) + " more";
  return named;
}

std::string some_of(const std::vector<timed_ban>& bans) {
  std::vector<std::string> ips;
  ips.reserve(std::min(bans.size(), named_in_log));
  for (std::size_t i = 0; i < bans.size() && i < named_in_log; ++i)
    ips.push_back(bans[i].ip);
  std::string named = some_of(ips);
  if (bans.size() > named_in_log)
    named += " and " + std::to_string(bans.size() - named_in_log) + " more";
  return named;
}

// Whether the listing shows the four sets and the chain's drop of each.
bool complete(const nft_listing& listing) {
  for (const auto& family : listing.sets)
    for (const nft_listing::set_state& set : family)
      if (!set.present || !set.dropped) return false;
  return true;
}

// "ban of 192.0.2.1, 192.0.2.2" for the log.
std::string bans_of(const std::vector<timed_ban>& bans) {
  std::string what = "ban of ";
  for (std::size_t i = 0; i < bans.size(); ++i)
    what += (i == 0 ? "" : ", ") + bans[i].ip;
  return what;
}

}  // namespace

nftables_firewall::nftables_firewall(std::string table, const event_log& log)
    : table_(checked_table_name(std::move(table))),
      log_(log),
      helper_(log),
      element_batches([this](const std::vector<element_request*>& batch) {
        add_elements(batch);
      }),
      cut_batches(
          [this](const std::vector<const std::vector<std::string>*>& batch) {
            cut(batch);
          }) {
  if (!make_table("setting up the table inet " + table_))
    throw std::runtime_error(
        "gatewarden: cannot create the nftables table inet " + table_ +
        " through the firewall helper \"sudo -n " + firewall_helper_path() +
        "\"");
}

std::vector<rule_insertion> nftables_firewall::insert_deny_rules(
    const std::vector<timed_ban>& bans) {
  // The helper takes no loopback address in any form, which
  // is_firewall_target() lets by.
  const auto takes = [](const std::string& ip) {
    return is_firewall_target(ip) && is_helper_target(firewall_address(ip));
  };
  std::vector<timed_ban> targets;
  for (const timed_ban& ban : bans)
    if (takes(ban.ip)) targets.push_back(ban);
  element_request mine{&targets};
  if (!targets.empty()) element_batches.run(mine);
  std::vector<rule_insertion> results;
  results.reserve(bans.size());
  for (const timed_ban& ban : bans)
    results.push_back(mine.ok && takes(ban.ip) ? rule_insertion::inserted
                                               : rule_insertion::failed);
  return results;
}

void nftables_firewall::add_elements(
    const std::vector<element_request*>& batch) {
  std::vector<timed_ban> bans;
  for (const element_request* request : batch)
    bans.insert(bans.end(), request->bans->begin(), request->bans->end());
  // One transaction: all are confirmed, or none.
  const bool ok = add_bans(bans_of(bans), bans);
  for (element_request* request : batch) request->ok = ok;
}

bool nftables_firewall::add_bans(const std::string& what,
                                 const std::vector<timed_ban>& bans,
                                 firewall_verb verb) {
  if (bans.empty()) return true;
  firewall_request request{verb, table_, {}};
  request.targets.reserve(bans.size());
  for (const timed_ban& ban : bans)
    request.targets.push_back({firewall_address(ban.ip), ban.seconds});
  return run_in_table(what, request);
}

void nftables_firewall::close_connections(const std::vector<std::string>& ips) {
  if (!ips.empty()) cut_batches.run(ips);
}

void nftables_firewall::cut(
    const std::vector<const std::vector<std::string>*>& batch) {
  std::vector<std::string> banned;
  for (const std::vector<std::string>* ips : batch)
    banned.insert(banned.end(), ips->begin(), ips->end());
  // Their elements stand already, so no new connection can come between
  // the helper's look at the sockets and its cut; it looks once for all.
  firewall_request cut{firewall_verb::cut, {}, {}};
  cut.targets.reserve(banned.size());
  for (const std::string& ip : banned)
    cut.targets.push_back({firewall_address(ip), 0});
  if (cut.targets.empty()) return;
  const helper_reply reply = helper_.call(cut);
  log_.command("closing the connections of " + some_of(banned),
               request_line(cut), "", reply.text,
               reply.status == reply_status::done);
}

// Added alone, not taken away and added again as a ban is: at a start with
// a million bans listed the kernel's work is most of the time.  One that
// fails is still listed, lifted in due time, and put back by the sweeper's
// check meanwhile.
void nftables_firewall::restore(const std::vector<timed_ban>& bans) {
  add_bans(
      "restoring " + std::to_string(bans.size()) + " bans: " + some_of(bans),
      bans, firewall_verb::restore);
}

std::vector<bool> nftables_firewall::delete_deny_rules(
    const std::vector<std::string>& ips) {
  firewall_request lift{firewall_verb::lift, table_, {}};
  std::vector<std::string> lifted;
  for (const std::string& ip : ips)
    if (is_firewall_target(ip)) {
      lift.targets.push_back({firewall_address(ip), 0});
      lifted.push_back(ip);
    }
  // One transaction: all are confirmed, or none.
  const bool ok =
      !lift.targets.empty() && run_in_table("lift of " + some_of(lifted), lift);
  std::vector<bool> results;
  results.reserve(ips.size());
  for (const std::string& ip : ips)
    results.push_back(ok && is_firewall_target(ip));
  return results;
}

bool nftables_firewall::make_table(const std::string& what) {
  const firewall_request request{firewall_verb::table, table_, {}};
  const helper_reply reply = helper_.call(request);
  const bool done = reply.status == reply_status::done;
  log_.command(what, request_line(request), "", reply.text, done);
  return done;
}

bool nftables_firewall::run_in_table(const std::string& what,
                                     const firewall_request& request) {
  helper_reply reply = helper_.call(request);
  if (reply.status == reply_status::done) return true;
  if (reply.status != reply_status::failed ||
      !names_missing_object(reply.text)) {
    log_.command(what, request_line(request), "", reply.text, false);
    return false;
  }
  log_.report("table_missing",
              what + ": nft found the table inet " + table_ +
                  " or a set of it missing (" + quoted(first_line(reply.text)) +
                  "); making the table again and trying once more");
  if (!make_table(what + ": making the table again")) return false;
  reply = helper_.call(request);
  const bool done = reply.status == reply_status::done;
  log_.command(what, request_line(request), "", reply.text, done);
  return done;
}

std::vector<timed_ban> nftables_firewall::put_back_missing(
    const std::function<std::vector<timed_ban>()>& listed) {
  const std::string what = "check of the table inet " + table_;
  const firewall_request list{firewall_verb::list, table_, {}};
  const helper_reply reply = helper_.call(list);
  nft_listing listing;
  if (reply.status != reply_status::done &&
      (reply.status != reply_status::failed ||
       !names_missing_object(reply.text))) {
    log_.command(what, request_line(list), "", reply.text, false);
    return {};
  }
  if (reply.status != reply_status::done) {
    log_.report("table_missing", what + ": the table is gone (" +
                                     quoted(first_line(reply.text)) +
                                     "); making it again");
    if (!make_table(what + ": making the table again")) return {};
  } else if (!parse_nft_listing(reply.text, table_, listing)) {
    log_.report("listing_unreadable",
                what + ": nft's listing of the table could not be read (" +
                    std::to_string(reply.text.size()) +
                    " bytes that are not the JSON that nft writes)");
    return {};
  } else if (!complete(listing)) {
    log_.report("table_incomplete",
                what +
                    ": a set of the table or a rule of its chain is missing; "
                    "making the table again");
    if (!make_table(what + ": making the table again")) return {};
  }
  std::vector<timed_ban> missing;
  const std::vector<timed_ban> bans = listed();
  for (const timed_ban& ban : bans) {
    bool ipv6 = false;
    bool network = false;
    std::string element;
    if (listed_as(ban.ip, ipv6, network, element) &&
        listing.sets[ipv6][network].elements.count(element) == 0)
      missing.push_back(ban);
  }
  if (missing.empty()) return {};
  log_.report("bans_put_back",
              what + ": " + std::to_string(missing.size()) + " of the " +
                  std::to_string(bans.size()) +
                  " bans listed are missing from the table; putting them back "
                  "with the time each has left: " +
                  some_of(missing));
  add_bans("putting back " + std::to_string(missing.size()) + " bans", missing);
  return missing;
}

}  // namespace dovrik
