#!/usr/bin/env bash
# check-install.sh <build dir> <consumer source> <work dir> <cc> <c++> <sanitizer>
set -euo pipefail
build=$1 consumer=$2 work=$3 cxx=$5 sanitize=${6:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --build "$build" --target Kiln >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

flags=""
case "$sanitize" in
  address) flags="-fsanitize=address,undefined" ;;
  thread) flags="-fsanitize=thread" ;;
esac

# 1. CMake package.
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer")
echo "cmake consumer: $out"
[ "$out" = "consumer: 4 bytes, option 3 = 42" ]

# 2. pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ -d "$prefix/lib64/pkgconfig" ] && export PKG_CONFIG_PATH=$prefix/lib64/pkgconfig
# shellcheck disable=SC2046
"$cxx" -std=c++20 $flags "$consumer/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs --static kiln)
out=$("$work/pc-consumer")
echo "pkg-config consumer: $out"
[ "$out" = "consumer: 4 bytes, option 3 = 42" ]
