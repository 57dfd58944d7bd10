# Sourced to run the host tool as a Huawei phone with a Kirin 990 5G chip and
# its NPU on Android 11: the engine reads that phone's /proc/cpuinfo (a Kirin
# chip, and "fphp asimdhp" for half-precision arithmetic), the SDK level and
# the NPU toolkit's version. The SR engine then takes its HiAI road: the main
# network runs through the inference engine's NPU back end on the NPU toolkit
# substitute (libhiai.so, in half floats), the kernel network on the engine's
# CPU back end.
devices_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ORVIA_PROC_CPUINFO="$devices_dir/kirin990_cpuinfo"
export ANDROID_PROP_RO_BUILD_VERSION_SDK=30
export ANDROID_PROP_RO_VENDOR_HIAI_VERSION=100.500.010.011
