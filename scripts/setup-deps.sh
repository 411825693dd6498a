#!/usr/bin/env bash
# Makes sure the system packages the build needs are present. As root it
# installs what is missing with apt-get; otherwise it names the packages to
# install and fails. Extra package groups can be asked for by name:
#   setup-deps.sh           build, test and console packages
#   setup-deps.sh fuzz      adds clang's fuzzer and sanitizer runtimes, and
#                           the JSON reader the console target checks with
#   setup-deps.sh compare   adds the peer stores the comparison driver runs
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config zlib1g-dev libdeflate-dev libutf8proc-dev libre2-dev
          libcurl4-openssl-dev nlohmann-json3-dev etcd-server etcd-client
          libgtest-dev libgmock-dev libbenchmark-dev libedit-dev tmux)
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-14-dev nlohmann-json3-dev) ;;
    tools) packages+=(tmux) ;;
    compare) packages+=(libleveldb-dev librocksdb-dev liblmdb-dev libsqlite3-dev) ;;
    *) echo "setup-deps.sh: unknown package group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Quillon needs these packages; please install them (for example: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
