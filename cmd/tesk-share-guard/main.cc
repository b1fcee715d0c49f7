// tesk-share-guard PROGRAM [ARGS...]: executes PROGRAM under the share guard
// (internal/platform/share_guard.h). tesk starts each virtiofs daemon
// through it; for a normal user it runs inside the user namespace, once the
// ids are mapped.
#include <cstdio>

#include "internal/platform/share_guard.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fputs("usage: tesk-share-guard /PATH/TO/PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (auto r = tesk::platform::InstallShareGuard(); !r) {
    std::fprintf(stderr, "tesk-share-guard: %s\n", r.error().Message.c_str());
    return 126;
  }
  tesk::platform::Error e = tesk::platform::ExecProgram(argv + 1);
  std::fprintf(stderr, "tesk-share-guard: %s\n", e.Message.c_str());
  return 127;
}
