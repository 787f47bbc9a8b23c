#include "redis_connection.hpp"

#include <sys/time.h>

namespace dovrik {

namespace {

timeval milliseconds(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

}  // namespace

redis_context connect_redis(const redis_endpoint& endpoint) {
  redis_context context(redisConnectWithTimeout(
      endpoint.host.c_str(), endpoint.port, milliseconds(connect_timeout_ms)));
  if (!context || context->err) return nullptr;
  if (redisSetTimeout(context.get(), milliseconds(command_timeout_ms)) !=
      REDIS_OK)
    return nullptr;
  redisEnableKeepAlive(context.get());
  if (!endpoint.password.empty()) {
    std::vector<std::string> words{"AUTH"};
    if (!endpoint.user.empty()) words.push_back(endpoint.user);
    words.push_back(endpoint.password);
    const redis_reply reply = run_command(context.get(), words);
    if (!reply || reply->type == REDIS_REPLY_ERROR) return nullptr;
  }
  return context;
}

namespace {

struct argument_vector {
  explicit argument_vector(const std::vector<std::string>& words) {
    argv.reserve(words.size());
    lengths.reserve(words.size());
    for (const std::string& word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
  }
  int count() const { return static_cast<int>(argv.size()); }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
};

}  // namespace

redis_reply run_command(redisContext* context,
                        const std::vector<std::string>& words) {
  argument_vector args(words);
  return redis_reply(static_cast<redisReply*>(redisCommandArgv(
      context, args.count(), args.argv.data(), args.lengths.data())));
}

std::vector<redis_reply> run_pipeline(
    redisContext* context,
    const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& words : commands) {
    argument_vector args(words);
    if (redisAppendCommandArgv(context, args.count(), args.argv.data(),
                               args.lengths.data()) != REDIS_OK) {
      return {};
    }
  }
  std::vector<redis_reply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context, &raw) != REDIS_OK) return {};
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

}  // namespace dovrik
