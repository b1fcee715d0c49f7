#!/usr/bin/env bash
# Builds the Debian guest: a Debian bookworm disk image, base.qcow2, made from
# Debian packages only (no nixpkgs), for machines that cannot fetch the
# default NixOS guest's inputs. It keeps the default guest's contract: it
# boots from its own disk under SeaBIOS (no -kernel), takes DHCP on the
# virtio NIC, runs sshd on port 22 accepting root's password (20
# authentication attempts, for clients whose agent holds many keys), or on
# a boot that tesk hands a public key that key only, presents the host key
# that tesk hands it (its own otherwise), logs
# kernel messages and a getty to ttyS0, can mount virtio 9p shares, mounts
# tesk's cache shares where the build tools look for them, has git (trusting
# every repository: workspace files keep their host owner), make, a C and C++
# compiler, curl with CA certificates and python3. apt works inside it (run
# `apt-get update` first); what it installs stays in the VM's overlay. The
# tests' stand-in guest is this same image.
#
# Usage:
#   build-image.sh               build the image if it is not cached yet (as root),
#                                then print its path as the last line on stdout
#   build-image.sh --print-path  print where the image is (or would be); exit 1
#                                when it has not been built
#   build-image.sh --install-contract DIR
#                                write the guest contract's files (boot scripts,
#                                units, shares) into DIR as into the guest's root
#
# Environment:
#   TESK_GUEST_PASSWORD       root password of the guest (default "wren")
#   TESK_GUEST_PASSWORD_FILE  a file whose first line is the password; it wins
#                             over TESK_GUEST_PASSWORD (keeps it out of the
#                             environment of every process)
#   TESK_GUEST_CACHE     cache directory (default /var/cache/tesk/debian-guest)
#   TESK_GUEST_MIRROR    Debian mirror URI; by default it is taken from the
#                        machine's apt sources
#   TESK_GUEST_DEB_CACHE directory where debootstrap keeps downloaded packages
#                        for the next build (default: none kept)
#
# The image is cached under $TESK_GUEST_CACHE/<key>/base.qcow2 (mode 0600:
# it holds the password's hash), where the key hashes this script, the guest
# contract's files (../default-vm/guest) and the password, so a changed
# recipe or contract builds a new image. It is built without loop
# devices or mounts of our own: debootstrap fills a directory, mke2fs -d
# turns it into the ext4 root, mtools fills the FAT boot partition, and the
# disk is assembled in a plain file.
set -euo pipefail

readonly SUITE=bookworm
# Virtual size of the disk: room for packages and builds in the guest. qcow2
# stores only what is written, so the image and each overlay stay small.
readonly DISK_MIB=16384
readonly BOOT_START_MIB=1   # partition 1 (FAT16, syslinux, kernel, initrd)
readonly BOOT_MIB=32
readonly ROOT_START_MIB=$((BOOT_START_MIB + BOOT_MIB))   # partition 2 (ext4 root)
readonly ROOT_MIB=$((DISK_MIB - ROOT_START_MIB))
readonly HOST_PACKAGES=(debootstrap e2fsprogs fdisk dosfstools mtools syslinux
                        syslinux-common qemu-utils cpio)
# The system, then the tools a first project needs.
readonly GUEST_PACKAGES=systemd,systemd-sysv,openssh-server,kmod,busybox-static,git,make,gcc,g++,libc6-dev,curl,ca-certificates,python3
# The kernel is unpacked after debootstrap rather than installed by it: its
# dependency on initramfs-tools would build (and rebuild) an initramfs that
# we replace with our own anyway, at about a minute of build time.
readonly KERNEL_PACKAGE=linux-image-amd64
# Modules the guest keeps (with their dependencies); everything else is deleted.
readonly KEEP_MODULES=(virtio_pci virtio_blk virtio_net 9p 9pnet_virtio
                       ext4 crc32c_generic crc32c_intel af_packet qemu_fw_cfg virtio_balloon
                       fuse virtiofs)
# Modules the initramfs loads, in this order: the root file system, the
# network and 9p (the guest has no udev to load drivers on demand).
# crc32c_generic comes first: ext4's checksums need a crc32c, and the SSE4.2
# one does not load on CPUs without it (such as QEMU's default TCG CPU).
# virtiofs and the firmware entries (tesk's per-boot settings) likewise.
readonly INITRD_MODULES=(crc32c_generic virtio_pci virtio_blk ext4 virtio_net 9pnet_virtio 9p
                         qemu_fw_cfg virtio_balloon virtiofs)

