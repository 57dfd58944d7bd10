#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Each area of the
# tree lists its own packages in scripts/packages/<area>.txt (one per line, '#'
# starts a comment). Safe to run again: it installs only what is missing.
# Work outside the build and the tests (training the SR networks) lists its
# packages in scripts/packages/extra/<name>.txt: `setup.sh --with <name>`.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$here"/packages/*.txt)
while (($# > 0)); do
  case "$1" in
    --with)
      [[ $# -ge 2 && -f "$here/packages/extra/$2.txt" ]] \
        || { echo "setup: no package list '${2:-}' in scripts/packages/extra" >&2; exit 1; }
      lists+=("$here/packages/extra/$2.txt")
      shift 2 ;;
    *) echo "setup: usage: setup.sh [--with <extra list>]..." >&2; exit 1 ;;
  esac
done

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

# One query for every package (one per package took seconds on a busy
# machine); names it does not know are simply not in its answer.
declare -A installed=()
while IFS=$'\t' read -r pkg status; do
  [[ "$status" == "install ok installed" ]] && installed[$pkg]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#wanted[@]} packages present"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq || { echo "setup: apt-get update failed" >&2; exit 1; }
if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  # Name the culprit: try each package alone.
  for pkg in "${missing[@]}"; do
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1 \
      || echo "setup: package '$pkg' failed to install" >&2
  done
  exit 1
fi
for pkg in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    echo "setup: package '$pkg' is still not installed" >&2
    exit 1
  fi
done
echo "setup: done"
