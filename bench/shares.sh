#!/bin/bash
# Shares against the guest's own disk, side by side: untar, find, stat walk,
# read and remove of 3,000 files of 350 bytes in 100 directories, in a
# workspace share (mounted by `tesk run`'s own line), in a cache share and on
# the guest's disk; first with 9p (the cache share as the guest mounts it at
# boot, or, on a guest that does not, mounted here with the default flake's
# cache options), then after a boot with vm.share = "virtiofs" (the cache
# share as the guest mounts it). Each round takes the places in turn; the
# table shows the median of the rounds and each share's ratio to the guest's
# disk (the median over both boots). The reads and the stat walk follow the
# untar directly, as a build's would. Then: the time of `tesk start` with one
# and with 20 workspaces under each kind, and the virtiofs daemons' memory.
#
#   bench/shares.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 3)
#
# Needs the test guest image (tests/guest/build-image.sh) and, for the
# virtiofs columns, virtiofsd. Runs as root, so the daemons run without a
# user namespace (the same daemon a normal user runs inside one).
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
rounds=${2:-3}

readonly DIRS=100 PER_DIR=30 SIZE=350
# The options of the default flake's cache shares.
readonly CACHE_OPTIONS=trans=virtio,version=9p2000.L,msize=104857600,cache=loose
readonly CACHE_TAG=cargo_home

P="$HOME/project"
mkdir -p "$P/tree"
cd "$P"
python3 - "$P/tree" "$DIRS" "$PER_DIR" "$SIZE" <<'PY'
import os, sys
root, dirs, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(dirs):
    os.mkdir(f"{root}/d{d:03d}")
    for f in range(per):
        with open(f"{root}/d{d:03d}/f{f:02d}.txt", "wb") as out:
            out.write(bytes((d * per + f + i) % 26 + 97 for i in range(size)))
PY
tar -C "$P/tree" -cf "$P/files.tar" .
rm -rf "$P/tree"

