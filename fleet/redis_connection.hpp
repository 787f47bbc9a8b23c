// RAII for hiredis contexts and replies, opening a connection that is
// authenticated and bounded in time, and the one-line reasons of failures.

#ifndef GATEWARDEN_FLEET_REDIS_CONNECTION_HPP_
#define GATEWARDEN_FLEET_REDIS_CONNECTION_HPP_

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "redis_url.hpp"

namespace dovrik {

struct context_deleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct reply_deleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using redis_context = std::unique_ptr<redisContext, context_deleter>;
using redis_reply = std::unique_ptr<redisReply, reply_deleter>;

// How long one connection attempt and one command may take at most.
constexpr int connect_timeout_ms = 150;
constexpr int command_timeout_ms = 200;

// Opens a connection to endpoint, sends AUTH when it names a password, and
// sets the command time limit.  Returns null when any of that fails, with
// the reason in problem ("connecting to 192.0.2.5:6379: Connection
// refused", "authentication refused: WRONGPASS ..."), which never holds the
// password: neither hiredis nor Redis quotes it.
redis_context connect_redis(const redis_endpoint& endpoint,
                            std::string& problem);

// Sends one command, binary-safe, and returns its reply: null when the
// connection failed (it is of no further use then), else the reply, which
// may be an error reply.
redis_reply run_command(redisContext* context,
                        const std::vector<std::string>& words);

// Sends the commands together and returns their replies in order, all of
// them, or none when the connection failed.
std::vector<redis_reply> run_pipeline(
    redisContext* context,
    const std::vector<std::vector<std::string>>& commands);

// Sends the commands together and returns their replies when every one of
// them came and none is an error reply; otherwise none, with the first
// failure in problem, in one line, naming the command ("INCR refused:
// WRONGTYPE ...", "ZADD: no reply within 200 ms").
std::vector<redis_reply> run_all(
    redisContext* context,
    const std::vector<std::vector<std::string>>& commands,
    std::string& problem);

// Returns whether problem, as run_all() gives it, is Redis's WRONGTYPE: the
// key holds a value of another type than the command works on.
bool is_wrong_type(const std::string& problem);

// The reason of a command that failed, as run_all() gives it: reply null
// when the connection failed.
std::string command_problem(const redisContext& context,
                            const redisReply* reply,
                            const std::string& command);

}  // namespace dovrik

#endif  // GATEWARDEN_FLEET_REDIS_CONNECTION_HPP_
