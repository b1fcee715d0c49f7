{
  description = "tesk development VM: the NixOS guest that tesk boots and reaches over SSH";

  inputs.nixpkgs.url = "github:NixOS/nixpkgs/nixos-26.11";

  outputs = { self, nixpkgs }:
    let
      system = "x86_64-linux";

      # Root's login password. tesk types the ssh_password setting of its
      # tesk.toml (default "wren"); change it here and there together.
      rootPassword = "wren";

      # The guest contract, shared with the Debian guest: guest/shares (one
      # share a line: tag, mount point, kind, variables; "#" starts a
      # comment) and the boot scripts beside it.
      sharesTable = builtins.readFile ./guest/shares;
      words = line: builtins.filter (w: builtins.isString w && w != "") (builtins.split "[ \t]+" line);
      contractShares = map
        (line:
          let
            w = words line;
            field = builtins.elemAt w;
            vars = field 3;
          in
          if builtins.length w != 4 || !(builtins.elem (field 2) [ "cache" "optional" ])
          then throw "guest/shares: not a share: ${line}"
          else {
            tag = field 0;
            path = field 1;
            kind = field 2;
            variables = if vars == "-" then [ ] else builtins.filter builtins.isString (builtins.split "," vars);
          })
        (builtins.filter (line: words line != [ ] && builtins.substring 0 1 line != "#")
          (builtins.filter builtins.isString (builtins.split "\n" sharesTable)));

      # The mount options tesk uses for workspace shares, for the cache
      # shares too. The kernel lowers msize to what virtio supports.
      ninePOptions = [ "trans=virtio" "version=9p2000.L" "msize=104857600" ];

      # A 9p share by tag. nofail: a share that tesk does not export (an
      # optional one, such as the opencode configuration) must not stop the
      # boot. The modprobe dependency avoids racing the loading of the
      # transport. Only the guest writes the caches while the VM runs, so
      # the guest's page cache may keep their data and metadata
      # (cache=loose): much faster than the default cache=none for many
      # small files. An optional share is the host's and keeps the default.
      share = s: {
        device = s.tag;
        fsType = "9p";
        options = ninePOptions ++ (if s.kind == "cache" then [ "cache=loose" ] else [ ])
          ++ [ "nofail" "x-systemd.requires=modprobe@9pnet_virtio.service" ];
      };
      shares = builtins.listToAttrs (map (s: { name = s.path; value = share s; }) contractShares);

      # The variables that point the build tools at their caches, as the
      # table names them.
      shareVariables = builtins.listToAttrs (builtins.concatMap
        (s: map (v: { name = v; value = s.path; }) s.variables)
        contractShares);

      # vm.share = "virtiofs": tesk then says so in the firmware entry
      # opt/tesk/share, and the shares are virtiofs devices instead of 9p
      # ones (the 9p mounts above then find no tag and give up: nofail). The
      # entry is read at every boot, so one image serves both kinds.
      virtiofsShares = { pkgs, ... }: {
        boot.kernelModules = [ "virtiofs" "qemu_fw_cfg" ];
        environment.etc."tesk/shares".text = sharesTable;
        systemd.services.tesk-virtiofs-shares = {
          description = "tesk cache shares over virtiofs";
          wantedBy = [ "multi-user.target" ];
          before = [ "sshd.service" ];
          after = [ "systemd-modules-load.service" ];
          serviceConfig = { Type = "oneshot"; RemainAfterExit = true; };
          path = [ pkgs.coreutils pkgs.util-linux ];
          # Reads the table from /etc/tesk/shares.
          script = builtins.readFile ./guest/virtiofs-caches.sh;
        };
      };

      guest = { pkgs, modulesPath, ... }: {
        # virtio disk, network, balloon, console and 9p drivers in the initrd.
        imports = [ "${modulesPath}/profiles/qemu-guest.nix" ];
        # tesk mounts workspace shares itself once the system is up.
        boot.kernelModules = [ "9p" "9pnet_virtio" ];

        # No display: kernel and boot loader talk on the serial port, which
        # tesk logs to its serial.log.
        boot.kernelParams = [ "console=ttyS0,115200n8" ];
        boot.loader.grub.device = "/dev/vda";
        boot.loader.grub.extraConfig = ''
          serial --unit=0 --speed=115200
          terminal_input --append serial
          terminal_output --append serial
        '';
        boot.loader.timeout = 0;
        # Text mode: no splash picture on a console that is serial only.
        boot.loader.grub.splashImage = null;

        # The root file system of the disk image; it grows with the disk.
        fileSystems = { "/" = { device = "/dev/disk/by-label/nixos"; fsType = "ext4"; autoResize = true; }; }
          // shares;
        boot.growPartition = true;

        # QEMU's user-mode network hands out the address by DHCP.
        networking.hostName = "tesk";
        networking.useDHCP = true;

        services.openssh = {
          enable = true;
          ports = [ 22 ];
          openFirewall = true;
          settings = {
            PermitRootLogin = "yes";
            PasswordAuthentication = true;
            # ssh offers every key of the user's agent before the password;
            # OpenSSH's default of 6 attempts ends the login before that.
            MaxAuthTries = 20;
            # Many runs at once: the defaults drop unauthenticated
            # connections beyond 10 and refuse more than 10 sessions on one
            # shared connection.
            MaxStartups = 256;
            MaxSessions = 64;
          };
        };
        # The password is enforced at every activation.
        users.mutableUsers = false;
        users.users.root.password = rootPassword;

        # Read by PAM in every session, ssh logins with a command included.
        environment.sessionVariables = shareVariables;

        environment.systemPackages = with pkgs; [ git gnumake gcc cargo rustc nodejs pnpm sccache ];

        # Workspace files keep the host user's uid in the guest while commands
        # run as root: git would refuse every repository as of dubious
        # ownership. Written to /etc/gitconfig.
        programs.git = {
          enable = true;
          config.safe.directory = "*";
        };

        nix.settings.experimental-features = [ "nix-command" "flakes" ];

        # The VM runner (packages.vm) replaces fileSystems with its own list;
        # the shares are repeated there so that it can mount them. It does
        # not export them itself: they are mounted only when the runner is
        # given a 9p device for each tag (e.g. -virtfs options in QEMU_OPTS).
        virtualisation.vmVariant.virtualisation.fileSystems = shares;

        system.stateVersion = "26.11";
      };

      # Root's login for one boot. tesk boots a VM with login = "key" with
      # the user's public key as the QEMU firmware config entry
      # opt/tesk/authorized_keys; before sshd starts, this unit makes that
      # key root's only way in for the boot: sshd_config ends with an
      # Include of /run/tesk-login/sshd.conf, whose Match block overrides
      # every setting before it (password logins off, only that key). Without
      # the entry nothing is written and the password login works as always.
      # It all lives in /run, so no boot's choice carries over to the next.
      keyLogin = { pkgs, lib, ... }: {
        boot.kernelModules = [ "qemu_fw_cfg" ];
        # Last in sshd_config: after the settings, the module's own lines
        # and every other Include.
        services.openssh.extraConfig = lib.mkAfter ''
          Include /run/tesk-login/sshd.conf
        '';
        systemd.services.tesk-login-key = {
          description = "Root's SSH login for this boot (tesk's key when one is given)";
          # sshd does not start when this fails: a boot meant for the key
          # only never comes up taking the password.
          requiredBy = [ "sshd.service" ];
          before = [ "sshd.service" ];
          after = [ "systemd-modules-load.service" ];
          unitConfig.DefaultDependencies = false;
          serviceConfig = {
            Type = "oneshot";
            RemainAfterExit = true;
          };
          path = [ pkgs.kmod pkgs.coreutils ];
          script = builtins.readFile ./guest/login-key.sh;
        };
      };

      # The host key of one boot. tesk boots a VM with login = "key" with a
      # host key of that VM's own as the QEMU firmware config entry
      # opt/tesk/ssh_host_key, and pins its public half before the boot;
      # without the entry the guest keeps its own key (made in /etc/ssh at
      # its first boot). Either one is copied to /run/tesk-host-key before
      # sshd starts: that copy is the only HostKey sshd loads (root's, mode
      # 0600; nothing of it is logged). NixOS's own key generation
      # finds it there and makes none.
      hostKey = { pkgs, ... }: {
        boot.kernelModules = [ "qemu_fw_cfg" ];
        services.openssh.hostKeys = [
          { type = "ed25519"; path = "/run/tesk-host-key"; }
        ];
        systemd.services.tesk-host-key = {
          description = "The SSH host key of this boot (tesk's when one is given)";
          requiredBy = [ "sshd.service" ];
          before = [ "sshd.service" "sshd-keygen.service" ];
          after = [ "systemd-modules-load.service" ];
          unitConfig.DefaultDependencies = false;
          serviceConfig = {
            Type = "oneshot";
            RemainAfterExit = true;
          };
          path = [ pkgs.kmod pkgs.coreutils pkgs.openssh ];
          script = builtins.readFile ./guest/host-key.sh;
        };
      };

      # What tesk's sandbox keys need of the guest. tesk tells the guest
      # about each boot in QEMU firmware config entries, present only when
      # the key is set: opt/tesk/egress (vm.network = "allowlist") holds the
      # proxy's URL, opt/tesk/discard (vm.discard) asks for trims. The
      # balloon driver of vm.memory_reclaim comes with qemu-guest.nix.
      fwCfg = name: "/sys/firmware/qemu_fw_cfg/by_name/opt/tesk/${name}/raw";
      sandbox = { pkgs, ... }: {
        boot.kernelModules = [ "qemu_fw_cfg" ];

        # On a boot with the entry the proxy variables are set for ssh
        # sessions (sshd's SetEnv through the Include below), for services
        # started later (systemd's manager environment, the nix daemon's
        # environment file) and for login shells. All of it is in /run, so a
        # boot without the entry has none of it.
        systemd.services.tesk-egress = {
          description = "Proxy variables of tesk's egress policy";
          wantedBy = [ "multi-user.target" ];
          before = [ "sshd.service" "nix-daemon.service" ];
          after = [ "systemd-modules-load.service" ];
          unitConfig.ConditionPathExists = fwCfg "egress";
          serviceConfig = { Type = "oneshot"; RemainAfterExit = true; };
          path = [ pkgs.coreutils pkgs.systemd ];
          script = builtins.readFile ./guest/egress.sh;
        };
        # A glob that matches nothing is no error for sshd.
        services.openssh.extraConfig = "Include /run/tesk/egress/*.conf";
        systemd.services.sshd.after = [ "tesk-egress.service" ];
        # The nix daemon fetches for every build: it needs the proxy too.
        systemd.services.nix-daemon.serviceConfig.EnvironmentFile = "-/run/tesk/egress/env";
        systemd.services.nix-daemon.after = [ "tesk-egress.service" ];
        environment.extraInit = ''
          if [ -r /run/tesk/egress/profile.sh ]; then . /run/tesk/egress/profile.sh; fi
        '';

        # vm.discard: trims every 10 minutes, only on a boot that asked.
        services.fstrim = { enable = true; interval = "*:0/10"; };
        systemd.services.fstrim.unitConfig.ConditionPathExists = fwCfg "discard";
      };

      nixos = nixpkgs.lib.nixosSystem {
        inherit system;
        modules = [ guest sandbox virtiofsShares keyLogin hostKey ];
      };
    in
    {
      nixosConfigurations.tesk = nixos;

      packages.${system} = {
        # A directory holding nixos.qcow2: MBR, one ext4 partition, GRUB,
        # bootable under SeaBIOS. The extra space is room for builds; qcow2
        # only stores what is written.
        default = import "${nixpkgs}/nixos/lib/make-disk-image.nix" {
          inherit (nixos) config pkgs;
          inherit (nixpkgs) lib;
          format = "qcow2";
          partitionTableType = "legacy";
          copyChannel = false;
          diskSize = "auto";
          additionalSpace = "16G";
        };

        # The configuration's own QEMU runner script.
        vm = nixos.config.system.build.vm;
      };
    };
}
