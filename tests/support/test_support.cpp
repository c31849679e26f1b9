/*
 * Gives tests scratch directories, runs the relmat binary in a child process and reads back what
 * was written. A test puts its inputs in a TempDir; run_relmat_in forks, applies the RunOptions in
 * the child before the exec, and the parent waits and gathers status, peak memory and output. The
 * output passes through two hidden files in the run directory, removed before returning. The
 * remaining helpers turn files, console text and errors into strings that can be compared.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/error.hpp"

namespace relmat::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("relmat-test-" + std::to_string(rd()));
    // False means the name is already taken, so another is drawn; other failures throw at once.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overloads keep the destructor from throwing; without owner rights the directory
  // could not be listed or emptied.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Folders a test made read-only hold files too.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Separate from `ec`, which ends the loop: one entry that fails must not stop the walk.
    std::error_code ignored;
    // Links are left out because changing permissions follows them to a target that may lie
    // outside the directory. A folder is opened up here before the increment descends into it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string TempDir::read(const std::string& name) const { return read_file(path_ / name); }
bool TempDir::exists(const std::string& name) const { return fs::exists(path_ / name); }

std::string CapturedConsole::text() {
  // Closed first so that all records are in the file when it is read; nothing may be written to
  // `out` afterwards.
  file.close();
  return dir.read("console");
}

std::string with_working_directory(const std::string& message, const std::filesystem::path& dir) {
  const std::string note = " (looked for in the working directory, " +
                           std::filesystem::canonical(dir).string() +
                           ": relative names are relative to it)";
  std::string r = message;
  const std::size_t at = r.find("{cwd}");
  // 5 is the length of "{cwd}"; only its first occurrence is replaced, and a message without it
  // comes back unchanged.
  if (at != std::string::npos) r.replace(at, 5, note);
  return r;
}

std::string error_of(const std::function<void()>& f, int status) {
  try {
    f();
  } catch (const Error& e) {
    // A wrong status fails the test but still returns the message; exceptions of other types pass
    // through to the caller.
    EXPECT_EQ(e.status(), status);
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

std::string gunzip(const std::filesystem::path& p) {
  BGZF* f = bgzf_open(p.c_str(), "r");
  if (!f) return "<cannot open " + p.string() + ">";
  std::string all;
  std::vector<char> buf(std::size_t{1} << 16);
  // bgzf_read returns 0 at the end and a negative value on error, and either ends the loop.
  for (ssize_t r; (r = bgzf_read(f, buf.data(), buf.size())) > 0;)
    all.append(buf.data(), static_cast<std::size_t>(r));
  bgzf_close(f);
  return all;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

RunResult run_relmat_in(const fs::path& dir, const RunOptions& options) {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  // Built before the fork: the child of a threaded test must not allocate.
  std::vector<char*> argv{const_cast<char*>("relmat")};
  // The pointers refer to the strings in `options`, which outlive the exec.
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Status 127 marks a setup step or exec that failed. _exit keeps the child from running the
    // parent's exit handlers or flushing its copied buffers.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    int o = -1;
    if (options.stdout_to == Stdout::kBrokenPipe) {
      int p[2];
      if (pipe(p) == 0) {
        // With no reader left, a write to the pipe raises SIGPIPE, or fails with EPIPE if that
        // signal is ignored.
        close(p[0]);
        o = p[1];
      }
    } else {
      o = options.stdout_to == Stdout::kDevFull
              ? open("/dev/full", O_WRONLY)
              : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int e = options.stderr_fd >= 0 ? dup(options.stderr_fd)
                                         : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    close(in);
    close(o);
    close(e);
    // Closed only after the opens above, which could otherwise have been given descriptor 1.
    if (options.stdout_to == Stdout::kClosed) close(1);
    if (options.file_size_limit > 0) {
      const rlimit lim{options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
    }
    if (options.address_space > 0) {
      const rlimit lim{options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
    }
    if (options.unprivileged && geteuid() == 0) {
      // Last, once the descriptors are open: from here on permissions count.
      const gid_t nogroup = 65534;
      // Groups go before the user: after setuid the process no longer has the right to change
      // them.
      if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(kUnprivilegedUser) != 0)
        _exit(127);
      if (access(RELMAT_BINARY, X_OK) != 0) _exit(kUnprivilegedCannotRun);
    }
    // A pending alarm survives exec, so a hanging run dies of SIGALRM, giving status 128 + 14 =
    // 142 on Linux.
    alarm(options.timeout_s);
    execv(RELMAT_BINARY, argv.data());
    _exit(127);
  }
  int ws = 0;
  rusage ru{};
  if (options.signal > 0) {
    // Polls for the first of the files, then interrupts the run while it writes.
    bool sent = false;
    // wait4 returns 0 while the child runs. The signal goes out once at most, and not at all if
    // the run ends before one of the files is seen.
    while (wait4(pid, &ws, WNOHANG, &ru) == 0) {
      if (!sent) {
        for (const std::string& f : options.signal_when) {
          if (fs::exists(dir / f)) {
            kill(pid, options.signal);
            sent = true;
            break;
          }
        }
      }
      usleep(200);
    }
  } else {
    wait4(pid, &ws, 0, &ru);
  }
  RunResult r;
  // Death by a signal is reported as shells do: SIGKILL (9) gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.max_rss_kb = static_cast<std::uint64_t>(ru.ru_maxrss);
  r.out = read_file(out);
  r.err = read_file(err);
  // With stderr_fd set, a later run here would otherwise read this old file as its own standard
  // error.
  fs::remove(out);
  fs::remove(err);
  return r;
}

std::string mask_console(const std::string& console) {
  std::istringstream in(console);
  std::string line, result;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (n == 3 || n == 5 || n == 6) {
      line = " <credit line>";
    } else if (line.rfind(" Time used for", 0) == 0 && line.size() >= 24) {
      // The last 24 characters hold the time: a line of 40 keeps its first 16. The size test above
      // keeps the subtraction from wrapping.
      line = line.substr(0, line.size() - 24) + "<time>";
    }
    result += line;
    result += '\n';
  }
  return result;
}

}  // namespace relmat::test
