#!/bin/bash
# Both guests carry the one guest contract of share/tesk/default-vm/guest:
# its shares table (tag, mount point, kind, variables) and its boot scripts.
# Each guest's side is read back without building anything: the NixOS flake
# is evaluated with a stand-in nixpkgs (its modules called with stand-in
# arguments), the Debian recipe writes its side into a scratch directory
# (--install-contract). Each is reduced to the same description (the 9p
# shares with their options, the variables, the boot scripts' text) and
# compared with the one the table itself gives.
#
#   guest-contract.sh [SOURCE_DIR]
set -uo pipefail
src=$(cd "${1:-$(dirname "$0")/../..}" && pwd) || exit 2
guest=$src/share/tesk/default-vm/guest
T=$(mktemp -d) || exit 2
trap 'rm -rf "$T"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

nine_p=trans=virtio,version=9p2000.L,msize=104857600,nofail
# The description the table gives: one line a share (tag, mount point, its
# 9p options sorted), one a variable, one a boot script (name and text hash).
describe_scripts() {   # DIR NAME=FILE...
  local dir=$1 pair
  shift
  for pair in "$@"; do
    printf 'script %s %s\n' "${pair%%=*}" "$(sha256sum <"$dir/${pair#*=}" | cut -c1-16)"
  done
}
sorted_options() { tr ',' '\n' <<<"$1" | grep -v '^x-systemd\.' | sort | paste -sd, -; }
{
  while read -r tag dir kind vars; do
    case "$tag" in '' | '#'*) continue ;; esac
    opts=$nine_p
    [ "$kind" = cache ] && opts+=,cache=loose
    printf 'share %s %s %s\n' "$tag" "$dir" "$(sorted_options "$opts")"
    [ "$vars" = - ] && continue
    tr ',' '\n' <<<"$vars" | while read -r v; do printf 'var %s=%s\n' "$v" "$dir"; done
  done <"$guest/shares"
  echo "table $(sha256sum <"$guest/shares" | cut -c1-16)"
  describe_scripts "$guest" login-key=login-key.sh host-key=host-key.sh egress=egress.sh \
    virtiofs-caches=virtiofs-caches.sh
} | sort >"$T/expected"
if ! grep -q '^share ' "$T/expected" || ! grep -q '^var ' "$T/expected"; then
  fail "the table gave no shares or variables"
fi

# --- the Debian guest ---------------------------------------------------------
deb=$T/debian
mkdir "$deb"
if ! bash "$src/share/tesk/debian-guest/build-image.sh" --install-contract "$deb" 2>"$T/deb.err"; then
  fail "build-image.sh --install-contract failed: $(cat "$T/deb.err")"
