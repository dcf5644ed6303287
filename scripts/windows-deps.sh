#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, and lets
# this machine run 32-bit Linux programs (32-bit Wine) through qemu-i386.
# Safe to run again: every step is skipped when already done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

# 32-bit Wine comes from the i386 architecture; install-deps.sh refreshes
# the package lists when it has anything to install. The programs are built
# with the win32-threads cross compilers (the default x86_64-w64-mingw32-g++
# and i686-w64-mingw32-g++); the layer's contract tests for Windows with the
# 64-bit posix-threads one, which GoogleTest needs (std::mutex). The i686
# posix one (in g++-mingw-w64-i686) is not needed, another 470 MB.
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
"$root/scripts/install-deps.sh" cmake make g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 \
  g++-mingw-w64-x86-64-posix googletest wine wine64 wine32:i386 qemu-user-static xvfb xdotool
# Signing, checking signatures against the system's roots and reading PE
# headers, for the release and its test; its timestamp authority is Python.
"$root/scripts/install-deps.sh" osslsigncode openssl ca-certificates python3 python3-pefile
# The tests under Wine trace the program and the wineserver.
"$root/scripts/install-deps.sh" strace

# GoogleTest for 64-bit Windows, built from Debian's sources with the
# posix-threads cross compiler into the prefix tests/windows/CMakeLists.txt
# looks in; built again only when the googletest package changed.
gtest_prefix=/opt/googletest-x86_64-w64-mingw32-posix
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$gtest_prefix/googletest-version" 2>/dev/null)" != "$gtest_version" ]; then
  echo "building GoogleTest $gtest_version for 64-bit Windows in $gtest_prefix"
  gtest_build=$(mktemp -d)
  if ! cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32-posix.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >"$gtest_build.log" 2>&1 ||
    ! cmake --build "$gtest_build" -j2 >>"$gtest_build.log" 2>&1 ||
    ! $sudo cmake --install "$gtest_build" >>"$gtest_build.log" 2>&1; then
    cat "$gtest_build.log" >&2
    exit 1
  fi
  echo "$gtest_version" | $sudo tee "$gtest_prefix/googletest-version" >/dev/null
  rm -rf "$gtest_build" "$gtest_build.log"
fi

# The kernel here runs no 32-bit code natively: hand i386 ELF programs to
# qemu's user-mode emulator.
mountpoint -q /proc/sys/fs/binfmt_misc || $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' |
    $sudo tee /proc/sys/fs/binfmt_misc/register >/dev/null
fi