log() { printf 'build-image: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# --- the guest contract ---------------------------------------------------------
# What tesk expects of a guest lives beside the default flake, in
# default-vm/guest, and both guests read it: the shares table (tags, mount
# points, the variables that name them) and the boot scripts. This writes
# the Debian guest's side of it into the root file system ROOT: the scripts,
# their units (not enabled: that needs the guest's systemctl), the 9p mount
# units, the table itself (read at boot by the virtiofs script), the cache
# variables and the sshd drop-ins. It runs no program of the guest, so
# `build-image.sh --install-contract DIR` writes it into any directory.
script_path="$(readlink -f "${BASH_SOURCE[0]}")"
guest_dir="$(dirname "$(dirname "$script_path")")/default-vm/guest"
readonly CONTRACT_FILES=(shares login-key.sh host-key.sh egress.sh virtiofs-caches.sh)

# systemd's name of the mount unit for an absolute path (systemd-escape
# --path --suffix=mount): "/" between components becomes "-", a leading
# "." and every byte outside [A-Za-z0-9:_.] become \xNN.
mount_unit_name() {   # PATH
  local p=$1 out="" c i LC_ALL=C
  while [[ "$p" == /* ]]; do p=${p#/}; done
  while [[ "$p" == */ ]]; do p=${p%/}; done
  for ((i = 0; i < ${#p}; i++)); do
    c=${p:i:1}
    if [[ "$c" == / ]]; then
      out+=-
    elif [[ "$c" == [A-Za-z0-9:_] || ( "$c" == . && i -gt 0 ) ]]; then
      out+=$c
    else
      printf -v c '\\x%02x' "'$c"
      out+=$c
    fi
  done
  printf '%s.mount\n' "$out"
}

install_contract() {   # ROOT
  local r=$1 f tag dir kind vars extra unit v
  for f in "${CONTRACT_FILES[@]}"; do
    [[ -f "$guest_dir/$f" ]] || die "the guest contract has no $f (looked in $guest_dir)"
  done
  mkdir -p "$r/usr/local/sbin" "$r/usr/local/lib/tesk" "$r/etc/tesk" "$r/etc/ssh/sshd_config.d" \
           "$r/etc/profile.d" "$r/etc/systemd/system/multi-user.target.wants"
  cp "$guest_dir/shares" "$r/etc/tesk/shares"
  chmod 644 "$r/etc/tesk/shares"
  cp "$guest_dir/login-key.sh" "$r/usr/local/sbin/tesk-login-key"
  cp "$guest_dir/host-key.sh" "$r/usr/local/sbin/tesk-host-key"
  cp "$guest_dir/egress.sh" "$r/usr/local/lib/tesk/egress-setup"
  cp "$guest_dir/virtiofs-caches.sh" "$r/usr/local/sbin/tesk-virtiofs-caches"
  chmod 755 "$r"/usr/local/sbin/tesk-{login-key,host-key,virtiofs-caches} "$r/usr/local/lib/tesk/egress-setup"

  # Key login: sshd requires the unit, so a boot meant for the key only
  # never comes up taking the password.
  cat >"$r/etc/systemd/system/tesk-login-key.service" <<'EOF'
[Unit]
Description=Root's SSH login for this boot (tesk's key when one is given)
DefaultDependencies=no
Before=ssh.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/tesk-login-key

[Install]
RequiredBy=ssh.service
EOF
  # A missing file matches nothing: on a boot without a key the Include adds
  # no setting.
  printf '\n# The login of this boot (tesk-login-key.service).\nInclude /run/tesk-login/sshd.conf\n' \
    >>"$r/etc/ssh/sshd_config"
  [[ "$(tail -n 1 "$r/etc/ssh/sshd_config")" == "Include /run/tesk-login/sshd.conf" ]] \
    || die "sshd_config does not end with the include of the boot's login"

  cat >"$r/etc/systemd/system/tesk-host-key.service" <<'EOF'
[Unit]
Description=The SSH host key of this boot (tesk's when one is given)
DefaultDependencies=no
Before=ssh.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/tesk-host-key

[Install]
RequiredBy=ssh.service
EOF

  # The egress proxy variables of a boot that has them. A glob that matches
  # nothing is no error for sshd.
  printf 'Include /run/tesk/egress/*.conf\n' >"$r/etc/ssh/sshd_config.d/20-tesk-egress.conf"
  printf 'if [ -r /run/tesk/egress/profile.sh ]; then . /run/tesk/egress/profile.sh; fi\n' \
    >"$r/etc/profile.d/tesk-egress.sh"
  cat >"$r/etc/systemd/system/tesk-egress.service" <<'EOF'
[Unit]
Description=Proxy variables of tesk's egress policy
DefaultDependencies=no
Before=ssh.service
ConditionPathExists=/sys/firmware/qemu_fw_cfg/by_name/opt/tesk/egress/raw

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/lib/tesk/egress-setup

[Install]
WantedBy=multi-user.target
EOF

  cat >"$r/etc/systemd/system/tesk-virtiofs-caches.service" <<'EOF'
[Unit]
Description=tesk cache shares over virtiofs
DefaultDependencies=no
Before=ssh.service shutdown.target
Conflicts=shutdown.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/local/sbin/tesk-virtiofs-caches

[Install]
WantedBy=multi-user.target
EOF

  # The shares over 9p, mounted where the build tools look for them, with
  # the default guest's options; nofail and wanted (not required) by
  # multi-user.target, so a share tesk does not export (an optional one)
  # does not stop the boot. The 9p modules are loaded by the initramfs.
  # The caches may use the guest's page cache (cache=loose). The variables
  # that point the tools there are set in every ssh session from root's
  # ~/.ssh/environment, which sshd reads for these names only (sshd takes
  # the first SetEnv line alone, and that is left to per-boot settings).
  local -a cache_vars=() names=() split=()
  while read -r tag dir kind vars; do
    case "$tag" in '' | '#'*) continue ;; esac
    [[ "$dir" == /* && -n "$vars" ]] || die "guest shares: a line needs a tag, a mount point, a kind and variables: $tag $dir $kind $vars"
    case "$kind" in
      cache) extra=,cache=loose ;;
      optional) extra= ;;
      *) die "guest shares: $tag has kind $kind, neither cache nor optional" ;;
    esac
    unit="$(mount_unit_name "$dir")"
    cat >"$r/etc/systemd/system/$unit" <<EOF
[Unit]
Description=tesk share $tag at $dir
# On a virtiofs boot that unit mounts the caches first, and systemd then
# finds this place mounted already.
After=tesk-virtiofs-caches.service

[Mount]
What=$tag
Where=$dir
Type=9p
Options=trans=virtio,version=9p2000.L,msize=104857600$extra,nofail

[Install]
WantedBy=multi-user.target
EOF
    ln -sf "../$unit" "$r/etc/systemd/system/multi-user.target.wants/$unit"
    [[ "$vars" == - ]] && continue
    IFS=, read -r -a split <<<"$vars"
    for v in "${split[@]}"; do
      cache_vars+=("$v=$dir")
      names+=("$v")
    done
  done <"$guest_dir/shares"
  mkdir -p "$r/root/.ssh"
  chmod 700 "$r/root/.ssh"
  printf '%s\n' "${cache_vars[@]}" >"$r/root/.ssh/environment"
  chmod 600 "$r/root/.ssh/environment"
  (IFS=,; printf 'PermitUserEnvironment %s\n' "${names[*]}") >"$r/etc/ssh/sshd_config.d/20-tesk-caches.conf"
}

if [[ -n "${TESK_GUEST_PASSWORD_FILE:-}" ]]; then
  IFS= read -r password <"$TESK_GUEST_PASSWORD_FILE" || [[ -n "$password" ]] \
    || die "cannot read a password from $TESK_GUEST_PASSWORD_FILE"
else
  password="${TESK_GUEST_PASSWORD:-wren}"
fi
[[ "$password" != *[[:cntrl:]]* ]] || die "the password holds a control character"
cache_root="${TESK_GUEST_CACHE:-/var/cache/tesk/debian-guest}"

for f in "${CONTRACT_FILES[@]}"; do
  [[ -f "$guest_dir/$f" ]] || die "the guest contract has no $f (looked in $guest_dir)"
done
key="$({ printf 'suite=%s\n' "$SUITE"; cat "$script_path"
         for f in "${CONTRACT_FILES[@]}"; do printf '\n%s:\n' "$f"; cat "$guest_dir/$f"; done
         printf '\npassword=%s\n' "$password"; } \
       | sha256sum | cut -c1-16)"
image_dir="$cache_root/$key"
image="$image_dir/base.qcow2"

case "${1:-}" in
  --install-contract)
    [[ $# -eq 2 && -d "$2" ]] || { printf 'usage: %s --install-contract DIR\n' "$0" >&2; exit 2; }
    install_contract "$2"
    exit ;;
  --print-path)
    printf '%s\n' "$image"
    [[ -f "$image" ]]
    exit ;;
  "") ;;
  *) printf 'usage: %s [--print-path | --install-contract DIR]\n' "$0" >&2; exit 2 ;;
esac

if [[ -f "$image" ]]; then
  # An image cached before it was kept to root alone is made so now.
  [[ $EUID -ne 0 ]] || chmod 0600 "$image"
  printf '%s\n' "$image"
  exit 0
fi

[[ $EUID -eq 0 ]] || die "building the guest image needs root (debootstrap, chroot); image would be $image"

mkdir -p "$image_dir"
exec 9>"$image_dir/.lock"
if ! flock -n 9; then
  log "another build of $image is running; waiting for it"
  flock 9
fi
# Someone else may have finished the build while we waited for the lock.
if [[ -f "$image" ]]; then
  printf '%s\n' "$image"
  exit 0
fi

start_time=$SECONDS

# --- host tools ---------------------------------------------------------------
missing=()
for p in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing host packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 \
    || { apt-get update -q >&2 && apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; } \
    || die "could not install ${missing[*]}"
fi

# --- mirror from the configured apt sources -----------------------------------
# Prints "URI SUITE" for each deb entry with the main component, deb822
# (*.sources) and one-line (*.list) formats alike.
apt_source_entries() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && enabled != "no") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j]
        }
        types = uris = suites = comps = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        line = $0; field = tolower(line); sub(/:.*/, "", field)
        val = line; sub(/^[^:]*:[ \t]*/, "", val)
        if (field == "types") types = val
        else if (field == "uris") uris = val
        else if (field == "suites") suites = val
        else if (field == "components") comps = val
        else if (field == "enabled") enabled = tolower(val)
      }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           uri = $i; suite = $(i + 1); main = 0
           for (k = i + 2; k <= NF; k++) if ($k == "main") main = 1
           if (main) print uri, suite
         }' "$f"
  done
}

find_mirror() {
  local entries uri
  entries="$(apt_source_entries)"
  # A source for the suite itself; failing that, any source of a plain release
  # suite (no -updates/-security), whose archive also carries our suite.
  uri="$(awk -v s="$SUITE" '$2 == s { print $1; exit }' <<<"$entries")"
  [[ -n "$uri" ]] || uri="$(awk '$2 !~ /[-\/]/ && $1 !~ /security/ { print $1; exit }' <<<"$entries")"
  printf '%s\n' "$uri"
}

mirror="${TESK_GUEST_MIRROR:-$(find_mirror)}"
[[ -n "$mirror" ]] || die "no Debian source with the main component in the apt sources; set TESK_GUEST_MIRROR"

# --- work area ------------------------------------------------------------------
# We hold the lock, so any earlier build directory is the debris of a crash.
for stale in "$image_dir"/build.*; do
  [[ -d "$stale" ]] || continue
  awk -v d="$stale/" 'index($5 "/", d) == 1 { print $5 }' /proc/self/mountinfo | sort -r \
    | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$stale"
done
work="$(mktemp -d "$image_dir/build.XXXXXX")"
tmp_image="$image_dir/base.qcow2.tmp.$$"
cleanup() {
  local rc=$?
  if ((rc != 0)) && [[ -f "$work/debootstrap.log" ]]; then
    cat "$work"/debootstrap.log "$work"/apt-*.log >"$image_dir/failed-build.log" 2>/dev/null
    log "logs of the failed build: $image_dir/failed-build.log"
  fi
  # debootstrap mounts proc and sys in the target; never delete through them.
  awk -v d="$work/" 'index($5 "/", d) == 1 { print $5 }' /proc/self/mountinfo | sort -r \
    | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
  rm -f "$tmp_image"
}
trap cleanup EXIT
root="$work/root"
mkdir "$root"

# --- root file system -----------------------------------------------------------
log "debootstrap $SUITE (minbase) from $mirror"
t0=$SECONDS
cache_opt=()
if [[ -n "${TESK_GUEST_DEB_CACHE:-}" ]]; then
  mkdir -p "$TESK_GUEST_DEB_CACHE"
  cache_opt=(--cache-dir="$(readlink -f "$TESK_GUEST_DEB_CACHE")")
fi
if ! debootstrap --variant=minbase --arch=amd64 --include="$GUEST_PACKAGES" "${cache_opt[@]}" \
       "$SUITE" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 40 "$work/debootstrap.log" >&2
  die "debootstrap failed"
fi
log "debootstrap took $((SECONDS - t0)) s"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

# The kernel: fetched with the guest's own apt (its sources name the same
# mirror) and unpacked without running its maintainer scripts.
t0=$SECONDS
in_root apt-get -q -o Acquire::Languages=none update >"$work/apt-update.log" 2>&1 \
  || { tail -n 20 "$work/apt-update.log" >&2; die "apt-get update in the guest failed"; }
kernel_deb_name="$(in_root apt-cache depends "$KERNEL_PACKAGE" | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')"
[[ -n "$kernel_deb_name" ]] || die "cannot tell which kernel $KERNEL_PACKAGE depends on"
mkdir -p "$root/var/tmp/kernel"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  sh -c 'cd /var/tmp/kernel && apt-get -q download "$1"' sh "$kernel_deb_name" >"$work/apt-download.log" 2>&1 \
  || { tail -n 20 "$work/apt-download.log" >&2; die "downloading $kernel_deb_name failed"; }
# --keep-directory-symlink: the package's /lib must not replace the guest's
# /lib -> usr/lib link.
dpkg-deb --fsys-tarfile "$root"/var/tmp/kernel/*.deb | tar -x --keep-directory-symlink -C "$root"
kver="${kernel_deb_name#linux-image-}"
[[ -d "$root/lib/modules/$kver" && -f "$root/boot/vmlinuz-$kver" ]] || die "unpacking $kernel_deb_name gave no kernel $kver"
log "guest kernel $kver ($((SECONDS - t0)) s)"

# What came from the mirror: the packages; debootstrap's index (the release
# file and the compressed package list whose size it names); and whatever
# apt's update fetched on top (only the release file again, as it finds
# debootstrap's package list). Packages found in a package cache were not
# fetched, but are counted.
deb_bytes="$(find "$root/var/cache/apt/archives" "$root/var/tmp/kernel" -name '*.deb' -printf '%s\n' \
             | awk '{ s += $1 } END { print s + 0 }')"
release="$(find "$root/var/lib/apt/lists" -maxdepth 1 -name '*_InRelease' | head -n 1)"
index_bytes="$(awk '/^SHA256:/ { in_sha = 1; next } /^[^ ]/ { in_sha = 0 }
                    in_sha && $3 == "main/binary-amd64/Packages.xz" { print $2; exit }' "$release")"
apt_bytes="$(awk '/^Fetched / {
                n = $2; gsub(",", "", n); u = $3
                m = (u == "B") ? 1 : (u == "kB") ? 1e3 : (u == "MB") ? 1e6 : (u == "GB") ? 1e9 : 0
                printf "%d\n", n * m }' "$work/apt-update.log")"
download_bytes=$((deb_bytes + ${index_bytes:-0} + $(stat -c %s "$release") + ${apt_bytes:-0}))
log "from the mirror: $((download_bytes / 1048576)) MiB ($((deb_bytes / 1048576)) MiB of packages)"
rm -rf "$root/var/tmp/kernel"

# Root password, hashed with SHA-512 crypt (yescrypt costs about a second per
# login under emulation). It is handed over on stdin, never as an argument.
printf 'root:%s\n' "$password" | in_root chpasswd -c SHA512

printf 'tesk-guest\n' >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 tesk-guest\n::1 localhost\n' >"$root/etc/hosts"
# QEMU's user network answers DNS at 10.0.2.3.
rm -f "$root/etc/resolv.conf"
printf 'nameserver 10.0.2.3\n' >"$root/etc/resolv.conf"
# The initramfs mounts the root read-write; nothing else is mounted from
# the disk, so systemd has no fsck, remount or device unit to wait for.
: >"$root/etc/fstab"
[[ -s "$root/etc/machine-id" ]] || in_root systemd-machine-id-setup

# Only the ed25519 host key: every key sshd loads costs time under emulation.
# sshd reads it from /run, where tesk-host-key.service (of the guest contract) puts the key
# of the boot.
rm -f "$root"/etc/ssh/ssh_host_{rsa,ecdsa}_key{,.pub}
[[ -f "$root/etc/ssh/ssh_host_ed25519_key" ]] || die "openssh-server made no ed25519 host key"
cat >"$root/etc/ssh/sshd_config.d/10-tesk-guest.conf" <<'EOF'
# tesk guest: root logs in with its password; keep every login cheap.
HostKey /run/tesk-host-key
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
PrintMotd no
PrintLastLog no
KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org
# An agent offers each of its keys before the password is asked for.
MaxAuthTries 20
# Many runs at once: sshd's default drops unauthenticated connections beyond
# 10 (MaxStartups) and refuses more than 10 sessions on one shared
# connection (MaxSessions).
MaxStartups 256
MaxSessions 64
EOF

# The guest contract (boot scripts, their units, the shares), then its units
# enabled.
install_contract "$root"
for unit in tesk-login-key tesk-host-key tesk-egress tesk-virtiofs-caches; do
  in_root systemctl enable "$unit.service" >/dev/null 2>&1 || die "cannot enable $unit.service"
done

# Workspace files keep their host owner in the guest, where commands run as
# root: git would refuse them as of dubious ownership.
printf '[safe]\n\tdirectory = *\n' >"$root/etc/gitconfig"
[[ "$(in_root git config --system --get-all safe.directory)" == '*' ]] \
  || die "the guest's git does not read its system-wide safe.directory"

# sshd starts as early as systemd can start it: the network is configured
# before systemd runs, and sshd needs nothing else. -r: no re-exec of sshd
# for each connection, which under emulation costs about a second.
cat >"$root/etc/systemd/system/ssh.service" <<'EOF'
[Unit]
Description=OpenSSH server (test guest)
DefaultDependencies=no
Conflicts=shutdown.target
Before=shutdown.target

[Service]
ExecStart=/usr/sbin/sshd -D -r
KillMode=process
Restart=on-failure
Type=notify
RuntimeDirectory=sshd
RuntimeDirectoryMode=0755

[Install]
WantedBy=multi-user.target
EOF

# Discards (tesk's vm.discard, firmware config entry opt/tesk/discard): the
# file systems are trimmed every 10 minutes while the VM runs, so that blocks
# freed in the guest leave the overlay; tesk also trims at stop.
cat >"$root/etc/systemd/system/tesk-trim.service" <<'EOF'
[Unit]
Description=Trim the file systems (tesk vm.discard)
ConditionPathExists=/sys/firmware/qemu_fw_cfg/by_name/opt/tesk/discard/raw

[Service]
Type=oneshot
ExecStart=/sbin/fstrim -a
EOF
cat >"$root/etc/systemd/system/tesk-trim.timer" <<'EOF'
[Unit]
Description=Trim the file systems periodically (tesk vm.discard)

[Timer]
OnBootSec=10min
OnUnitActiveSec=10min

[Install]
WantedBy=timers.target
EOF
in_root systemctl enable tesk-trim.timer >/dev/null 2>&1

# The guest runs without udev, so ttyS0 never becomes a device unit: the
# serial getty must not wait for one.
sed -e '/^BindsTo=dev-%i.device/d' -e 's/^After=dev-%i.device /After=/' \
  "$root/lib/systemd/system/serial-getty@.service" >"$root/etc/systemd/system/serial-getty@.service"
! grep -q 'dev-%i' "$root/etc/systemd/system/serial-getty@.service" \
  || die "serial-getty@.service still waits for its device"

# No generator but the getty one (it starts the getty on the console named
# on the kernel command line): each is a process start at every boot.
mkdir -p "$root/etc/systemd/system-generators"
for g in "$root"/lib/systemd/system-generators/*; do
  [[ "$(basename "$g")" == systemd-getty-generator ]] && continue
  ln -sf /dev/null "$root/etc/systemd/system-generators/$(basename "$g")"
done
in_root systemctl set-default multi-user.target >/dev/null 2>&1

mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/10-tesk-guest.conf"

# Units a headless, throw-away test guest does not need; under emulation each
# one costs boot time. apt's timers would also try to reach the network.
in_root systemctl mask \
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
  e2scrub_reap.service fstrim.timer systemd-tmpfiles-clean.timer \
  systemd-logind.service getty@tty1.service getty-static.service \
  systemd-hwdb-update.service ldconfig.service systemd-journal-catalog-update.service \
  systemd-update-done.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount \
  systemd-pstore.service sys-kernel-debug.mount sys-kernel-tracing.mount \
  dev-hugepages.mount dev-mqueue.mount sys-fs-fuse-connections.mount sys-kernel-config.mount \
  systemd-random-seed.service systemd-user-sessions.service systemd-update-utmp.service \
  systemd-update-utmp-runlevel.service systemd-sysctl.service systemd-sysusers.service \
  systemd-journal-flush.service systemd-remount-fs.service systemd-tmpfiles-setup-dev.service \
  systemd-modules-load.service kmod-static-nodes.service systemd-journald-audit.socket \
  systemd-ask-password-console.path systemd-ask-password-wall.path systemd-initctl.socket \
  modprobe@loop.service modprobe@dm_mod.service modprobe@fuse.service modprobe@drm.service \
  modprobe@configfs.service modprobe@efi_pstore.service >/dev/null 2>&1

# --- kernel modules -----------------------------------------------------------
# Keep the listed modules and their dependencies only (about 400 MB less).
modules_for() {
  in_root modprobe -S "$kver" --show-depends "$@" \
    | awk '$1 == "insmod" { sub("^/lib/modules/[^/]*/", "", $2); print $2 }'
}
in_root depmod -a "$kver"
keep_list="$work/keep-modules"
for m in "${KEEP_MODULES[@]}"; do
  in_root modprobe -S "$kver" -n -q "$m" 2>/dev/null || die "the guest kernel has no module $m"
  modules_for "$m"
done | sort -u >"$keep_list"
moddir="$root/lib/modules/$kver"
(cd "$moddir" && find kernel -name '*.ko*' -type f) | sort | comm -23 - "$keep_list" \
  | (cd "$moddir" && xargs -r rm -f)
find "$moddir/kernel" -type d -empty -delete
in_root depmod -a "$kver"

# --- initramfs (busybox) --------------------------------------------------------
initrd="$work/initramfs"
mkdir -p "$initrd"/{bin,dev,proc,sys,newroot,lib/modules}
cp "$root/bin/busybox" "$initrd/bin/busybox"
: >"$initrd/modules"
for m in "${INITRD_MODULES[@]}"; do
  modules_for "$m"
done | awk '!seen[$0]++ && $0 !~ /crc32c[-_]intel/' | while read -r rel; do
  base="$(basename "$rel")"
  case "$base" in
    *.ko.xz) xz -dc "$moddir/$rel" >"$initrd/lib/modules/${base%.xz}"; base="${base%.xz}" ;;
    *.ko)    cp "$moddir/$rel" "$initrd/lib/modules/$base" ;;
    *)       die "unexpected module file $rel" ;;
  esac
  printf '%s\n' "$base" >>"$initrd/modules"
