// Every message of the library goes to the Android log under one tag.
#pragma once

#include <android/log.h>

#define QIV_LOG_TAG "QIVJNI[EXT]"
#define QIV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, QIV_LOG_TAG, __VA_ARGS__)
#define QIV_LOGI(...) __android_log_print(ANDROID_LOG_INFO, QIV_LOG_TAG, __VA_ARGS__)
