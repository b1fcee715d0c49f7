#!/bin/bash
# run --copy beside the guest's own disk and the shared directory, on one
# boot per kind of share: a tree of 3,000 files of 350 bytes in 100
# directories under git, timed for `git status`, `grep -r` and a `find
# -newer` walk (measured inside the guest: in the copy, in a plain directory
# of the guest's disk and in the 9p, then virtiofs, workspace share); the
# whole `tesk run --copy` of that workload beside `tesk ssh -c` of it on the
# guest's disk; the first copy beside untarring the same tree on the guest's
# disk plus one login; `tesk diff` with nothing changed; `tesk apply` of 100
# changed files. With a release tarball, also its `./configure && make &&
# make check` in the copy and on the guest's disk.
#
#   bench/copy.sh [BUILD_DIR] [ROUNDS] [TARBALL]   (defaults: build/release, 3)
#
# Needs the test guest image (tests/guest/build-image.sh); virtiofs columns
# need virtiofsd.
. "$(dirname "$0")/lib.sh"
rounds=${2:-3}
tarball=${3:-}

readonly DIRS=100 PER_DIR=30 SIZE=350
P="$HOME/copy-bench"
mkdir -p "$P"
python3 - "$P" "$DIRS" "$PER_DIR" "$SIZE" <<'PY'
import os, sys
root, dirs, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(dirs):
    os.mkdir(f"{root}/d{d:03d}")
    for f in range(per):
        with open(f"{root}/d{d:03d}/f{f:02d}.txt", "wb") as out:
            out.write(bytes((d * per + f + i) % 26 + 97 for i in range(size)))
PY
cd "$P"
git init -q . && git add . && git -c user.name=b -c user.email=b@b commit -qm tree
tar -cf "$HOME/tree.tar" .

# The workload, timed by the guest in milliseconds: WORKLOAD_MS DIR.
cat >"$HOME/workload.sh" <<'EOF2'
cd "$1"
now() { date +%s%N; }
t0=$(now)
git status --porcelain >/dev/null
grep -r zzzz . >/dev/null || true
find . -newer .git/HEAD >/dev/null
t1=$(now)
echo $(((t1 - t0) / 1000000))
EOF2
workload_line='git status --porcelain >/dev/null; grep -r zzzz . >/dev/null; find . -newer .git/HEAD >/dev/null; true'

settings="$HOME/.config/tesk/tesk.toml"
mkdir -p "$(dirname "$settings")"
touch "$settings"
cp "$settings" "$HOME/settings.9p"
if grep -q '^\[vm\]' "$HOME/settings.9p"; then
  sed '/^\[vm\]/a share = "virtiofs"' "$HOME/settings.9p" >"$HOME/settings.virtiofs"
else
  { cat "$HOME/settings.9p"; printf '[vm]\nshare = "virtiofs"\n'; } >"$HOME/settings.virtiofs"
fi
ws="/workspace/$(printf '%s' "$P" | sha256sum | cut -c1-8)"
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
results="$HOME/results.txt"
: >"$results"

# The shared run registers the directory and boots with its share.
tesk_retry_boot "$HOME/run.err" tesk run --shared true >/dev/null \
  || { echo "bench: the first run failed: $(cat "$HOME/run.err")" >&2; exit 1; }
tesk ssh -c 'cat >/root/workload.sh' <"$HOME/workload.sh"
tesk ssh -c 'cat >/root/tree.tar' <"$HOME/tree.tar"

# The first copy against untarring the same tree on the guest's disk.
first=$(ms tesk run --copy true)
untar=$(ms tesk ssh -c 'rm -rf /root/tree && mkdir /root/tree && tar -xf /root/tree.tar -C /root/tree')
echo "first-copy $first $untar" >>"$results"

