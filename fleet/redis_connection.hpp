// RAII for hiredis contexts and replies, and opening a connection that is
// authenticated and bounded in time.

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
// sets the command time limit.  Returns null when any of that fails; the
// reason is not kept, as it might quote the password.
redis_context connect_redis(const redis_endpoint& endpoint);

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

}  // namespace dovrik

#endif  // GATEWARDEN_FLEET_REDIS_CONNECTION_HPP_
