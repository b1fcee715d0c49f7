#!/usr/bin/env bash
# The TCG wrapper: finds the real QEMU behind itself on PATH, swaps only the
# accelerator and CPU pairs, and passes every other argument on unchanged.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# A stand-in QEMU that writes each argument on its own NUL-terminated record.
mkdir "$work/bin"
cat >"$work/bin/qemu-system-x86_64" <<'EOF'
#!/bin/sh
printf '%s\0' "$@" >"$ARGS_OUT"
exit 7
EOF
chmod +x "$work/bin/qemu-system-x86_64"

run() {
  ARGS_OUT="$work/args" PATH="$here/qemu-tcg:$work/bin:$PATH" qemu-system-x86_64 "$@"
}
got() { tr '\0' '\n' <"$work/args"; }

run -machine q35 -accel kvm -cpu host -m 1G -drive 'file=/a b/c.qcow2,if=virtio,format=qcow2' '' 'x
y' -virtfs 'local,path=/p q,mount_tag=ws_1,security_model=mapped-xattr,id=ws_1'
rc=$?
((rc == 7)) || fail "exit status of the real QEMU not passed on: $rc"
expected=(-machine q35 -accel tcg -cpu max -m 1G -drive 'file=/a b/c.qcow2,if=virtio,format=qcow2' '' 'x
y' -virtfs 'local,path=/p q,mount_tag=ws_1,security_model=mapped-xattr,id=ws_1')
mapfile -d '' actual <"$work/args"
[[ ${#actual[@]} -eq ${#expected[@]} ]] || fail "argument count ${#actual[@]}, expected ${#expected[@]}: $(got)"
for i in "${!expected[@]}"; do
  [[ "${actual[i]}" == "${expected[i]}" ]] || fail "argument $i is '${actual[i]}', expected '${expected[i]}'"
done

# Only the exact pairs change: other accelerators, CPU models and a value
# that merely looks like one are left alone.
run -accel tcg -cpu qemu64 -name kvm -cpu -accel kvm
[[ "$(got | paste -sd' ')" == "-accel tcg -cpu qemu64 -name kvm -cpu -accel tcg" ]] \
  || fail "unexpected rewrite: $(got | paste -sd' ')"

# Without a real QEMU behind it, the wrapper says so instead of calling itself.
mkdir "$work/tools"
for t in bash dirname; do ln -s "$(command -v "$t")" "$work/tools/$t"; done
out="$(PATH="$here/qemu-tcg:$work/tools" qemu-system-x86_64 -accel kvm 2>&1)"
rc=$?
((rc == 127)) || fail "with no real QEMU the wrapper exited $rc: $out"
[[ "$out" == *"no real qemu-system-x86_64"* ]] || fail "unexpected message: $out"
echo "PASS: TCG wrapper"
