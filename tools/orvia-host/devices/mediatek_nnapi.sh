# Sourced by scripts/run.sh: this machine has no NPU, NNAPI driver or Arm
# half-precision unit, so the Android substitutes are configured as a MediaTek
# MT6873 phone on Android 11 with an NNAPI accelerator ("mtk-mdla"): the
# engine reads that phone's /proc/cpuinfo (its chip, and "fphp asimdhp" on the
# Features line for half-precision arithmetic) and SDK level. The SR engine
# then takes its NNAPI-accelerator road and runs its network on the CPU
# substitute of NNAPI.
devices_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ORVIA_PROC_CPUINFO="$devices_dir/mt6873_cpuinfo"
export ANDROID_PROP_RO_BUILD_VERSION_SDK=30
export ORVIA_NNAPI_DEVICES="mtk-mdla|types=f32,f16,q8|pc=1"
