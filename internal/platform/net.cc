/*
 * Resolves names, opens TCP connections and carries bytes between descriptors, using poll for the
 * timed waits. The addresses from ResolveTCP go to ConnectTCP, which tries them in order and
 * returns a blocking descriptor. Relay then shuttles data in a single thread, writing through
 * WriteAllFd and closing down each direction separately.
 */
#include "internal/platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tesk::platform {
namespace {

constexpr size_t kRelayBuffer = size_t{64} * 1024;

// Returns poll's result: 0 on a timeout, above 0 when the descriptor is ready or has an error or
// hangup to report.
int waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Ends the writing side of `fd`: a half-close for a socket, else a close.
void endWriting(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0 && errno == ENOTSOCK) ::close(fd);
}

}  // namespace

Result<std::vector<SocketAddress>> ResolveTCP(const std::string& host, uint16_t port,
                                              bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; the other codes have their own texts.
    return Fail(fmt::format("cannot resolve {}: {}", host,
                            rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    SocketAddress s;
    std::memcpy(&s.Addr, a->ai_addr, a->ai_addrlen);
    s.Len = a->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(fmt::format("cannot resolve {}: no address", host));
  return out;
}

Result<Fd> ConnectTCP(const std::vector<SocketAddress>& addrs, std::chrono::milliseconds timeout) {
  // The error reported when the address list is empty.
  int lastErr = EHOSTUNREACH;
  for (const auto& a : addrs) {
    Fd fd(::socket(a.Addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      lastErr = errno;
      continue;
    }
    int r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.Addr), a.Len);
    if (r != 0 && errno == EINPROGRESS) {
      // The timeout applies to each address anew, so three silent addresses at 5 seconds each take
      // about 15 seconds.
      if (waitFor(fd.get(), POLLOUT, timeout) <= 0) {
        lastErr = ETIMEDOUT;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      // Writability only says that the attempt is over. Its outcome, read from SO_ERROR, is put
      // into errno so that the check below handles immediate and delayed failures alike.
      errno = err;
    }
    if (r != 0) {
      lastErr = errno;
      continue;
    }
    // Non-blocking mode served only the timed connect; WriteAllFd has no handling for EAGAIN.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return Fail("connect: " + ErrnoText(lastErr), lastErr);
}

Result<std::string> ReadSome(int fd, size_t max, std::chrono::milliseconds timeout) {
  int w = waitFor(fd, POLLIN, timeout);
  if (w == 0) return Fail("read: timed out", ETIMEDOUT);
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read: " + ErrnoText(errno), errno);
    // A single successful read is enough, so the result may be shorter than max; at the end of
    // input n is 0 and the string becomes empty.
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

Result<> WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() with MSG_NOSIGNAL where fd is a socket; write() otherwise.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + ErrnoText(errno), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

RelayCount Relay(int clientIn, int clientOut, int upstream,
                 std::optional<std::chrono::milliseconds> idle) {
  RelayCount count;
  bool upOpen = true, downOpen = true;
  std::string buf(kRelayBuffer, '\0');
  while (upOpen || downOpen) {
    // poll skips an entry with a negative descriptor and clears its revents, so a direction that
    // has ended no longer wakes the loop.
    pollfd p[2] = {{upOpen ? clientIn : -1, POLLIN, 0}, {downOpen ? upstream : -1, POLLIN, 0}};
    int r = ::poll(p, 2, idle ? static_cast<int>(idle->count()) : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The limit covers both directions together: each poll starts it afresh, so traffic on one
    // side keeps a silent other side open.
    if (r == 0) {
      count.Idle = true;
      if (upOpen) endWriting(upstream);
      if (downOpen) endWriting(clientOut);
      break;
    }
    auto pass = [&](int from, int to, uint64_t& n, bool& open) {
      ssize_t got = ::read(from, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) return;
      // End of input, a read error and a failed write all end this direction alone. A chunk is
      // written out in full before the next read, so buf can serve both directions, but a slow
      // receiver also holds up the opposite one.
      if (got <= 0 || !WriteAllFd(to, std::string_view(buf.data(), static_cast<size_t>(got)))) {
        open = false;
        endWriting(to);
        return;
      }
      n += static_cast<uint64_t>(got);
    };
    // A hangup may come without POLLIN; the read then returns 0 or an error, and pass closes the
    // direction.
    if (upOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
      pass(clientIn, upstream, count.Up, upOpen);
    if (downOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      pass(upstream, clientOut, count.Down, downOpen);
    }
  }
  return count;
}

int LoopbackBindError(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With SO_REUSEADDR, as QEMU binds its forwards: a port that only has
  // connections in TIME_WAIT counts as free, a listener as taken.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  // The value is copied before fd is destroyed, so closing the socket cannot change it.
  return errno;
}

}  // namespace tesk::platform
