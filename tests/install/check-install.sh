#!/usr/bin/env bash
# check-install.sh <build dir> <consumer source> <work dir> <cc> <c++> <sanitizer>
set -euo pipefail
build=$1 consumer=$2 work=$3 cxx=$5 sanitize=${6:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --build "$build" >/dev/null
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

# 2. pkg-config, the ordinary way and with --static. Its output escapes
# blanks in paths with backslashes, so the shell reads it as words again.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ -d "$prefix/lib64/pkgconfig" ] && export PKG_CONFIG_PATH=$prefix/lib64/pkgconfig
for static in "" --static; do
  pc=$(pkg-config --cflags --libs $static kiln)
  eval "pcflags=($pc)"
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 $flags "$consumer/consumer.cpp" -o "$work/pc-consumer" "${pcflags[@]}"
  out=$("$work/pc-consumer")
  echo "pkg-config ${static:-(shared flags)} consumer: $out"
  [ "$out" = "consumer: 4 bytes, option 3 = 42" ]
done

# 3. The programs, the documentation and the licence.
for program in ZevError kiln-key kiln-kar zeverror-server; do
  [ -x "$prefix/bin/$program" ] || { echo "not installed: bin/$program"; exit 1; }
done
[ ! -e "$prefix/bin/kiln-smoke" ] || { echo "a build check was installed as a program"; exit 1; }
for doc in README.md LICENCE API.md; do
  [ -f "$prefix/share/doc/Kiln/$doc" ] || { echo "not installed: share/doc/Kiln/$doc"; exit 1; }
done
echo "programs and documentation installed"
