#!/usr/bin/env bash
# check_exports.sh LIBRARY EXPECTED [--forbid NAME]... [--libc SYMBOL]... [--holds PREFIX]...
# A shipped library exports exactly its interface: the dynamic symbols it
# defines (demangled, one per line, duplicates such as a constructor's two
# entry points counted once) must equal the list in EXPECTED ('#' starts a
# comment). It must not need any library named with --forbid (substitutes for
# this machine that have no counterpart on a device). Symbols that none of its
# needed libraries define must be exactly those named with --libc: what the
# device's C library has and this machine's lacks, which the process supplies.
# For each --holds, the library's own symbol table (not its exports) must
# define a function whose demangled name starts with PREFIX: the library
# carries that part of the system inside, hidden.
set -euo pipefail
lib=$1 expected=$2
shift 2
forbidden=() libc=() holds=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --forbid) forbidden+=("$2"); shift 2 ;;
    --libc) libc+=("$2"); shift 2 ;;
    --holds) holds+=("$2"); shift 2 ;;
    *) echo "check_exports: unknown argument $1" >&2; exit 2 ;;
  esac
done
name=$(basename "$lib")
status=0
indent() { sed '/^$/d; s/^/  /'; }

want=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$expected" | LC_ALL=C sort -u)
have=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | c++filt |
       LC_ALL=C sort -u)
extra=$(LC_ALL=C comm -13 <(printf '%s\n' "$want") <(printf '%s\n' "$have") | sed '/^$/d')
missing=$(LC_ALL=C comm -23 <(printf '%s\n' "$want") <(printf '%s\n' "$have") | sed '/^$/d')
if [[ -n $extra ]]; then
  echo "$name exports what is not its interface:"
  indent <<<"$extra"
  status=1
fi
if [[ -n $missing ]]; then
  echo "$name lacks exports of its interface:"
  indent <<<"$missing"
  status=1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for sub in "${forbidden[@]}"; do
  if grep -qxF "$sub" <<<"$needed"; then
    echo "$name needs $sub, which no device has"
    status=1
  fi
done

# What the loader cannot resolve from the library's own needed libraries.
unresolved=$(ldd -r "$lib" 2>&1 | sed -n 's/^undefined symbol: \([^[:space:]]*\).*/\1/p' | LC_ALL=C sort -u)
allowed=$(printf '%s\n' "${libc[@]}" | LC_ALL=C sort -u)
stray=$(LC_ALL=C comm -23 <(printf '%s\n' "$unresolved") <(printf '%s\n' "$allowed") | sed '/^$/d')
if [[ -n $stray ]]; then
  echo "$name leaves symbols unresolved that no device library gives it:"
  indent <<<"$stray"
  status=1
fi

if [[ ${#holds[@]} -gt 0 ]]; then
  inside=$(nm --defined-only "$lib" 2>/dev/null | awk '$2 ~ /^[tTwW]$/ { print $3 }' | c++filt)
  for prefix in "${holds[@]}"; do
    if ! awk -v p="$prefix" 'index($0, p) == 1 { found = 1; exit } END { exit !found }' <<<"$inside"; then
      echo "$name does not carry $prefix inside"
      status=1
    fi
  done
fi

if [[ $status -eq 0 ]]; then
  echo "$name: $(grep -c . <<<"$have" || true) exports, all of its interface"
fi
exit $status
