/*
 * Wraps the system calls for the process environment, signals, resource limits, terminals, Unix
 * sockets and /proc, mostly turning failures into a Result that carries the errno. Most functions
 * stand alone. The exceptions are the shutdown-on-signal functions, which share two global
 * variables with a signal handler, and the readers of /proc/PID/stat, which share statFields. Some
 * lookups report a failure as an empty or false result instead of an error.
 */
#include "internal/platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/platform/files.h"

namespace tesk::platform {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

uid_t UserID() { return ::getuid(); }

// Starts with PATH_MAX bytes and doubles the buffer for as long as getcwd reports ERANGE, so a
// deeper directory still fits. The result is then cut at its terminating NUL.
Result<std::string> Getcwd() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(SysError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(SysError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating NUL; its return value is the only source of the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool IsTerminal(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

int TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool UnixSocketAnswers(const std::string& path, std::chrono::milliseconds timeout, pid_t* peer) {
  // Cleared before any early return, so the caller never reads an old PID after a failure.
  if (peer != nullptr) *peer = 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, so one that fills sun_path exactly is
  // refused too.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  // Read before the wait for data, so that a listener which accepts but stays silent can still be
  // identified by its PID.
  if (peer != nullptr) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) *peer = cred.pid;
  }
  // The time allowed starts once the connection is made and covers the wait for the first byte.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out again on each round, so an interrupted poll does not lengthen the total wait.
    // Rounding up keeps a remainder below one millisecond from becoming a zero timeout, and the
    // max with 0 below matters because a negative timeout makes poll wait for good.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p = {fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    // poll also reports a connection that the other side has closed. recv then returns 0, which
    // counts as no answer.
    return ::recv(fd.get(), &c, 1, MSG_PEEK) == 1;
  }
}

// Signal 0 sends nothing and only checks that the process exists and may be signalled.
int SendSignal(pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; }

namespace {
// These two translate between the platform's RLIM_INFINITY and UINT64_MAX, so that callers deal
// with a single value for "unlimited".
uint64_t fromRlim(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }
rlim_t toRlim(uint64_t v) { return v == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(v); }
}  // namespace

Result<OpenFileLimit> GetOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return std::unexpected(SysError("getrlimit", "", errno));
  return OpenFileLimit{.Soft = fromRlim(rl.rlim_cur), .Hard = fromRlim(rl.rlim_max)};
}

Result<> SetOpenFileSoftLimit(uint64_t soft) {
  struct rlimit rl;
  // setrlimit sets both limits at once, so the current hard limit is read first and handed back
  // unchanged. A soft limit above it makes setrlimit fail.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return std::unexpected(SysError("getrlimit", "", errno));
  rl.rlim_cur = toRlim(soft);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
    return std::unexpected(SysError("setrlimit", "", errno));
  return {};
}

Result<std::vector<std::string>> ProcessCmdline(pid_t pid) {
  auto data = TESK_TRY(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  size_t start = 0;
  while (start < data.size()) {
    // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". A last argument
    // without its NUL runs to the end of the data, and an empty file gives an empty list.
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Result<Fd> ListenUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path is refused with the same error as one that is too long.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(SysError("bind", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd low(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!low.valid()) return std::unexpected(SysError("socket", path, errno));
  // Kept above the numbers children are handed descriptors at (3 and up), so
  // that giving it to one is always a real dup2, which clears close-on-exec.
  Fd fd(::fcntl(low.get(), F_DUPFD_CLOEXEC, 64));
  if (!fd.valid()) return std::unexpected(SysError("socket", path, errno));
  low.Close();
  // On failure the path is left alone, since a file there was not made by this call. Only after a
  // successful bind may the error path below unlink it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(SysError("bind", path, errno));
  }
  // Before listen: no one can connect while the file still has the umask's
  // bits.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 1) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(SysError("listen", path, err));
  }
  return fd;
}

Result<Fd> ConnectUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(SysError("connect", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking for the connect alone: a Unix socket's connect waits for
  // good once its listener's queue is full (a stopped process accepts
  // nothing); this way it fails with EAGAIN instead.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(SysError("socket", path, errno));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(SysError("connect", path, errno));
  // The caller gets a blocking descriptor: only O_NONBLOCK is taken out, and the other status
  // flags stay as they are.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(SysError("fcntl", path, errno));
  }
  return fd;
}

Result<> SetFileMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(SysError("chmod", path, errno));
  return {};
}

namespace {
// The fields of /proc/PID/stat after the command name, which may itself
// hold blanks and parentheses: everything after the last ") ".
Result<std::string> statFields(pid_t pid) {
  auto data = TESK_TRY(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  // Searching from the end copes with any name: for "42 (a) b) S 1" the result starts at "S", as
  // the fields after the name hold no parentheses.
  size_t close = data.rfind(") ");
  if (close == std::string::npos) return Fail("unexpected /proc stat format");
  return data.substr(close + 2);
}
}  // namespace

Result<uint64_t> ProcessStartTime(pid_t pid) {
  std::string fields = TESK_TRY(statFields(pid));
  // Field 3 (the state) is the first after the name; the start time is 22.
  size_t pos = 0;
  // Each round skips one blank. The 19 rounds from field 3 to field 21 leave pos on the first
  // digit of field 22.
  for (int field = 3; field < 22; ++field) {
    pos = fields.find(' ', pos);
    if (pos == std::string::npos) return Fail("unexpected /proc stat format");
    ++pos;
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older value would look
  // like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(fields.c_str() + pos, &end, 10);
  if (errno != 0 || end == fields.c_str() + pos) return Fail("unexpected /proc stat format");
  return static_cast<uint64_t>(v);
}

std::vector<pid_t> ProcessChildren(pid_t pid) {
  std::vector<pid_t> out;
  const std::string p = std::to_string(pid);
  auto text = ReadFile("/proc/" + p + "/task/" + p + "/children");
  if (!text) return out;
  const char* c = text->c_str();
  while (*c != '\0') {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    // No number could be read. Without this stop c would not advance and the loop would not end.
    if (end == c) break;
    if (v > 0) out.push_back(static_cast<pid_t>(v));
    c = end;
    while (*c == ' ' || *c == '\n') ++c;
  }
  return out;
}

std::vector<pid_t> ListProcesses() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    // Accepts names that are numbers throughout, such as "1234", and passes over "self" or "12ab".
    // The upper bound keeps the value intact in the cast to pid_t.
    if (end != e->d_name && *end == '\0' && v > 0 && v <= INT_MAX) {
      out.push_back(static_cast<pid_t>(v));
    }
  }
  ::closedir(d);
  return out;
}

// A stat entry that cannot be read or parsed counts as not running. The first character is the
// state letter, where Z is a zombie and X a dead process.
bool ProcessRunning(pid_t pid) {
  auto fields = statFields(pid);
  return fields && !fields->empty() && (*fields)[0] != 'Z' && (*fields)[0] != 'X';
}

uid_t EffectiveUID() { return ::geteuid(); }

std::string UserName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  // pw_name points into buf, so it is copied into the returned string before buf goes away.
  return pw.pw_name;
}

