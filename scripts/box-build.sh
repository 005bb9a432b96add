#!/usr/bin/env bash
# Cross build of encoderd for the board (aarch64 Linux): build-box-aarch64/encoderd.
#
# Debian's cross compiler (g++-aarch64-linux-gnu), cmake, pkg-config and file
# are installed on this machine when missing, with arm64 added to dpkg's
# architectures so apt knows the arm64 packages. The arm64 libraries of scripts/packages-arm64.txt are not installed
# beside their amd64 twins: that would demand the very same version of every
# shared package on both sides and so upgrade this machine's own libc and more.
# They are downloaded with everything they depend on and unpacked into
# build-box-aarch64/sysroot, which cmake/aarch64-linux-gnu.cmake builds against.
# The download is kept: a second run unpacks again only when the list changed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
out=build-box-aarch64
debs=$out/debs
root=$out/sysroot

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# ---- the cross compiler and the build tools ---------------------------------
tools=(g++-aarch64-linux-gnu cmake pkg-config file)
missing_tools=()
for pkg in "${tools[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing_tools+=("$pkg")
done
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  need_update=1
fi
[ ${#missing_tools[@]} -gt 0 ] && need_update=1
[ "$need_update" -eq 1 ] && "${sudo_cmd[@]}" apt-get update -qq
if [ ${#missing_tools[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing_tools[@]}"
fi

# ---- the arm64 libraries ------------------------------------------------------
wanted=()
while read -r pkg; do
  pkg=${pkg%%#*}; pkg=$(echo "$pkg" | xargs)
  [ -n "$pkg" ] && wanted+=("$pkg:arm64")
done < scripts/packages-arm64.txt

# Every package they need, as apt would install them on an empty machine
# (a simulation against an empty package status: nothing is installed).
mkdir -p "$debs"
empty_status=$(mktemp)
trap 'rm -f "$empty_status"' EXIT
apt-get install -s --no-install-recommends -o Dir::State::status="$empty_status" "${wanted[@]}" |
  sed -n 's/^Inst \([^ :]*\)\(:arm64\)\? (\([^ ]*\) .*\[\(arm64\|all\)\])$/\1 \3 \4/p' | sort >"$debs/closure.txt"
if [ ! -s "$debs/closure.txt" ]; then
  echo "box-build: apt found none of the arm64 packages (run apt-get update?)" >&2
  exit 1
fi

# The C library, the kernel headers and the C++ runtime are the cross
# compiler's own: the packaged ones would shadow them.
skip='^(libc6|libc6-dev|linux-libc-dev|libgcc-s1|libstdc\+\+6|gcc-12-base|libc-dev-bin) '

# apt-get download's file name: the epoch's colon written as %3a.
deb_of() { echo "$debs/${1}_${2//:/%3a}_${3}.deb"; }
missing=()
while read -r name version arch; do
  [ -f "$(deb_of "$name" "$version" "$arch")" ] || missing+=("$name:$arch=$version")
done < <(grep -Ev "$skip" "$debs/closure.txt")
if [ ${#missing[@]} -gt 0 ]; then
  echo "box-build: downloading ${#missing[@]} packages"
  (cd "$debs" && apt-get download -qq "${missing[@]}")
fi

stamp="$root/.unpacked"
if [ ! -f "$stamp" ] || ! cmp -s "$stamp" "$debs/closure.txt"; then
  rm -rf "$root"
  mkdir -p "$root"
  grep -Ev "$skip" "$debs/closure.txt" | while read -r name version arch; do
    dpkg-deb -x "$(deb_of "$name" "$version" "$arch")" "$root"
  done
  # Links that point at absolute paths (/lib/...) must stay inside the root.
  find "$root" -type l -lname '/*' | while read -r link; do
    ln -sfn "$PWD/$root$(readlink "$link")" "$link"
  done
  cp "$debs/closure.txt" "$stamp"
fi

# ---- the build ----------------------------------------------------------------
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DENCODERD_ARM64_ROOT="$PWD/$root" -DENCODERD_BOX=ON -DENCODERD_TESTS=OFF -DENCODERD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build "$out" -j "$jobs" --target encoderd
file "$out/encoderd"
