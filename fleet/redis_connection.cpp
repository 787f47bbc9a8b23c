/*
 * Opens Redis connections through hiredis, sends commands over them, and turns failures into
 * one-line reasons. connect_redis() hands out a context only after the time limit is set and any
 * password accepted. Commands then go out singly through run_command() or together through
 * run_pipeline(), on which run_all() adds the check for error replies. A null reply or an empty
 * result leaves the cause in the context, so the reason must be read before the context is freed.
 */
#include "redis_connection.hpp"

#include <sys/time.h>

#include <cstring>

namespace dovrik {

namespace {

// Splits into whole seconds and the remainder in microseconds: 200 gives 0 s and 200000 us, 1500
// gives 1 s and 500000 us.
timeval milliseconds(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

// Redis's error texts are one line already; hiredis's may not be, and a
// reason is always one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::string context_problem(const redisContext& context) {
  // hiredis reports a command that ran out of time as the socket's EAGAIN.
  if (context.err == REDIS_ERR_IO &&
      std::strstr(context.errstr, "temporarily unavailable") != nullptr) {
    return "no reply within " + std::to_string(command_timeout_ms) + " ms";
  }
  return one_line(context.errstr);
}

}  // namespace

redis_context connect_redis(const redis_endpoint& endpoint,
                            std::string& problem) {
  // An IPv6 host has colons of its own, so brackets keep the port apart: "::1" with 6379 reads
  // "[::1]:6379".
  const std::string where =
      "connecting to " +
      (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]"
                                                    : endpoint.host) +
      ":" + std::to_string(endpoint.port) + ": ";
  redis_context context(redisConnectWithTimeout(
      endpoint.host.c_str(), endpoint.port, milliseconds(connect_timeout_ms)));
  // hiredis returns null only when it cannot allocate the context; other connection failures come
  // as a context with err set, hence the two checks.
  if (!context) {
    problem = where + "out of memory";
    return nullptr;
  }
  if (context->err) {
    problem = where + one_line(context->errstr);
    return nullptr;
  }
  // Set before AUTH is sent, so that a server which accepts the connection but never answers
  // cannot hold up the login either.
  if (redisSetTimeout(context.get(), milliseconds(command_timeout_ms)) !=
      REDIS_OK) {
    problem = where + context_problem(*context);
    return nullptr;
  }
  redisEnableKeepAlive(context.get());
  if (!endpoint.password.empty()) {
    std::vector<std::string> words{"AUTH"};
    // AUTH with the password alone logs in as Redis's default user; the form with two arguments
    // names an ACL user.
    if (!endpoint.user.empty()) words.push_back(endpoint.user);
    words.push_back(endpoint.password);
    const redis_reply reply = run_command(context.get(), words);
    if (!reply) {
      problem = where + "AUTH: " + context_problem(*context);
      return nullptr;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      problem = "authentication refused: " +
                one_line(std::string(reply->str, reply->len));
      return nullptr;
    }
  }
  return context;
}

namespace {

// Points into the caller's words without copying them, so words must outlive it, unchanged. The
// lengths go along because a word may hold zero bytes.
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
  // Appending formats each command into the context's output buffer, so args may end with each
  // turn; the first redisGetReply() then sends them all.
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
    // One failed read discards the replies already collected, yet Redis may have carried out some
    // or all of the commands.
    if (redisGetReply(context, &raw) != REDIS_OK) return {};
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

std::string command_problem(const redisContext& context,
                            const redisReply* reply,
                            const std::string& command) {
  if (!reply) return command + ": " + context_problem(context);
  if (reply->type == REDIS_REPLY_ERROR) {
    return command +
           " refused: " + one_line(std::string(reply->str, reply->len));
  }
  return command + ": unexpected reply";
}

std::vector<redis_reply> run_all(
    redisContext* context,
    const std::vector<std::vector<std::string>>& commands,
    std::string& problem) {
  std::vector<redis_reply> replies = run_pipeline(context, commands);
  // run_pipeline() gives all replies or none, so the reason names the first command, whichever of
  // them went unanswered.
  if (replies.size() != commands.size()) {
    problem = command_problem(*context, nullptr,
                              commands.empty() ? "" : commands.front().front());
    return {};
  }
  // A refused command does not stop the ones sent after it: they have run even though the caller
  // gets no replies.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i]->type == REDIS_REPLY_ERROR) {
      problem = command_problem(*context, replies[i].get(), commands[i][0]);
      return {};
    }
  }
  return replies;
}

// Depends on the wording of command_problem(), which puts " refused: " directly before Redis's
// text, and that text begins with its error code.
bool is_wrong_type(const std::string& problem) {
  return problem.find(" refused: WRONGTYPE") != std::string::npos;
}

}  // namespace dovrik
