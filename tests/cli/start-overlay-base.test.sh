#!/bin/bash
# The overlay remembers the base image it was created on, by content: a
# start keeps it while that image's content stays, also through a touch, a
# rename, a copy moved back, a move to another file system and back or a
# restore from a backup (it reads the image again when its file changed, and
# says so), replaces it with one Info line before the boot once other
# content is in place, keeps an overlay without a record, which it then
# adopts, and reads a record of the metadata line alone.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/vm-stubs.sh"
vm_stubs
# The stops here only end a stand-in VM: a short stop_timeout makes their
# liveness probes 0.2 s apart instead of 1 s.
mkdir -p "$CONF"
printf '[vm]\nstop_timeout = 0.2\n' >"$CONF/tesk.toml"
mkdir -p "$DATA"
printf 'image one\n' >"$DATA/base.qcow2"
OVERLAY="$STATE/tesk-dev.qcow2"
RESET="[INFO] The base image has changed since the overlay was created: the guest's disk is reset to a fresh overlay"
CREATE="[INFO] Creating overlay image backed by base image..."
COMPARE="[INFO] The base image's file has changed since the overlay was created: comparing its content..."

# boot WHAT EXPECT: a start and a stop; EXPECT is what the start's overlay
# lines must be (keep, create or reset).
boot() {
  local what=$1 expect=$2 before lines
  before=$(calls qemu-img)
  run_tesk start
  [ "$RC" = 0 ] || fail "$what: start: status $RC: $ERR"
  lines=$(grep -e 'overlay' -e 'base image' <<<"$OUT" || true)
  case "$expect" in
    keep)
      expect_eq "$what: overlay lines" "$lines" ""
      expect_eq "$what: qemu-img runs" "$(calls qemu-img)" "$before" ;;
    create)
      expect_eq "$what: overlay lines" "$lines" "$CREATE"
      expect_eq "$what: qemu-img runs" "$(calls qemu-img)" $((before + 1)) ;;
    compare | kept)
      # kept: the file may have come back with the same metadata (a freed
      # inode number given out again), so that the image is not read.
      [ "$expect" = kept ] && [ -z "$lines" ] || expect_eq "$what: overlay lines" "$lines" "$COMPARE"
      expect_eq "$what: qemu-img runs" "$(calls qemu-img)" "$before" ;;
    reset | compare-reset)
      local want="$RESET
$CREATE"
      [ "$expect" = reset ] || want="$COMPARE
$want"
      expect_eq "$what: overlay lines" "$lines" "$want"
      expect_eq "$what: qemu-img runs" "$(calls qemu-img)" $((before + 1))
      expect_eq "$what: the fresh overlay" "$(cat "$OVERLAY")" "" ;;
  esac
  run_tesk stop
  [ "$RC" = 0 ] || fail "$what: stop: status $RC: $ERR"
}
# guest_writes: what the guest left in its disk.
guest_writes() { printf 'guest data\n' >"$OVERLAY"; }
expect_guest_data() { expect_eq "$1: guest data kept" "$(cat "$OVERLAY")" "guest data"; }
# new_base TEXT: a rebuild's way of replacing the image: a new file moved over it.
new_base() { printf '%s\n' "$1" >"$DATA/base.qcow2.new" && mv "$DATA/base.qcow2.new" "$DATA/base.qcow2"; }

boot "first start" create
guest_writes
boot "same base image" keep
expect_guest_data "same base image"

# Renamed away and back: the same file, so the same base image.
mv "$DATA/base.qcow2" "$DATA/elsewhere" && mv "$DATA/elsewhere" "$DATA/base.qcow2"
boot "base image renamed back" keep
expect_guest_data "base image renamed back"

# The record: the content's SHA-256 and the file's metadata at that time.
expect_eq "the record" "$(cat "$OVERLAY.base")" "tesk base image record 2
sha256=$(sha256sum <"$DATA/base.qcow2" | cut -c1-64)
$(stat -c 'device=%d inode=%i size=%s' "$DATA/base.qcow2") mtime=$(stat -c '%.9Y' "$DATA/base.qcow2")"

# What users do to files: the content stays, and so does the guest's disk.
# The first start after each reads the image again; the next one does not.
touch -d '2001-02-03' "$DATA/base.qcow2"
boot "touched" compare
boot "touched, record refreshed" keep
cp "$DATA/base.qcow2" "$T/copy" && mv "$T/copy" "$DATA/base.qcow2"
boot "a copy moved back" compare
cp -p "$DATA/base.qcow2" "$T/backup"
new_base "image one"
boot "same contents, new file" compare
cp -p "$T/backup" "$DATA/base.qcow2.restore" && mv "$DATA/base.qcow2.restore" "$DATA/base.qcow2"
boot "restored from a backup" compare
if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$DATA")" ]; then
  away=$(mktemp -d /dev/shm/tesk-base.XXXXXX)
  on_exit "rm -rf '$away'"
  mv "$DATA/base.qcow2" "$away/" && mv "$away/base.qcow2" "$DATA/"
  boot "moved to another file system and back" kept
fi
expect_guest_data "after all of these"

# Other content is another base image, whatever the file's metadata.
new_base "image two, longer"
boot "new base image" compare-reset

# A record of the metadata line alone: the same file is kept, also
# touched, and the record is upgraded; another file is taken for a rebuild.
legacy_record() {
  stat -c 'device=%d inode=%i size=%s' "$DATA/base.qcow2" | tr -d '\n' >"$OVERLAY.base"
  printf ' mtime=%s\n' "$(stat -c '%.9Y' "$DATA/base.qcow2")" >>"$OVERLAY.base"
}
guest_writes
legacy_record
boot "older record" keep
expect_contains "older record upgraded" "$(cat "$OVERLAY.base")" "tesk base image record 2"
legacy_record
touch "$DATA/base.qcow2"
boot "older record, touched" keep
expect_guest_data "older record, touched"
legacy_record
new_base "image two, longer"
boot "older record, another file" reset
# An overlay without a record is kept; the start records the base image it
# is used with, so that the next rebuild is noticed.
rm "$OVERLAY.base"
guest_writes
boot "no record" keep
expect_guest_data "no record"
[ -s "$OVERLAY.base" ] || fail "the overlay was not adopted"
boot "adopted" keep
new_base "image three"
boot "adopted, then rebuilt" compare-reset

# The outdated overlay cannot be replaced when qemu-img fails: the start
# fails with qemu-img's message, and the next one creates the overlay.
guest_writes
new_base "image four"
FAKE_IMG_MODE=fail run_tesk start
expect_eq "qemu-img fails: status" "$RC" 1
expect_contains "qemu-img fails: error" "$ERR" "[ERROR] failed to create overlay: qemu-img: Could not open backing file"
[ ! -e "$OVERLAY" ] || fail "qemu-img fails: the outdated overlay is still there"
boot "after qemu-img failed" create
