// The share guard's seccomp filter, written as a classic BPF program.
#include "internal/platform/share_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#if !defined(__x86_64__)
#error "the share guard's filter is written for x86-64 system calls"
#endif

namespace tesk::platform {
namespace {

// Numbers newer than some kernel headers.
#ifndef __NR_fchmodat2
constexpr uint32_t kFchmodat2 = 452;
#else
constexpr uint32_t kFchmodat2 = __NR_fchmodat2;
#endif
#ifndef __O_TMPFILE
constexpr uint32_t kTmpFile = 020000000;
#else
constexpr uint32_t kTmpFile = __O_TMPFILE;
#endif
constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kSetIdBits = S_ISUID | S_ISGID;
constexpr uint32_t kAnyId = 0xffffffff;  // (uid_t)-1: "leave unchanged"

constexpr uint32_t refuse(int err) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
}
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kDenied = refuse(EPERM);

// Offsets into struct seccomp_data. Arguments are 64-bit; the kernel reads
// modes, flags and ids from their low 32 bits, the first word on x86-64.
constexpr uint32_t kNr = offsetof(seccomp_data, nr);
constexpr uint32_t kArch = offsetof(seccomp_data, arch);
constexpr uint32_t arg(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(i));
}

sock_filter load(uint32_t offset) {
  return BPF_STMT(static_cast<uint16_t>(BPF_LD | BPF_W | BPF_ABS), offset);
}
sock_filter ret(uint32_t action) {
  return BPF_STMT(static_cast<uint16_t>(BPF_RET | BPF_K), action);
}
sock_filter jump(uint16_t op, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(static_cast<uint16_t>(BPF_JMP | op | BPF_K), k, jt, jf);
}
sock_filter andWith(uint32_t k) {
  return BPF_STMT(static_cast<uint16_t>(BPF_ALU | BPF_AND | BPF_K), k);
}

using Block = std::vector<sock_filter>;

// Refused when argument `a` has any of `bits`.
Block anyBits(int a, uint32_t bits) {
  return {load(arg(a)), jump(BPF_JSET, bits, 0, 1), ret(kDenied), ret(kAllow)};
}

// open and openat: refused when they create (O_CREAT or O_TMPFILE) with
// set-id bits in the mode.
Block creating(int flags, int mode) {
  return {load(arg(flags)), jump(BPF_JSET, O_CREAT | kTmpFile, 0, 3),
          load(arg(mode)),  jump(BPF_JSET, kSetIdBits, 0, 1),
          ret(kDenied),     ret(kAllow)};
}

// mknod and mknodat: refused for character and block devices and for
// set-id bits.
Block node(int mode) {
  return {load(arg(mode)),
          andWith(S_IFMT),
          jump(BPF_JEQ, S_IFCHR, 3, 0),
          jump(BPF_JEQ, S_IFBLK, 2, 0),
          load(arg(mode)),
          jump(BPF_JSET, kSetIdBits, 0, 1),
          ret(kDenied),
          ret(kAllow)};
}

// Allowed only when every listed argument is its own id or -1: {argument,
// own id} pairs.
Block ids(std::initializer_list<std::pair<int, uint32_t>> args) {
  Block b;
  const int n = static_cast<int>(args.size());
  int i = 0;
  for (auto [a, own] : args) {
    b.push_back(load(arg(a)));
    b.push_back(jump(BPF_JEQ, own, 1, 0));
    b.push_back(jump(BPF_JEQ, kAnyId, 0, static_cast<uint8_t>(3 * (n - i) - 2)));
    ++i;
  }
  b.push_back(ret(kAllow));
  b.push_back(ret(kDenied));
  return b;
}

Block always(uint32_t action) { return {ret(action)}; }

}  // namespace

std::vector<sock_filter> ShareGuardProgram(uid_t uid, gid_t gid) {
  const std::pair<uint32_t, Block> rules[] = {
      {__NR_chmod, anyBits(1, kSetIdBits)},
      {__NR_fchmod, anyBits(1, kSetIdBits)},
      {__NR_fchmodat, anyBits(2, kSetIdBits)},
      {kFchmodat2, anyBits(2, kSetIdBits)},
      {__NR_open, creating(1, 2)},
      {__NR_openat, creating(2, 3)},
      {__NR_creat, anyBits(1, kSetIdBits)},
      {__NR_mkdir, anyBits(1, kSetIdBits)},
      {__NR_mkdirat, anyBits(2, kSetIdBits)},
      {__NR_mknod, node(1)},
      {__NR_mknodat, node(2)},
      {__NR_chown, ids({{1, uid}, {2, gid}})},
      {__NR_fchown, ids({{1, uid}, {2, gid}})},
      {__NR_lchown, ids({{1, uid}, {2, gid}})},
      {__NR_fchownat, ids({{2, uid}, {3, gid}})},
      {__NR_setuid, ids({{0, uid}})},
      {__NR_setreuid, ids({{0, uid}, {1, uid}})},
      {__NR_setresuid, ids({{0, uid}, {1, uid}, {2, uid}})},
      {__NR_setfsuid, ids({{0, uid}})},
      {__NR_setgid, ids({{0, gid}})},
      {__NR_setregid, ids({{0, gid}, {1, gid}})},
      {__NR_setresgid, ids({{0, gid}, {1, gid}, {2, gid}})},
      {__NR_setfsgid, ids({{0, gid}})},
      {__NR_setxattr, always(kDenied)},
      {__NR_lsetxattr, always(kDenied)},
      {__NR_fsetxattr, always(kDenied)},
      {__NR_renameat2, anyBits(4, RENAME_WHITEOUT)},
      {__NR_openat2, always(refuse(ENOSYS))},
      {__NR_io_uring_setup, always(refuse(ENOSYS))},
  };
  std::vector<sock_filter> prog = {
      load(kArch), jump(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0), ret(kDenied),
      load(kNr),   jump(BPF_JGE, kX32Bit, 0, 1),           ret(kDenied),
  };
  // A holds the call's number until a rule matches: a rule that does not
  // skips its block, and every block ends in a return.
  for (const auto& [nr, block] : rules) {
    prog.push_back(jump(BPF_JEQ, nr, 0, static_cast<uint8_t>(block.size())));
    prog.insert(prog.end(), block.begin(), block.end());
  }
  prog.push_back(ret(kAllow));
  return prog;
}

Result<> InstallShareGuard() {
  std::vector<sock_filter> prog = ShareGuardProgram(::getuid(), ::getgid());
  sock_fprog fprog{.len = static_cast<unsigned short>(prog.size()), .filter = prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(SysError("prctl(PR_SET_NO_NEW_PRIVS)", "", errno));
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    return std::unexpected(SysError("prctl(PR_SET_SECCOMP)", "", errno));
  }
  return {};
}

Error ExecProgram(char* const argv[]) {
  ::execv(argv[0], argv);
  return SysError("exec", argv[0], errno);
}

}  // namespace tesk::platform
