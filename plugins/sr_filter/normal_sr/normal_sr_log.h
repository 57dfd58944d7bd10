// The filter's log lines go through the host's log with one tag.
#pragma once

#include <orvia_host/zt_log.h>

#define NSR_TAG "srVideoFilter"
#define NSR_LOGE(...) __log_print(ZT_LOG_ERROR, NSR_TAG, __VA_ARGS__)
#define NSR_LOGW(...) __log_print(ZT_LOG_WARNING, NSR_TAG, __VA_ARGS__)
#define NSR_LOGI(...) __log_print(ZT_LOG_INFO, NSR_TAG, __VA_ARGS__)
#define NSR_LOGD(...) __log_print(ZT_LOG_DEBUG, NSR_TAG, __VA_ARGS__)