done
cat >"$initrd/init" <<'EOF'
#!/bin/busybox sh
# Early boot: load the virtio disk and ext4 drivers, mount the root partition
# read-write and hand over to systemd.
bb=/bin/busybox
$bb mount -t devtmpfs devtmpfs /dev
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
exec </dev/console >/dev/console 2>&1
fail() {
  echo "initramfs: $*"
  $bb sleep 2
  $bb poweroff -f
}
for m in $($bb cat /modules); do
  $bb insmod "/lib/modules/$m" || echo "initramfs: cannot load $m"
done
root=/dev/vda2
for arg in $($bb cat /proc/cmdline); do
  case "$arg" in root=/dev/*) root="${arg#root=}" ;; esac
done
i=0
while [ ! -b "$root" ]; do
  i=$((i + 1))
  [ "$i" -le 100 ] || fail "no root device $root"
  $bb usleep 100000
done
$bb mount -t ext4 -o rw,noatime "$root" /newroot || fail "cannot mount $root"
# DHCP on the NIC here rather than in systemd: under emulation this has the
# network up (and sshd reachable) many seconds sooner.
$bb ip link set lo up
$bb ip link set eth0 up && $bb udhcpc -i eth0 -q -f -n -t 10 -T 1 -s /dhcp-event >/dev/null \
  || echo "initramfs: no DHCP lease on eth0"
$bb umount /proc /sys
$bb mount --move /dev /newroot/dev
exec $bb switch_root /newroot /sbin/init
EOF
cat >"$initrd/dhcp-event" <<'EOF'
#!/bin/busybox sh
# udhcpc event script: configure the lease on the interface.
bb=/bin/busybox
case "$1" in
  bound|renew)
    $bb ip addr flush dev "$interface"
    $bb ip addr add "$ip/${mask:-24}" dev "$interface"
    for r in $router; do
      $bb ip route add default via "$r" dev "$interface" && break
    done ;;
esac
EOF
chmod 755 "$initrd/init" "$initrd/dhcp-event"
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -9 >"$work/initrd.img"

# --- boot partition -------------------------------------------------------------
cp "$root/boot/vmlinuz-$kver" "$work/vmlinuz"
# tsc=reliable: QEMU's TSC is steady; without it the kernel falls back to
# the HPET, which is slower to read under emulation.
cat >"$work/syslinux.cfg" <<'EOF'
SERIAL 0 115200
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
  KERNEL vmlinuz
  INITRD initrd.img
  APPEND root=/dev/vda2 console=ttyS0,115200n8 net.ifnames=0 mitigations=off tsc=reliable panic=10
EOF
boot_img="$work/boot.img"
truncate -s "${BOOT_MIB}M" "$boot_img"
mkfs.fat -F 16 -n TESKBOOT -h $((BOOT_START_MIB * 2048)) "$boot_img" >/dev/null
syslinux --install "$boot_img"
mcopy -i "$boot_img" "$work/vmlinuz" "$work/initrd.img" "$work/syslinux.cfg" ::

# --- root partition -------------------------------------------------------------
rm -rf "${root:?}/boot"/* "$root/var/cache/apt/archives"/*.deb "$root/var/cache/apt"/*.bin "$root/var/lib/apt/lists"/* \
       "$root/usr/share/doc"/* "$root/usr/share/man"/* "$root/usr/share/locale"/* \
       "$root/var/log/bootstrap.log"
root_img="$work/root.img"
truncate -s "${ROOT_MIB}M" "$root_img"
mke2fs -q -F -t ext4 -L tesk-root -m 1 -E lazy_itable_init=0,lazy_journal_init=0 \
  -d "$root" "$root_img"

# --- disk -------------------------------------------------------------------------
disk="$work/disk.raw"
truncate -s "${DISK_MIB}M" "$disk"
sfdisk -q "$disk" <<EOF
label: dos
start=$((BOOT_START_MIB * 2048)), size=$((BOOT_MIB * 2048)), type=6, bootable
start=$((ROOT_START_MIB * 2048)), size=$((ROOT_MIB * 2048)), type=83
EOF
dd if=/usr/lib/syslinux/mbr/mbr.bin of="$disk" bs=440 count=1 conv=notrunc status=none
dd if="$boot_img" of="$disk" bs=1M seek="$BOOT_START_MIB" conv=notrunc,sparse status=none
dd if="$root_img" of="$disk" bs=1M seek="$ROOT_START_MIB" conv=notrunc,sparse status=none

qemu-img convert -q -f raw -O qcow2 "$disk" "$tmp_image"
cat >"$image_dir/build-info.txt" <<EOF
suite: $SUITE
kernel: $kver
fetched from the mirror (bytes): $download_bytes
build seconds: $((SECONDS - start_time))
EOF
chmod 0600 "$tmp_image"
mv -T "$tmp_image" "$image"
log "built $image in $((SECONDS - start_time)) s"
printf '%s\n' "$image"
