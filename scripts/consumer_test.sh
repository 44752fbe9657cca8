#!/usr/bin/env bash
# Uses the SDK the way another project does. Installs the default build into a
# temporary prefix, builds tests/consumer against it once with CMake
# (find_package) and once with pkg-config, runs both, then makes the Debian
# package and checks what it holds. Prints "consumer: ok" when all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default

fail() {
  echo "consumer: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# A no-op after a default build; brings a stale or missing one up to date.
bash scripts/build.sh default

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
major=${version%%.*}
minor_part=${version#*.}
minor=${minor_part%%.*}
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
[[ -n $version && -n $libdir ]] || fail "project version or library directory missing from $build/CMakeCache.txt"
soname=libovixcapture.so.$major

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

# Dynamic section entries of one ELF file, e.g. `dyn NEEDED file`.
dyn() { readelf -d "$2" | sed -n "s/.*($1).*\[\(.*\)\]/\1/p"; }

# The library's file, its SONAME link and the namelink, under one lib dir.
check_library_links() {
  local dir=$1
  [[ -f $dir/libovixcapture.so.$version && ! -L $dir/libovixcapture.so.$version ]] ||
    fail "$dir/libovixcapture.so.$version missing"
  [[ $(readlink "$dir/$soname") == "libovixcapture.so.$version" ]] || fail "$dir/$soname does not link the library"
  [[ $(readlink "$dir/libovixcapture.so") == "$soname" ]] || fail "$dir/libovixcapture.so does not link $soname"
  [[ $(dyn SONAME "$dir/libovixcapture.so.$version") == "$soname" ]] || fail "SONAME is not $soname"
}

# Programs and library carry no run path: nothing may point back into a
# build tree, and a packaged binary finds its library in the system's dirs.
check_no_runpath() {
  local f
  for f in "$@"; do
    [[ -z $(dyn RUNPATH "$f")$(dyn RPATH "$f") ]] || fail "$f has a run path: $(dyn RUNPATH "$f")$(dyn RPATH "$f")"
  done
}

# Every program goes through the library, but for the recovery tool, which
# has the recovery built in and must need no library of the media stack.
check_needs_soname() {
  if [[ $(basename "$1") == ovix_mp4_recover ]]; then
    ! dyn NEEDED "$1" | grep -Eq 'ovixcapture|libav|EGL|GLES|asound' ||
      fail "$1 needs more than the C++ runtime: $(dyn NEEDED "$1" | tr '\n' ' ')"
    return
  fi
  dyn NEEDED "$1" | grep -qx "$soname" || fail "$1 does not need $soname: $(dyn NEEDED "$1" | tr '\n' ' ')"
}

# The consumer's output: this version and at least the built-in camera.
check_run() {
  local out
  out=$("$@") || fail "$* exited with $?"
  printf '  %s\n' "${out//$'\n'/$'\n'  }"
  echo "$out" | grep -qx "ovixcapture $version" || fail "$1 did not print version $version"
  local devices
  devices=$(echo "$out" | sed -n 's/^video devices: //p')
  if ! [[ $devices =~ ^[0-9]+$ ]] || ((devices < 1)); then
    fail "$1 lists no video device"
  fi
}

step "install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) | tee "$tmp/installed.txt" | sed 's/^/  /'
check_library_links "$prefix/$libdir"
# The runtime component is the library and its SONAME link; the namelink goes
# with the development files.
cmake --install "$build" --component runtime --prefix "$tmp/runtime" >/dev/null
[[ $(cd "$tmp/runtime" && find . ! -type d | sort | tr '\n' ' ') == "./$libdir/$soname ./$libdir/libovixcapture.so.$version " ]] ||
  fail "the runtime component is not just the library and its SONAME link: $(cd "$tmp/runtime" && find . ! -type d)"
check_no_runpath "$prefix/$libdir/libovixcapture.so.$version" "$prefix"/bin/*
for f in "$prefix"/bin/*; do check_needs_soname "$f"; done
# The exported target names the shared library and the include dir only.
if grep -n -E "$root|ovixcapture_(core|linux|objects|headers)|PkgConfig::|Threads::|INTERFACE_LINK_LIBRARIES" \
  "$prefix/$libdir"/cmake/ovixcapture/*.cmake; then
  fail "the CMake package leaks a build-tree path or a private dependency"
fi

step "consumer built with CMake (find_package)"
cmake -S tests/consumer -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DOVIX_REQUIRED_VERSION="$major.$minor" >"$tmp/configure.log" ||
  { cat "$tmp/configure.log"; fail "consumer configure failed"; }
[[ $(sed -n 's/^ovixcapture_DIR:[A-Z]*=//p' "$tmp/cmake-build/CMakeCache.txt") == "$prefix/$libdir/cmake/ovixcapture" ]] ||
  fail "find_package did not take the package from the prefix"
cmake --build "$tmp/cmake-build" >/dev/null
check_needs_soname "$tmp/cmake-build/ovix_consumer"
[[ $(dyn RUNPATH "$tmp/cmake-build/ovix_consumer") == "$prefix/$libdir" ]] ||
  fail "ovix_consumer's RUNPATH is not $prefix/$libdir"
LD_LIBRARY_PATH=$prefix/$libdir ldd "$tmp/cmake-build/ovix_consumer" | grep -q "$soname => $prefix/$libdir/$soname" ||
  fail "ovix_consumer does not load the installed library"
LD_LIBRARY_PATH=$prefix/$libdir check_run "$tmp/cmake-build/ovix_consumer"
# The version file accepts only the same major version.
if cmake -S tests/consumer -B "$tmp/cmake-next" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DOVIX_REQUIRED_VERSION="$((major + 1))" >"$tmp/next.log" 2>&1; then
  fail "find_package(ovixcapture $((major + 1))) accepted version $version"
fi
grep -q "compatible with requested version \"$((major + 1))\"" "$tmp/next.log" ||
  { cat "$tmp/next.log"; fail "find_package(ovixcapture $((major + 1))) failed for another reason"; }

step "consumer built with pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion ovixcapture) == "$version" ]] || fail "ovixcapture.pc does not give version $version"
[[ $(pkg-config --variable=prefix ovixcapture) == "$prefix" ]] || fail "ovixcapture.pc does not name the prefix installed to"
echo "  pkg-config --cflags --libs: $(pkg-config --cflags --libs ovixcapture)"
# shellcheck disable=SC2046 # the flags are meant to split
cc -std=c99 -Wall -Wextra -Werror tests/consumer/main.c -o "$tmp/pc_consumer" $(pkg-config --cflags --libs ovixcapture)
check_needs_soname "$tmp/pc_consumer"
LD_LIBRARY_PATH=$prefix/$libdir check_run "$tmp/pc_consumer"
unset PKG_CONFIG_PATH

step "Debian package"
rm -f "$build"/deb/*.deb
(cd "$build" && cpack -G DEB -B "$build/deb" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; fail "cpack failed"; }
debs=("$build"/deb/*.deb)
((${#debs[@]} == 1)) || fail "expected one .deb, got ${debs[*]}"
deb=${debs[0]}
echo "  $deb"
dpkg-deb -I "$deb" | tee "$tmp/control.txt"
dpkg-deb -c "$deb" | tee "$tmp/contents.txt"
control() { sed -n "s/^ $1: //p" "$tmp/control.txt"; }
[[ $(control Package) == ovixcapture ]] || fail "package name is not ovixcapture"
[[ $(control Version) == "$version" ]] || fail "package version is not $version"
depends=$(control Depends)
for dep in libc6 libavcodec libasound2 libegl1; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -f "$deb" Maintainer Section Description >/dev/null
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './shlibs' || fail "the package has no shlibs file"

root_deb=$tmp/deb-root
dpkg -x "$deb" "$root_deb"
lib=$root_deb/usr/$libdir
check_library_links "$lib"
for f in usr/include/ovixcapture.h usr/$libdir/pkgconfig/ovixcapture.pc \
  usr/$libdir/cmake/ovixcapture/ovixcaptureConfig.cmake \
  usr/$libdir/cmake/ovixcapture/ovixcaptureConfigVersion.cmake \
  usr/$libdir/cmake/ovixcapture/ovixcaptureTargets.cmake \
  usr/bin/ovixcapture_mfc_demo usr/bin/ovix_quickstart usr/bin/ovix_play usr/bin/ovix_list_devices \
  usr/bin/ovix_record usr/bin/ovix_snapshot usr/bin/ovix_preview usr/bin/ovix_mp4_recover; do
  [[ -e $root_deb/$f ]] || fail "the package lacks /$f"
done
check_no_runpath "$lib/libovixcapture.so.$version" "$root_deb"/usr/bin/*
for f in "$root_deb"/usr/bin/*; do check_needs_soname "$f"; done
# Only the shared library, its development files and the programs: no static
# archive, test, benchmark or fuzz target, and no library but libovixcapture.
(cd "$root_deb" && find . ! -type d | sed 's|^\./|/|' | sort) >"$tmp/deb-files.txt"
if grep -E '\.a$|_core|_linux|test|bench|fuzz|gtest|gmock|ovix_demo_' "$tmp/deb-files.txt"; then
  fail "the package holds files that do not ship"
fi
if grep -E "^/usr/$libdir/[^/]+$" "$tmp/deb-files.txt" | grep -v "/libovixcapture\.so"; then
  fail "the package holds another library"
fi
if grep -E '^/usr/bin/' "$tmp/deb-files.txt" | grep -v -E '^/usr/bin/(ovix_[a-z0-9_]+|ovixcapture_mfc_demo)$'; then
  fail "the package holds a program that is neither the demo nor an example"
fi
# The packaged pkg-config file names /usr; seen through the extracted tree as
# a sysroot it finds the packaged header and library.
[[ $(sed -n 's/^prefix=//p' "$lib/pkgconfig/ovixcapture.pc") == /usr ]] || fail "the packaged ovixcapture.pc does not name /usr"
# shellcheck disable=SC2046 # the flags are meant to split
cc -std=c99 -Wall -Wextra -Werror tests/consumer/main.c -o "$tmp/deb_consumer" \
  $(PKG_CONFIG_SYSROOT_DIR=$root_deb PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --cflags --libs ovixcapture)
LD_LIBRARY_PATH=$lib check_run "$tmp/deb_consumer"

echo "consumer: ok"