Result<std::string> FindExecutable(const std::string& name) {
  // The check for a regular file is needed because directories usually pass the X_OK test as well.
  // stat follows symbolic links, so a link to a program is usable.
  auto usable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return name;
    return std::unexpected(SysError("find", name, ENOENT));
  }
  std::string path = GetEnv("PATH");
  size_t start = 0;
  // The comparison includes the end so that an empty last element is tried. "/bin:" gives "/bin"
  // and then, at start 5, an empty name, which stands for the current directory. An unset PATH
  // gives that single empty element.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(SysError("find", name, ENOENT));
}

// An ignored signal stays ignored across exec, unlike a handled one, so a started program inherits
// this unless its disposition is reset.
void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

pid_t ProcessID() { return ::getpid(); }

namespace {
// Shared between the handler and normal code, hence volatile sig_atomic_t. A negative descriptor
// means disarmed.
volatile sig_atomic_t g_shutdownFd = -1;
volatile sig_atomic_t g_shutdownReceived = 0;
// Runs as a signal handler, so it must keep to async-signal-safe calls such as shutdown. errno is
// put back because the interrupted code may be about to read it.
void shutdownRead(int) {
  const int fd = g_shutdownFd;
  if (fd < 0) return;
  g_shutdownReceived = 1;
  const int saved = errno;
  ::shutdown(fd, SHUT_RD);
  errno = saved;
}
}  // namespace

void ShutdownReadOnSignal(int sig, int fd) {
  // Cleared before the descriptor is stored: the other way round, a signal arriving in between
  // would be recorded and then wiped. The descriptor is in turn set before the handler is
  // installed.
  g_shutdownReceived = 0;
  g_shutdownFd = fd;
  struct sigaction sa {};
  sa.sa_handler = shutdownRead;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}
// Only the descriptor is cleared. The handler stays installed, so the signal does not fall back to
// its default action.
void DisarmShutdownOnSignal() { g_shutdownFd = -1; }
bool SignalShutdownReceived() { return g_shutdownReceived != 0; }
Result<> EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF is the sign of a closed descriptor; open ones are left as they are.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, as those below it are open.
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) return std::unexpected(SysError("open", "/dev/null", errno));
    // Covers the case where open returned another number, for example because the descriptor table
    // changed in between.
    if (got != fd) {
      int dup = ::dup2(got, fd);
      ::close(got);
      if (dup < 0) return std::unexpected(SysError("dup2", "/dev/null", errno));
    }
  }
  return {};
}

void WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the data, and the loop continues with the rest. Errors other
    // than EINTR end it.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// An empty line and the end of input both return "", so a caller cannot tell them apart. When the
// limit is reached first, the rest of the line, its break included, stays unread.
std::string ReadLine(int fd, size_t limit) {
  std::string line;
  while (line.size() < limit) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace tesk::platform
