#!/usr/bin/env bash
# Usage: scripts/vm/run.sh <command...>
# Boots the Debian kernel prepared by scripts/vm/setup.sh under QEMU with the
# host's root shared read-only, loads the test drivers (vivid, snd-aloop,
# snd-dummy), runs the command inside the guest as root in the current
# folder with the caller's environment, prints what it prints and exits with
# its exit code. One boot per call. The guest's scratch folder, build/vm/out/
# (also $OVIX_VM_OUT inside), keeps what the command leaves there.
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 <command...>" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
VM_DIR=${OVIX_VM_DIR:-$ROOT/build/vm}
KDIR=$(readlink -f "$VM_DIR/kernel")
if [[ ! -f $KDIR/vmlinux || ! -f $KDIR/initramfs.cpio.gz ]]; then
  echo "vm: run scripts/vm/setup.sh first" >&2
  exit 2
fi
KVER=${KDIR##*/kernel-}
OUT=$VM_DIR/out
mkdir -p "$OUT"
# One guest per tree at a time: they share the scratch folder.
exec 9> "$VM_DIR/run.lock"
flock 9
find "$OUT" -mindepth 1 -delete

# The job the guest's init runs: the caller's environment and folder, the
# drivers, then the command. Its output goes to the console and to guest.log.
{
  echo 'set -u'
  export -p | grep -v -E '^declare -x (OLDPWD|PWD|SHLVL|_)='
  echo "export OVIX_VM_OUT=$(printf %q "$OUT")"
  echo "cd $(printf %q "$PWD")"
  echo 'echo "guest: up after $(cut -d" " -f1 /proc/uptime) s"'
  for m in vivid snd-aloop snd-dummy; do
    echo "modprobe -d $(printf %q "$KDIR/root") -S $KVER $m || { echo 'guest: cannot load $m'; exit 125; }"
  done
  printf '%q ' "$@" > "$OUT/command"
  echo "bash -c $(printf %q "$(printf '%q ' "$@")") > >(tee \"\$OVIX_VM_OUT/guest.log\") 2>&1"
  echo 'rc=$?'
  echo 'wait'
  echo 'echo "guest: command exited with $rc after $(cut -d" " -f1 /proc/uptime) s"'
  echo 'exit $rc'
} > "$OUT/job.sh"

# Emulated, not KVM: nested KVM here does not run a normal kernel. A stated
# TSC rate keeps the clock calibration from hanging on a loaded host.
khz=$(awk -F: '/^cpu MHz/ {printf "%d", $2 * 1000; exit}' /proc/cpuinfo)
cmdline="console=ttyS0 quiet loglevel=3 panic=-1 tsc=reliable ${khz:+tsc_early_khz=$khz }ovix_scratch=$OUT"

set +e
timeout --foreground "${OVIX_VM_TIMEOUT:-900}" qemu-system-x86_64 \
  -M microvm,acpi=on -accel tcg,thread=multi -cpu max -smp 2 -m 1G \
  -nodefaults -no-user-config -nographic -no-reboot -serial stdio \
  -kernel "$KDIR/vmlinux" -initrd "$KDIR/initramfs.cpio.gz" -append "$cmdline" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-device,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=scratch,path="$OUT",security_model=none,multidevs=remap \
  -device virtio-9p-device,fsdev=scratch,mount_tag=scratch
qrc=$?
set -e
if [[ ! -f $OUT/rc ]]; then
  echo "vm: the guest did not finish its command (qemu exit $qrc)" >&2
  exit 125
fi
exit "$(cat "$OUT/rc")"
