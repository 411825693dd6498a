#!/usr/bin/env bash
# Builds the consumer in this folder three ways against the Quillon build in
# BUILD_DIR: through add_subdirectory of the source tree, through an install
# and find_package, and through the installed pkg-config file with the plain
# (not --static) line the README shows. Also checks that find_package names a
# missing dependency instead of failing inside the package's config.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here="$src/tests/embed"

cmake -S "$here" -B "$work/sub" -G Ninja -DQUILLON_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/sub" --target embed >/dev/null
"$work/sub/embed" "$work/data-sub"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Only the embedding interface is installed, all of it under include/quillon.
installed=$(cd "$work/prefix/include" && find . -type f | sort | tr '\n' ' ')
expected="./quillon/db/engine.h ./quillon/db/status.h ./quillon/db/striped_lock.h ./quillon/db/types.h ./quillon/db/write_batch.h "
if [ "$installed" != "$expected" ]; then
  echo "installed headers: $installed; expected: $expected" >&2
  exit 1
fi
cmake -S "$here" -B "$work/pkg" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pkg" >/dev/null
"$work/pkg/embed" "$work/data-pkg"

# Without libdeflate where pkg-config looks, the installed package is not
# found, and the reason names what is missing.
mkdir "$work/no-pc"
if PKG_CONFIG_LIBDIR="$work/no-pc" cmake -S "$here" -B "$work/no-deps" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/no-deps.log" 2>&1; then
  echo "find_package(quillon) succeeded without libdeflate" >&2
  exit 1
fi
grep -q 'quillon needs libdeflate' "$work/no-deps.log" || { cat "$work/no-deps.log" >&2; exit 1; }

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# The line the README prints, without --static: the library is static, but
# its .pc file names what it needs in Libs and Requires.
# shellcheck disable=SC2046
c++ "$here/main.cc" -o "$work/embed-pc" $(pkg-config --cflags --libs quillon)
"$work/embed-pc" "$work/data-pc"
