#include "support/run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/spawn.hpp"

namespace quarnel::test {

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  const Spawned child = spawn(program, args, options.env, options.cwd);
  RunResult result;
  std::size_t written = 0;
  int in_fd = child.in;
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = child.out, err_fd = child.err;
  if (options.stderr_closed) {
    close(err_fd);
    err_fd = -1;
  }
  if (options.stdout_closed) {
    close(out_fd);
    out_fd = -1;
  }
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  bool killed = false;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    int wait_ms = -1;
    if (deadline && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        kill(child.pid, SIGKILL);
        killed = true;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_status(status);
  return result;
}

RunResult run_quarnel(const std::vector<std::string>& args, const RunOptions& options) {
  return run(QUARNEL_BINARY, args, options);
}

std::optional<Command> unprivileged_quarnel(const std::vector<std::string>& args) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (geteuid() != 0) return Command{QUARNEL_BINARY, args};
  if (access(kSetpriv, X_OK) != 0) return std::nullopt;
  Command command{kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", QUARNEL_BINARY}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::filesystem::path fixtures_dir() { return std::filesystem::path(QUARNEL_SOURCE_DIR) / "tests" / "fixtures"; }

}  // namespace quarnel::test
