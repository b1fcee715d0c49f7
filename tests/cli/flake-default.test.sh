#!/bin/bash
# The default flake shipped with tesk (and the test flake) parse, and the
# default flake's guest module, evaluated against stand-ins for nixpkgs (this
# machine has no copy of nixpkgs), holds what tesk relies on: the root login
# with tesk's default password, 9p cache shares under the tags tesk exports,
# the variables that point the tools at them (the caches mounted with
# cache=loose, the opencode configuration without), the same shares for the
# VM runner, git trusting every directory, sshd allowing 20 authentication
# attempts, GRUB in text mode, a stateVersion that matches the pinned
# release branch, and the two package outputs.
source "$(dirname "$0")/lib.sh"
command -v nix-instantiate >/dev/null || skip "nix-instantiate is not installed"

FLAKE="$TESK_SOURCE_DIR/share/tesk/default-vm/flake.nix"
for f in "$FLAKE" "$TESK_SOURCE_DIR/tests/fixtures/flake/flake.nix"; do
  nix-instantiate --parse "$f" >/dev/null || fail "$f does not parse"
done

password=$(grep -o 'SSHPassword = "[^"]*"' "$TESK_SOURCE_DIR/internal/config/config.h" | cut -d'"' -f2)
[ -n "$password" ] || fail "cannot find the ssh_password default in internal/config/config.h"

cat >"$T/check.nix" <<'NIX'
{ flakePath, password }:
let
  flake = import (/. + flakePath);
  fakeNixpkgs = {
    outPath = "/nonexistent/nixpkgs";
    lib.nixosSystem = args: {
      inherit (args) system modules;
      config.system.build.vm = "the-vm-runner";
    };
  };
  out = flake.outputs { self = { }; nixpkgs = fakeNixpkgs; };
  nixos = out.nixosConfigurations.tesk;
  guest = builtins.head nixos.modules;
  pkgNames = [ "git" "gnumake" "gcc" "cargo" "rustc" "nodejs" "pnpm" "sccache" ];
  cfg = guest {
    pkgs = builtins.listToAttrs (map (n: { name = n; value = "pkg-" + n; }) pkgNames);
    modulesPath = "/modules";
    config = { };
    lib = { };
  };
  fs = cfg.fileSystems;
  mountOf = tag: builtins.filter (p: (fs.${p}.device or null) == tag) (builtins.attrNames fs);
  has = x: xs: builtins.elem x xs;
  nineP = [ "trans=virtio" "version=9p2000.L" "msize=104857600" "nofail" ];
  shareFaults = { tag, loose }:
    let m = mountOf tag; in
    if builtins.length m != 1 then [ "share ${tag}: ${toString (builtins.length m)} mounts" ]
    else
      let e = fs.${builtins.head m}; in
      (if e.fsType == "9p" then [ ] else [ "share ${tag}: fsType ${e.fsType}" ])
      ++ builtins.concatMap (o: if has o e.options then [ ] else [ "share ${tag}: no option ${o}" ]) nineP
      ++ (if has "cache=loose" e.options == loose then [ ]
          else [ "share ${tag}: cache=loose ${if loose then "missing" else "set"}" ]);
  pinned = builtins.match "github:NixOS/nixpkgs/nixos-([0-9][0-9][.][0-9][0-9])" flake.inputs.nixpkgs.url;
  varFaults = var: tag:
    let m = mountOf tag; v = cfg.environment.sessionVariables.${var} or null; in
    if m != [ ] && v == builtins.head m then [ ] else [ "${var} is ${toString v}, the ${tag} share is at ${toString m}" ];
  check = cond: msg: if cond then [ ] else [ msg ];
in
builtins.concatMap shareFaults [
  { tag = "cargo_home"; loose = true; }
  { tag = "cargo_target"; loose = true; }
  { tag = "pnpm_store"; loose = true; }
  { tag = "sccache"; loose = true; }
  { tag = "opencode_config"; loose = false; }
]
++ varFaults "CARGO_HOME" "cargo_home"
++ varFaults "CARGO_TARGET_DIR" "cargo_target"
++ varFaults "npm_config_store_dir" "pnpm_store"
++ varFaults "pnpm_config_store_dir" "pnpm_store"
++ varFaults "SCCACHE_DIR" "sccache"
++ check (mountOf "opencode_config" == [ "/root/.config/opencode" ]) "opencode_config is not at /root/.config/opencode"
++ check (cfg.users.users.root.password == password) "root's password is not the ssh_password default"
++ check (cfg.users.mutableUsers == false) "users are mutable"
++ check (cfg.services.openssh.enable && cfg.services.openssh.settings.PermitRootLogin == "yes"
          && cfg.services.openssh.settings.PasswordAuthentication) "no root password login over ssh"
++ check (has 22 cfg.services.openssh.ports) "sshd is not on port 22"
++ check ((cfg.services.openssh.settings.MaxAuthTries or null) == 20) "sshd's MaxAuthTries is not 20"
++ check (cfg.programs.git.enable or false) "git is not configured system-wide"
++ check ((cfg.programs.git.config.safe.directory or null) == "*") "git does not trust every directory"
++ check (cfg.boot.loader.grub ? splashImage && cfg.boot.loader.grub.splashImage == null) "GRUB has a splash image"
++ check (pinned != null) "nixpkgs is not pinned to a release branch: ${flake.inputs.nixpkgs.url}"
++ check (pinned != null && cfg.system.stateVersion == builtins.head pinned)
     "stateVersion ${cfg.system.stateVersion} is not the pinned release"
++ check (has "9p" cfg.boot.kernelModules && has "9pnet_virtio" cfg.boot.kernelModules) "9p modules not loaded"
++ check (has "/modules/profiles/qemu-guest.nix" cfg.imports) "no qemu-guest profile"
++ check (builtins.any (p: builtins.substring 0 13 p == "console=ttyS0") cfg.boot.kernelParams) "no serial console"
++ check (cfg.boot.loader.grub.device == "/dev/vda") "GRUB is not on /dev/vda"
++ check (cfg.networking.useDHCP) "no DHCP"
++ check (has "flakes" cfg.nix.settings.experimental-features) "nix without flakes"
++ check (builtins.all (n: has "pkg-${n}" cfg.environment.systemPackages) pkgNames) "a build tool is missing"
++ check (cfg.virtualisation.vmVariant.virtualisation.fileSystems
          == builtins.removeAttrs fs [ "/" ]) "the VM runner does not mount the same shares"
++ check (fs."/".device == "/dev/disk/by-label/nixos") "root file system is not the image's"
++ check (cfg.system.stateVersion != "") "no stateVersion"
++ check (nixos.system == "x86_64-linux") "not x86_64-linux"
++ check (out.packages.x86_64-linux.vm == "the-vm-runner") "packages.vm is not the VM runner"
++ check (out.packages.x86_64-linux ? default) "no packages.default"
NIX

faults=$(nix-instantiate --eval --strict --json "$T/check.nix" \
  --argstr flakePath "$FLAKE" --argstr password "$password" 2>"$T/eval.err") ||
  fail "evaluation failed: $(cat "$T/eval.err")"
[ "$faults" = "[]" ] || fail "the default flake: $faults"
