#!/bin/bash
# 9p shares against the guest's own disk, side by side in one run: untar,
# find, stat walk, read and remove of 3,000 files of 350 bytes in 100
# directories, in a workspace share (mounted by `tesk run`'s own line), in a
# cache share mounted with the default flake's cache options, and on the
# guest's disk. Each round takes the three places in turn; the table shows
# the median of the rounds and each share's ratio to the guest's disk. The
# reads and the stat walk follow the untar directly, as a build's would.
#
#   bench/shares.sh [BUILD_DIR] [ROUNDS]   (defaults: build/release, 3)
#
# Needs the test guest image (tests/guest/build-image.sh).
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
# In the guest: bench-guest.sh WORKSPACE ROUNDS CACHE_TAG CACHE_OPTIONS
set -eu
ws=$1 rounds=$2
cache=/mnt/bench-cache
mkdir -p "$cache"
mountpoint -q "$cache" || mount -t 9p "$3" "$cache" -o "$4"
now() { date +%s%N; }
us() { echo $((($2 - $1) / 1000)); }
i=1
while [ "$i" -le "$rounds" ]; do
  for place in disk:/root/bench-tree workspace:$ws/bench-tree cache:$cache/bench-tree; do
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

# The first run registers the directory and boots the guest (once more if
# the boot hung under TCG).
rc=0
tesk_retry_boot "$HOME/run.err" tesk run 'cp files.tar bench-guest.sh /root/' >/dev/null || rc=$?
((rc == 0)) || { echo "bench: the first run failed: $(cat "$HOME/run.err")" >&2; exit 1; }
ws="/workspace/$(printf '%s' "$P" | sha256sum | cut -c1-8)"
tesk ssh -c "sh /root/bench-guest.sh '$ws' $rounds $CACHE_TAG $CACHE_OPTIONS" >"$HOME/shares.txt"
tesk stop >/dev/null

python3 - "$HOME/shares.txt" "$DIRS" "$PER_DIR" "$SIZE" "$rounds" "$CACHE_OPTIONS" <<'PY'
import statistics, sys
path, dirs, per, size, rounds, options = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
files = dirs * per
ops = ["untar", "find", "stat walk", "read", "remove"]
places = ["disk", "workspace", "cache"]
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
if any(len(times.get((p, o), [])) != rounds for p in places for o in ops):
    sys.exit("bench: the guest did not report every round")
print(f"9p shares: {files:,} files of {size} bytes in {dirs} directories, "
      f"median of {rounds} rounds, ratio to the guest's disk")
print(f"{'operation':<12} {'guest disk':>12} {'workspace share':>22} {'cache share':>22}")
for op in ops:
    disk = statistics.median(times[("disk", op)])
    cells = [f"{disk:.1f} ms"]
    for place in places[1:]:
        t = statistics.median(times[(place, op)])
        cells.append(f"{t:.1f} ms ({t / disk:.1f}x)")
    print(f"{op:<12} {cells[0]:>12} {cells[1]:>22} {cells[2]:>22}")
print(f"workspace share: tesk run's mount line; cache share: {options}")
PY
