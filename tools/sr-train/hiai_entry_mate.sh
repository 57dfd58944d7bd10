#!/bin/bash
# hiai_entry_mate.sh BUILD OUT: writes OUT/lib/libSRQIVMate.so, a libSRQIVMate
# whose common entry (kind 3) carries the networks of the container's HiAI
# entry (kind 5).
#
# The SR filter asks for the common entry, which both back ends take, so
# `orvia-host sr` on the Kirin set-up runs the HiAI road with the common
# entry's networks (the NNAPI road's). A caller asking for the back-end entry
# gets the HiAI entry's own networks on that road; this library lets the host
# tool run that road so (evaluate.py --lib-dir OUT/lib, check_road.py
# --hiai-kind 5 --lib-dir OUT/lib). The HiAI back end reads no quantisation
# parameters and, for one-channel networks, no second network, so it runs the
# same as from the HiAI entry. The NNAPI road through this library is not
# meaningful (the HiAI networks with the accelerator's quantisation).
set -euo pipefail
[ $# -eq 2 ] || { sed -n '2,3p' "$0"; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
out=$2
mkdir -p "$out/model" "$out/lib"
out=$(cd "$out" && pwd)
cp "$root"/sr_model_container/model/* "$out/model/"
/usr/bin/python3 - "$out/model/model.json" <<'PY'
import json
import sys
path = sys.argv[1]
with open(path) as f:
    config = json.load(f)
hiai = next(b for b in config["backends"] if b["kind"] == 5)
for b in config["backends"]:
    if b["kind"] == 3:
        b["main_network"], b["kernel_network"], b["dcnn"] = (hiai["main_network"], hiai["kernel_network"],
                                                             hiai["dcnn"])
with open(path, "w") as f:
    json.dump(config, f, indent=1)
PY
"$root/tools/sr-train/mate_lib.sh" "$build" "$out/model" "$out"