fi
{
  for unit in "$deb"/etc/systemd/system/*.mount; do
    [ -e "$unit" ] || continue
    what=$(sed -n 's/^What=//p' "$unit") where=$(sed -n 's/^Where=//p' "$unit")
    printf 'share %s %s %s\n' "$what" "$where" "$(sorted_options "$(sed -n 's/^Options=//p' "$unit")")"
    [ "$(sed -n 's/^Type=//p' "$unit")" = 9p ] || echo "not-9p $unit"
    # systemd takes a mount unit only under the name of its mount point.
    if command -v systemd-escape >/dev/null &&
      [ "$(basename "$unit")" != "$(systemd-escape --path --suffix=mount "$where")" ]; then
      echo "misnamed $(basename "$unit")"
    fi
    [ -L "$deb/etc/systemd/system/multi-user.target.wants/$(basename "$unit")" ] ||
      echo "not-wanted $(basename "$unit")"
  done
  sed 's/^/var /' "$deb/root/.ssh/environment"
  # sshd passes exactly the variables of ~/.ssh/environment.
  names=$(cut -d= -f1 "$deb/root/.ssh/environment" | paste -sd, -)
  [ "$(cat "$deb/etc/ssh/sshd_config.d/20-tesk-caches.conf")" = "PermitUserEnvironment $names" ] ||
    echo "PermitUserEnvironment differs: $(cat "$deb/etc/ssh/sshd_config.d/20-tesk-caches.conf")"
  echo "table $(sha256sum <"$deb/etc/tesk/shares" | cut -c1-16)"
  describe_scripts "$deb" login-key=usr/local/sbin/tesk-login-key host-key=usr/local/sbin/tesk-host-key \
    egress=usr/local/lib/tesk/egress-setup virtiofs-caches=usr/local/sbin/tesk-virtiofs-caches
} 2>&1 | sort >"$T/debian.desc"
diff -u "$T/expected" "$T/debian.desc" >&2 || fail "the Debian guest's contract differs from the table's (- table, + Debian)"
for f in usr/local/sbin/tesk-login-key usr/local/sbin/tesk-host-key usr/local/lib/tesk/egress-setup \
         usr/local/sbin/tesk-virtiofs-caches; do
  [ -x "$deb/$f" ] || fail "the Debian guest's /$f is not executable"
done

# --- the NixOS guest ------------------------------------------------------------
if ! command -v nix-instantiate >/dev/null; then
  echo "SKIP: no nix-instantiate to evaluate the flake" >&2
  [ "$failed" -eq 0 ] && exit 77
  exit 1
fi
cat >"$T/eval.nix" <<'NIX'
{ flakeDir }:
let
  flake = import (flakeDir + "/flake.nix");
  out = flake.outputs { self = { }; nixpkgs = { lib.nixosSystem = args: args; }; };
  stand-in = name: "/stand-in/${name}";
  pkgs = builtins.listToAttrs (map (n: { name = n; value = stand-in n; })
    [ "coreutils" "util-linux" "kmod" "openssh" "systemd" ]);
  args = { inherit pkgs; lib = { mkAfter = x: x; }; modulesPath = "/stand-in/modules"; config = { }; };
  merge = a: b: a // builtins.mapAttrs
    (n: v: if builtins.isAttrs v && a ? ${n} && builtins.isAttrs a.${n} then merge a.${n} v else v) b;
  c = builtins.foldl' merge { } (map (m: m args) out.nixosConfigurations.tesk.modules);
  shares = fs: builtins.mapAttrs (_: s: { inherit (s) device fsType options; })
    (builtins.removeAttrs fs [ "/" ]);
  svc = c.systemd.services;
in
{
  fileSystems = shares c.fileSystems;
  vmFileSystems = shares c.virtualisation.vmVariant.virtualisation.fileSystems;
  variables = c.environment.sessionVariables;
  table = c.environment.etc."tesk/shares".text;
  scripts = {
    login-key = svc.tesk-login-key.script;
    host-key = svc.tesk-host-key.script;
    egress = svc.tesk-egress.script;
    virtiofs-caches = svc.tesk-virtiofs-shares.script;
  };
}
NIX
if ! nix-instantiate --eval --strict --json "$T/eval.nix" --arg flakeDir "$src/share/tesk/default-vm" \
  >"$T/nixos.json" 2>"$T/nix.err"; then
  fail "the flake does not evaluate: $(cat "$T/nix.err")"
else
  nix=$T/nixos
  mkdir "$nix"
  for s in login-key host-key egress virtiofs-caches; do
    jq -j --arg s "$s" '.scripts[$s]' "$T/nixos.json" >"$nix/$s"
  done
  jq -j '.table' "$T/nixos.json" >"$nix/table"
  for fs in fileSystems vmFileSystems; do
    {
      jq -r --arg fs "$fs" '.[$fs] | to_entries[] |
        "share \(.value.device) \(.key) \(.value.options | join(",")) \(.value.fsType)"' "$T/nixos.json" |
        while read -r _ tag dir opts type; do
          [ "$type" = 9p ] || echo "not-9p $dir"
          printf 'share %s %s %s\n' "$tag" "$dir" "$(sorted_options "$opts")"
        done
      jq -r '.variables | to_entries[] | "var \(.key)=\(.value)"' "$T/nixos.json"
      echo "table $(sha256sum <"$nix/table" | cut -c1-16)"
      describe_scripts "$nix" login-key=login-key host-key=host-key egress=egress virtiofs-caches=virtiofs-caches
    } | sort >"$T/nixos-$fs.desc"
    diff -u "$T/expected" "$T/nixos-$fs.desc" >&2 ||
      fail "the NixOS guest's contract ($fs) differs from the table's (- table, + NixOS)"
  done
fi
[ "$failed" -eq 0 ] && echo "both guests carry the contract of $guest"
exit "$failed"
