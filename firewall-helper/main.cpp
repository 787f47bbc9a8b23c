// gatewarden-firewall: the privileged helper of the gatewarden library.
//
// A manager starts it once, through "sudo -n" with no arguments, and sends
// it requests on its standard input (firewall_request.hpp): the creation of
// the manager's nftables table, bans and lifts of elements of its sets, each
// request in one transaction, the JSON listing of the table, and the closing
// of the TCP connections of addresses and networks through the kernel's
// socket monitor (sock_diag.hpp), or with ss where the kernel cannot
// destroy sockets.  Every byte of
// every request is checked before anything runs; what breaks the form is
// refused and reported on the reply.  It reads no configuration, runs no
// shell, and ends when the manager closes its end of the pipe.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firewall/spawn.hpp"
#include "helper_service.hpp"

extern "C" {
#include <nftables/libnftables.h>
}

namespace {

// What nft or ss said on failure is cut to this length on the reply: nft
// echoes the command, which may be megabytes long.
constexpr std::size_t reported_bytes = 4096;

std::string cut_short(const char* text) {
  std::string cut(text == nullptr ? "" : text);
  if (cut.size() > reported_bytes) cut.resize(reported_bytes);
  return cut;
}

// libnftables, its output and errors kept in buffers.
class nftables_actions final : public dovrik::firewall_actions {
 public:
  nftables_actions() : context_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (context_ != nullptr && (nft_ctx_buffer_output(context_) != 0 ||
                                nft_ctx_buffer_error(context_) != 0)) {
      nft_ctx_free(context_);
      context_ = nullptr;
    }
  }
  ~nftables_actions() override {
    if (context_ != nullptr) nft_ctx_free(context_);
  }
  nftables_actions(const nftables_actions&) = delete;
  nftables_actions& operator=(const nftables_actions&) = delete;
  nftables_actions(nftables_actions&&) = delete;
  nftables_actions& operator=(nftables_actions&&) = delete;

  bool ready() const { return context_ != nullptr; }

  // One buffer, one transaction.
  bool run_nft(const std::vector<std::string>& commands,
               std::string& errors) override {
    std::string buffer;
    for (const std::string& command : commands) buffer += command + "\n";
    std::string output;
    return run(buffer, false, output, errors);
  }

  bool list_nft(const std::string& command, std::string& output,
                std::string& errors) override {
    return run(command, true, output, errors);
  }

  bool find_sockets(const std::vector<dovrik::ip_network>& /*targets*/,
                    std::vector<dovrik::tcp_socket>& sockets,
                    std::string& errors) override {
    return diag_.dump(AF_INET, sockets, errors) &&
           diag_.dump(AF_INET6, sockets, errors);
  }

  dovrik::destroy_result destroy_sockets(
      const std::vector<dovrik::tcp_socket>& sockets,
      std::string& errors) override {
    return diag_.destroy(sockets, errors);
  }

  bool run_ss(const std::vector<std::string>& arguments,
              std::string& errors) override {
    std::vector<std::string> argv{ss_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int status = dovrik::run_program(argv, errors);
    errors = cut_short(errors.c_str());
    if (status < 0 && errors.empty()) errors = "cannot start " + argv[0];
    return status == 0;
  }

 private:
  // Buffered output and errors are read, and so emptied, after each run.
  bool run(const std::string& commands, bool json, std::string& output,
           std::string& errors) {
    nft_ctx_output_set_flags(context_, json ? NFT_CTX_OUTPUT_JSON : 0);
    const bool ok = nft_run_cmd_from_buffer(context_, commands.c_str()) == 0;
    output = nft_ctx_get_output_buffer(context_);
    errors = cut_short(nft_ctx_get_error_buffer(context_));
    return ok;
  }

  // iproute2's ss, where Debian puts it with or without the merged /usr.
  static std::string ss_path() {
    return ::access("/usr/bin/ss", X_OK) == 0 ? "/usr/bin/ss" : "/bin/ss";
  }

  nft_ctx* context_;
  dovrik::sock_diag diag_;
};

}  // namespace

int main(int argc, char** /*argv*/) {
  if (argc != 1) {
    std::fputs(
        "gatewarden-firewall takes no arguments: a gatewarden manager "
        "starts it and sends it requests on its standard input\n",
        stderr);
    return 2;
  }
  nftables_actions actions;
  if (!actions.ready()) {
    std::fputs("gatewarden-firewall: cannot set up libnftables\n", stderr);
    return 1;
  }
  return dovrik::serve(STDIN_FILENO, STDOUT_FILENO, actions);
}
