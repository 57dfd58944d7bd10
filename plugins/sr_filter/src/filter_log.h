// The filter's log lines go through the host's log with one tag per build;
// the worker thread carries the same name.
#pragma once

#include <orvia_host/zt_log.h>

#ifdef ORVIA_SR_FILTER_OVER_SRLITE
#define SR_FILTER_TAG "srVideoFilter"
#else
#define SR_FILTER_TAG "srVideoFilter_QIV"
#endif
#define SRF_LOGE(...) __log_print(ZT_LOG_ERROR, SR_FILTER_TAG, __VA_ARGS__)
#define SRF_LOGW(...) __log_print(ZT_LOG_WARNING, SR_FILTER_TAG, __VA_ARGS__)
#define SRF_LOGI(...) __log_print(ZT_LOG_INFO, SR_FILTER_TAG, __VA_ARGS__)
#define SRF_LOGD(...) __log_print(ZT_LOG_DEBUG, SR_FILTER_TAG, __VA_ARGS__)
#define SRF_LOGT(...) __log_print(ZT_LOG_TRACE, SR_FILTER_TAG, __VA_ARGS__)
