#!/usr/bin/env bash
# Builds the consumer in this folder three ways against the Quillon build in
# BUILD_DIR: through add_subdirectory of the source tree, through an install
# and find_package, and through the installed pkg-config file.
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
cmake -S "$here" -B "$work/pkg" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/pkg" >/dev/null
"$work/pkg/embed" "$work/data-pkg"

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ "$here/main.cc" -o "$work/embed-pc" $(pkg-config --cflags --libs --static quillon)
"$work/embed-pc" "$work/data-pc"
