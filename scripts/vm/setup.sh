#!/usr/bin/env bash
# Prepares everything the test guest needs, under build/vm/ (or $OVIX_VM_DIR):
# the host tools (QEMU, a static busybox, v4l-utils, alsa-utils), a Debian
# kernel unpacked from its package with its modules, the kernel's
# uncompressed image, and a small initramfs that mounts the host's root.
# Idempotent: a second run finds everything in place and only checks it.
set -euo pipefail
cd "$(dirname "$0")/../.."
VM_DIR=${OVIX_VM_DIR:-$PWD/build/vm}
mkdir -p "$VM_DIR"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(qemu-system-x86 busybox-static v4l-utils alsa-utils kmod cpio xz-utils)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
updated=0
if ((${#missing[@]} > 0)); then
  echo "vm setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The kernel package the distribution's meta package points at; its version
# is the module directory name.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}
pkg=$(kernel_package)
if [[ -z $pkg && $updated -eq 0 ]]; then
  $SUDO apt-get update -qq
  pkg=$(kernel_package)
fi
if [[ -z $pkg ]]; then
  echo "vm setup: no linux-image-amd64 in the package lists" >&2
  exit 1
fi
KVER=${pkg#linux-image-}
KDIR=$VM_DIR/kernel-$KVER

if [[ ! -f $KDIR/.unpacked ]]; then
  echo "vm setup: fetching and unpacking $pkg"
  rm -rf "$KDIR"
  mkdir -p "$KDIR/deb"
  # apt drops privileges for the download; let it write the folder.
  chmod 777 "$KDIR/deb"
  (cd "$KDIR/deb" && apt-get download -qq "$pkg" >/dev/null 2>&1) || { echo "vm setup: cannot download $pkg" >&2; exit 1; }
  deb=$(ls "$KDIR"/deb/*.deb)
  dpkg-deb -x "$deb" "$KDIR/root"
  rm -rf "$KDIR/deb"
  depmod -b "$KDIR/root" "$KVER"
  touch "$KDIR/.unpacked"
fi

# The uncompressed image: find the compressor's magic inside the bzImage and
# take the first stream that decompresses into an ELF file.
if [[ ! -f $KDIR/vmlinux ]]; then
  image=$KDIR/root/boot/vmlinuz-$KVER
  try_stream() {  # magic (grep -P bytes), decompress command
    local off
    for off in $(LC_ALL=C grep -obUaP "$1" "$image" | cut -d: -f1); do
      tail -c +$((off + 1)) "$image" | $2 > "$KDIR/vmlinux.tmp" 2>/dev/null || true
      if [[ $(head -c 4 "$KDIR/vmlinux.tmp" | od -An -c | tr -d ' ') == '177ELF' ]]; then
        mv "$KDIR/vmlinux.tmp" "$KDIR/vmlinux"
        return 0
      fi
    done
    return 1
  }
  try_stream '\xfd7zXZ\x00' 'xz -dc' ||
    try_stream '\x28\xb5\x2f\xfd' 'zstd -dc' ||
    try_stream '\x1f\x8b\x08' 'gzip -dc' || {
      rm -f "$KDIR/vmlinux.tmp"
      echo "vm setup: cannot extract vmlinux from $image" >&2
      exit 1
    }
fi

# The initramfs: busybox, the modules that reach the host's root, and the
# init that runs the command.
INITRD=$KDIR/initramfs.cpio.gz
if [[ ! -f $INITRD || scripts/vm/init -nt $INITRD || scripts/vm/setup.sh -nt $INITRD ]]; then
  stage=$KDIR/initramfs
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,dev,proc,sys,lower,upper,newroot,modules}
  cp /bin/busybox "$stage/bin/busybox"
  for applet in sh mount umount mkdir insmod cat echo chroot sync reboot sleep ln mknod poweroff; do
    ln -s busybox "$stage/bin/$applet"
  done
  for m in virtio_mmio 9pnet_virtio 9p overlay; do
    modprobe -d "$KDIR/root" -S "$KVER" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$stage/modules/"
    basename "$ko" >> "$stage/modules/order"
  done
  cp scripts/vm/init "$stage/init"
  chmod +x "$stage/init"
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -9) > "$INITRD.tmp"
  mv "$INITRD.tmp" "$INITRD"
  rm -rf "$stage"
fi

ln -sfn "kernel-$KVER" "$VM_DIR/kernel"
echo "vm setup: kernel $KVER ready in $KDIR ($(du -h "$INITRD" | cut -f1) initramfs)"
