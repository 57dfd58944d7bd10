// The engine's log lines: Android's log with the tag "QIVJNI".
#pragma once

#include <android/log.h>

#ifndef QIV_LOG_TAG
#define QIV_LOG_TAG "QIVJNI"
#endif
#ifndef QIV_LOGE
#define QIV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, QIV_LOG_TAG, __VA_ARGS__)
#endif
#ifndef QIV_LOGI
#define QIV_LOGI(...) __android_log_print(ANDROID_LOG_INFO, QIV_LOG_TAG, __VA_ARGS__)
#endif
