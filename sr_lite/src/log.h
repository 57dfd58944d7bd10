// Every line of the library goes to the Android log, info level, "RZ_LOG".
#pragma once

#include <android/log.h>

#define RZ_LOG(...) __android_log_print(ANDROID_LOG_INFO, "RZ_LOG", __VA_ARGS__)
