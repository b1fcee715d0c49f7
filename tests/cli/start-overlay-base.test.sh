#!/bin/bash
# The overlay remembers the base image it was created on: a start keeps it
# while that base image stays (also through a rename), replaces it with one
# Info line once another base image is in place, and keeps an overlay
# without a record (from an older tesk), which it then adopts.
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
    reset)
      expect_eq "$what: overlay lines" "$lines" "$RESET
$CREATE"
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

# Another file of the same size and contents is still another base image.
new_base "image one"
boot "same contents, new file" reset
guest_writes
new_base "image two, longer"
boot "new base image" reset

# An overlay without a record is kept; the start records the base image it
# is used with, so that the next rebuild is noticed.
rm "$OVERLAY.base"
guest_writes
boot "no record" keep
expect_guest_data "no record"
[ -s "$OVERLAY.base" ] || fail "the overlay was not adopted"
boot "adopted" keep
new_base "image three"
boot "adopted, then rebuilt" reset

# The outdated overlay cannot be replaced when qemu-img fails: the start
# fails with qemu-img's message, and the next one creates the overlay.
guest_writes
new_base "image four"
FAKE_IMG_MODE=fail run_tesk start
expect_eq "qemu-img fails: status" "$RC" 1
expect_contains "qemu-img fails: error" "$ERR" "[ERROR] failed to create overlay: qemu-img: Could not open backing file"
[ ! -e "$OVERLAY" ] || fail "qemu-img fails: the outdated overlay is still there"
boot "after qemu-img failed" create
