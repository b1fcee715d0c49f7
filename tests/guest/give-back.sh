# shellcheck shell=bash
# Measurements of what a guest gives back to the host, shared by the
# end-to-end tests and the benchmarks. Source after tests/guest/env.sh; each
# function boots the VM from the current settings file and stops it again.
#
#   give_back_memory   a 2G guest fills a 1 GiB tmpfs and empties it again;
#                      prints "BEFORE PEAK END SECONDS": QEMU's resident
#                      memory (MiB) before, at the fullest, and 30 s after
#                      the files were removed, and how many seconds it took
#                      to come back within 300 MiB of BEFORE (-1: it did not)
#   give_back_disk     writes 500 MB of random data in the guest, deletes it
#                      and stops the VM; prints "BEFORE FULL AFTER": the
#                      overlay's allocated size (MiB) after the boot, with
#                      the file written, and after the stop

give_back_rss() { awk '/^VmRSS:/ { printf "%d\n", $2 / 1024 }' "/proc/$1/status"; }

give_back_memory() {
  local pid before peak now i back=-1
  TESK_MEMORY=2G tesk_start_retry >/dev/null || return 1
  pid=$(tesk_guest_vm_pid) || return 1
  sleep 5  # the end of the boot settles
  before=$(give_back_rss "$pid")
  tesk_guest_ssh 'mkdir -p /mnt/fill && mount -t tmpfs -o size=1100M tmpfs /mnt/fill &&
                  dd if=/dev/zero of=/mnt/fill/a bs=1M count=1024 status=none' || return 1
  peak=$(give_back_rss "$pid")
  tesk_guest_ssh 'rm /mnt/fill/a && umount /mnt/fill' || return 1
  for ((i = 1; i <= 30; i++)); do
    sleep 1
    now=$(give_back_rss "$pid")
    ((back < 0 && now - before <= 300)) && back=$i
  done
  tesk stop >/dev/null || return 1
  printf '%s %s %s %s\n' "$before" "$peak" "$now" "$back"
}

give_back_size() { du -m "$(tesk_state_dir)/tesk-dev.qcow2" | cut -f1; }

give_back_disk() {
  local before full
  tesk_start_retry >/dev/null || return 1
  tesk_guest_ssh sync || return 1
  before=$(give_back_size)
  tesk_guest_ssh 'head -c 500000000 /dev/urandom >/root/big && sync' || return 1
  full=$(give_back_size)
  tesk_guest_ssh 'rm /root/big' || return 1
  tesk stop >/dev/null || return 1
  printf '%s %s %s\n' "$before" "$full" "$(give_back_size)"
}
