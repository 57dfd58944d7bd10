/*
 * Sends printf-style error and info messages to the Android log.
 */
#pragma once

#include <android/log.h>

#define NPU_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "HNQJNI", __VA_ARGS__)
#define NPU_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "HNQJNI", __VA_ARGS__)
