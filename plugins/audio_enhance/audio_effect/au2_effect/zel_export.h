// The effect library's exported functions keep their plain C names.
#pragma once
#define ZEL_EXPORT extern "C" __attribute__((visibility("default")))
