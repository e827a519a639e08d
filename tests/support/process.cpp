// Child process runner for process tests (see process.h): fork, redirect
// stdin to /dev/null and stdout into a pipe, exec, read until end of output,
// wait.
#include "support/process.h"

#include "support/files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd) {
  // exit_code stays -1 when the pipe or fork fails, and when the child dies from a signal, since
  // only WIFEXITED sets it.
  ProcessResult result{-1, ""};
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    // 126 marks a failed redirection or chdir before exec, 127 an execv that returned.
    if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    // The child drops both pipe ends once stdout is a copy of the write end, so the parent sees
    // end of file when the child's stdout closes.
    close(fds[0]);
    close(fds[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes argv[0] as a path; there is no PATH search.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write end, or read would never see end of file.
  close(fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // An interrupted wait is retried until the child is reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

ProcessResult run_tarvel(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{TARVEL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir.path);
}
