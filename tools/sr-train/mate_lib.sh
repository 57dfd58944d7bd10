#!/bin/bash
# mate_lib.sh BUILD MODEL_DIR OUT: writes OUT/model.kbm, the container image of
# MODEL_DIR/model.json (with the build's development key file), and
# OUT/lib/libSRQIVMate.so, a libSRQIVMate that registers that image with the
# build's libSRQIV. With evaluate.py --lib-dir OUT/lib (or check_road.py) the
# host tool then runs libSRQIV's roads on MODEL_DIR's networks, as the build's
# own libSRQIVMate runs sr_model_container/model's (hiai_entry_mate.sh,
# engine_mate.sh).
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,7p' "$0"; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
model=$(cd "$2" && pwd)
mkdir -p "$3/lib"
out=$(cd "$3" && pwd)
"$build/bin/srqiv-container" --config "$model/model.json" --output "$out/model.kbm" \
    --key-file "$build/srqiv_model_key.txt"
cc -shared -fPIC -O1 -o "$out/lib/libSRQIVMate.so" -DMODEL_KBM_PATH="\"$out/model.kbm\"" \
    "$root/sr_model_container/src/model_image.c" "$root/sr_model_container/src/register_embedded_model.c" \
    -L"$build/lib" -lSRQIV -Wl,-rpath,"$build/lib" -Wl,--no-undefined
echo "wrote $out/lib/libSRQIVMate.so"