for ((i = 0; i < rounds; i++)); do
  echo "disk $(tesk ssh -c 'sh /root/workload.sh /root/tree')"
  echo "copy $(tesk run --copy 'sh /root/workload.sh .')"
  echo "9p $(tesk run --shared 'sh /root/workload.sh .')"
  echo "copy-run $(ms tesk run --copy "$workload_line")"
  echo "disk-ssh $(ms tesk ssh -c "cd /root/tree && $workload_line")"
  echo "diff $(ms tesk diff)"
done >>"$results"
[[ -z "$(tesk diff)" ]] || { echo "bench: the copy has changes before the apply: $(tesk diff --name-status)" >&2; exit 1; }
tesk run --copy 'for f in d000/*.txt d001/*.txt d002/*.txt d003/f0*.txt; do echo x >>"$f"; done'
[[ "$(tesk diff --name-status | wc -l)" == 100 ]] || { echo "bench: not 100 changed files" >&2; exit 1; }
echo "apply-100 $(ms tesk apply)" >>"$results"
[[ -z "$(tesk diff)" ]] || { echo "bench: changes left after the apply" >&2; exit 1; }

if [[ -n "$tarball" ]]; then
  tesk ssh -c 'cat >/root/release.tar.gz' <"$tarball"
  build='d=$(tar -tzf /root/release.tar.gz | head -1 | cut -d/ -f1); tar -xzf /root/release.tar.gz && cd "$d" && ./configure >/dev/null && make >/dev/null && make check >/dev/null'
  echo "build-disk $(ms tesk ssh -c "rm -rf /root/b && mkdir /root/b && cd /root/b && $build")" >>"$results"
  echo "build-copy $(ms tesk run --copy "rm -rf b && mkdir b && cd b && $build")" >>"$results"
fi
tesk stop >/dev/null

# virtiofs: another boot, the workload in the workspace share.
cp "$HOME/settings.virtiofs" "$settings"
if tesk_start_retry >/dev/null 2>&1 &&
  [[ "$(tesk run --shared "mount | grep -c ' on $ws type virtiofs'")" == 1 ]]; then
  for ((i = 0; i < rounds; i++)); do
    echo "virtiofs $(tesk run --shared 'sh /root/workload.sh .')" >>"$results"
  done
else
  echo "bench: the VM did not boot with virtiofs (is virtiofsd installed?); 9p only" >&2
fi
tesk stop >/dev/null 2>&1 || true
cp "$HOME/settings.9p" "$settings"

m() { awk -v k="$1" '$1 == k { print $2 }' "$results" | median; }
disk=$(m disk)
printf '%s files of %s bytes in %s directories under git; git status, grep -r and find -newer (median of %s rounds)\n' \
  "$((DIRS * PER_DIR))" "$SIZE" "$DIRS" "$rounds"
for k in disk copy 9p virtiofs; do
  v=$(m "$k")
  [[ -n "$v" ]] || continue
  awk -v k="$k" -v v="$v" -v d="$disk" 'BEGIN { printf "  %-9s %8.0f ms  (%.2fx the guest disk)\n", k, v, v / d }'
done
awk -v a="$(m copy-run)" -v b="$(m disk-ssh)" \
  'BEGIN { printf "  whole tesk run --copy of it: %.0f ms; tesk ssh -c of it on the disk: %.0f ms (%.2fx)\n", a, b, a / b }'
read -r _ first untar < <(grep '^first-copy ' "$results")
awk -v a="$first" -v b="$untar" \
  'BEGIN { printf "first copy (tesk run --copy true): %.0f ms; untar on the guest disk with one login: %.0f ms (%.2fx)\n", a, b, a / b }'
printf 'diff with nothing changed: %s ms (median)\n' "$(m diff)"
printf 'apply of 100 changed files: %s ms\n' "$(m apply-100)"
if [[ -n "$tarball" ]]; then
  awk -v a="$(m build-copy)" -v b="$(m build-disk)" \
    'BEGIN { printf "release build and check: copy %.0f s, guest disk %.0f s (%.2fx)\n", a / 1000, b / 1000, a / b }'
fi
