#!/bin/sh
# vvc_conformance_md5.sh TOOL PLUGIN STREAM_DIR STREAM THREADS
# Decodes one conformance stream through the VVC plug-in as the player would
# and compares the MD5 of the raw output with the stream's line in md5.txt.
set -eu
tool=$1 plugin=$2 dir=$3 stream=$4 threads=$5
want=$(awk -v s="$stream" '$2 == s { print $1 }' "$dir/md5.txt")
if [ -z "$want" ]; then
  echo "no MD5 for $stream in $dir/md5.txt" >&2
  exit 1
fi
have=$("$tool" decode -p "$plugin" -d vvc -t "$threads" --md5 "$dir/$stream" | awk '{ print $1 }')
if [ "$have" != "$want" ]; then
  echo "$stream with $threads threads: MD5 $have, md5.txt has $want" >&2
  exit 1
fi
echo "$stream with $threads threads: $have"
