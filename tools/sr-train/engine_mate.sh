#!/bin/bash
# engine_mate.sh BUILD ENGINE.pt OUT: writes OUT/lib/libSRQIVMate.so, a
# libSRQIVMate whose container carries the networks of a trained engine run
# (train.py engine or joint) in the common and accelerator entries, the HiAI
# entry as sr_model_container/model holds it.
#
# evaluate.py --lib-dir OUT/lib then measures the NNAPI road and, with --hiai,
# the HiAI road through the SR filter (the common entry) with those networks,
# without exporting them into the tree and rebuilding; exported with
# export_engine.py into a copy of the model directory (OUT/model), the image is
# the one the build would embed.
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,5p' "$0"; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$3/model"
cp "$here"/../../sr_model_container/model/* "$3/model/"
/usr/bin/python3 "$here/export_engine.py" "$2" "$3/model"
"$here/mate_lib.sh" "$1" "$3/model" "$3"