cat >"$P/bench-guest.sh" <<'EOF'
# In the guest: bench-guest.sh ROUNDS NAME:DIR...
set -eu
rounds=$1
shift
now() { date +%s%N; }
us() { echo $((($2 - $1) / 1000)); }
i=1
while [ "$i" -le "$rounds" ]; do
  for place in "$@"; do
    name=${place%%:*} dir=${place#*:}
    rm -rf "$dir"
    mkdir -p "$dir"
    cd "$dir"
    sync
    t0=$(now); tar -xf /root/files.tar
    t1=$(now); entries=$(find . | wc -l)
    t2=$(now); sizes=$(find . -type f -print0 | xargs -0 stat -c %s | awk '{ s += $1 } END { print s }')
    t3=$(now); bytes=$(find . -type f -print0 | xargs -0 cat | wc -c)
    t4=$(now); cd /; rm -rf "$dir"
    t5=$(now)
    [ -e "$dir" ] && { echo "$dir is still there" >&2; exit 1; }
    echo "$i $name $entries $sizes $bytes $(us "$t0" "$t1") $(us "$t1" "$t2") $(us "$t2" "$t3") $(us "$t3" "$t4") $(us "$t4" "$t5")"
  done
  i=$((i + 1))
done
EOF

# boot_run: the first run registers the directory and boots the guest (once
# more if the boot hung under TCG), copying the files in.
boot_run() {
  local rc=0
  tesk_retry_boot "$HOME/run.err" tesk run 'cp files.tar bench-guest.sh /root/' >/dev/null || rc=$?
  ((rc == 0)) || { echo "bench: the first run failed: $(cat "$HOME/run.err")" >&2; exit 1; }
}
settings="$HOME/.config/tesk/tesk.toml"
mkdir -p "$(dirname "$settings")"
touch "$settings"
cp "$settings" "$HOME/settings.9p"
{ cat "$HOME/settings.9p"; printf '[vm]\nshare = "virtiofs"\n'; } >"$HOME/settings.virtiofs"
# The settings file may hold a [vm] table already (the guest's password).
if grep -q '^\[vm\]' "$HOME/settings.9p"; then
  sed '/^\[vm\]/a share = "virtiofs"' "$HOME/settings.9p" >"$HOME/settings.virtiofs"
fi
ws="/workspace/$(printf '%s' "$P" | sha256sum | cut -c1-8)"

# 9p. A guest that mounts the cache shares at boot (the Debian guest) has
# the tag's one channel taken: the share is used where the guest put it.
boot_run
cache_dir=$(tesk ssh -c "awk '\$1 == \"$CACHE_TAG\" && \$3 == \"9p\" { print \$2; exit }' /proc/mounts")
if [[ -z "$cache_dir" ]]; then
  cache_dir=/mnt/bench-cache
  tesk ssh -c "mkdir -p $cache_dir && mount -t 9p $CACHE_TAG $cache_dir -o $CACHE_OPTIONS" \
    || { echo "bench: cannot mount the 9p cache share" >&2; exit 1; }
fi
cache_options=$(tesk ssh -c "awk '\$2 == \"$cache_dir\" && \$3 == \"9p\" { print \$4; exit }' /proc/mounts")
[[ -n "$cache_options" ]] || { echo "bench: the 9p cache share is not mounted at $cache_dir" >&2; exit 1; }
tesk ssh -c "sh /root/bench-guest.sh $rounds disk:/root/bench-tree 9p-workspace:$ws/bench-tree 9p-cache:$cache_dir/bench-tree" \
  >"$HOME/shares.txt"
tesk stop >/dev/null

# virtiofs: the guest mounts the cache shares itself.
vfs=0
cp "$HOME/settings.virtiofs" "$settings"
boot_run
if [[ "$(tesk ssh -c "mount | grep -c ' on $ws type virtiofs'")" == 1 ]]; then
  vfs=1
  tesk ssh -c "sh /root/bench-guest.sh $rounds disk:/root/bench-tree virtiofs-workspace:$ws/bench-tree virtiofs-cache:/root/.cargo/bench-tree" \
    >>"$HOME/shares.txt"
  # The daemons' memory after the work: resident and proportional set size.
  # shellcheck disable=SC2013 # the file holds one pid per line
  mem=$(for p in $(awk '{ print $1 }' "$state/virtiofsd.pids"); do
    for q in "$p" $(cat "/proc/$p/task/$p/children" 2>/dev/null); do
      awk '/^Rss:/ { r = $2 } /^Pss:/ { s = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
           END { print r, s, u }' "/proc/$q/smaps_rollup"
    done
  done | awk '{ r += $1; s += $2; u += $3; n++ }
              END { printf "%d processes, RSS %.1f MiB, PSS %.1f MiB, private %.1f MiB", n, r / 1024, s / 1024, u / 1024 }')
  shares=$(wc -l <"$state/virtiofsd.pids")
else
  echo "bench: the VM did not boot with virtiofs (is virtiofsd installed?); 9p only" >&2
fi
tesk stop >/dev/null
cp "$HOME/settings.9p" "$settings"

# Boot times: `tesk start` to SSH answering, with 1 and with 20 workspaces.
boots=""
for n in 1 20; do
  # The registry as tesk writes it: the project and n - 1 more.
  python3 - "$state/workspaces.json" "$P" "$HOME/ws" "$n" <<'PY'
import hashlib, json, os, sys
out, project, base, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
dirs = [project] + [f"{base}/{i}" for i in range(2, n + 1)]
entries = []
for d in dirs:
    os.makedirs(d, exist_ok=True)
    h = hashlib.sha256(d.encode()).hexdigest()[:8]
    entries.append({"host_path": d, "hash": h, "mount_tag": f"ws_{h}", "guest_path": f"/workspace/{h}"})
json.dump(entries, open(out, "w"), indent=2)
PY
  for kind in 9p virtiofs; do
    [[ $kind == virtiofs && $vfs == 0 ]] && continue
    cp "$HOME/settings.$kind" "$settings"
    t=$(ms tesk start)
    tesk stop >/dev/null
    boots+="$kind $n $t"$'\n'
  done
done
cp "$HOME/settings.9p" "$settings"

python3 - "$HOME/shares.txt" "$DIRS" "$PER_DIR" "$SIZE" "$rounds" "$cache_dir ($cache_options)" <<'PY'
import statistics, sys
path, dirs, per, size, rounds, options = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
files = dirs * per
ops = ["untar", "find", "stat walk", "read", "remove"]
places = ["9p-workspace", "9p-cache", "virtiofs-workspace", "virtiofs-cache"]
times = {}
for line in open(path):
    f = line.split()
    _, place, entries, sizes, read = f[0], f[1], int(f[2]), int(f[3]), int(f[4])
    # Every round must have seen the whole tree, or its times mean nothing.
    if entries != files + dirs + 1 or sizes != files * size or read != files * size:
        sys.exit(f"bench: {place}: {entries} entries, {sizes} bytes by stat, {read} read; "
                 f"expected {files + dirs + 1}, {files * size}, {files * size}")
    for op, us in zip(ops, map(int, f[5:])):
        times.setdefault((place, op), []).append(us / 1000)
places = [p for p in places if (p, "untar") in times]
if any(len(times.get((p, o), [])) != rounds for p in places for o in ops):
    sys.exit("bench: the guest did not report every round")
print(f"{files:,} files of {size} bytes in {dirs} directories, median of {rounds} rounds, "
      f"ratio to the guest's disk")
print(f"| operation | guest disk | " + " | ".join(p.replace("-", " ") for p in places) + " |")
print("|---" * (len(places) + 2) + "|")
for op in ops:
    disk = statistics.median(times[("disk", op)])
    cells = [f"{disk:,.0f} ms"]
    for place in places:
        t = statistics.median(times[(place, op)])
        cells.append(f"{t:,.0f} ms ({t / disk:.1f}x)")
    print(f"| {op} | " + " | ".join(cells) + " |")
print(f"workspace: tesk run's mount line; 9p cache: {options}; virtiofs cache: the guest's mount")
PY
printf 'tesk start until SSH answers (the 4 caches are shares too):\n'
awk 'NF == 3 { printf "  %-9s %2d workspace(s): %6.0f ms\n", $1, $2, $3 }' <<<"$boots"
[[ $vfs == 1 ]] && printf 'virtiofs daemons for %s shares after the run: %s\n' "$shares" "$mem"
true
