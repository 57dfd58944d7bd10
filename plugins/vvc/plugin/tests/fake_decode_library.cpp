// Test-only double of the decoder library's six exported functions, linked
// into a test build of the plug-in in place of the real decoder. It reads
// NAL units whose payload is a line of text and answers as the library would:
//   "pic W H DEPTH CHROMA L R T B"  a picture of coded size W x H, DEPTH bits,
//                                   chroma_format_idc CHROMA, cropped by L R T B
//                                   luma samples; delivered at once
//   "hold ..."                       the same picture, delivered only when the
//                                   caller drains (size 0), last held first
//   "discard"                        the random-access warning, no picture
//   "fail"                           the call fails with -1
//   "fail S F"                       the call fails with status S after the
//                                   library's failure line for function F
//   "mismatch P"                     the line of a picture (POC P) that does
//                                   not match its decoded picture hash SEI
// Sample value of picture n, plane p at (x, y) of the cropped picture:
// (x * 3 + y * 5 + p * 7 + n * 11) masked to the bit depth. The parameter
// block of the last init is kept for the tests (fake_kemvvc_last_params).
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kemvvc_decode_api.h"
#include "log.h"

namespace {

struct Picture {
    int w = 0, h = 0, depth = 8, chroma = 1, l = 0, r = 0, t = 0, b = 0, n = 0;
    int64_t pts = 0, dts = 0;
};

struct Handle {
    kemvvc_output_callback output;
    std::vector<Picture> held;
    int pictures = 0;
};

vvc_decode_params g_params;
void (*g_log)(int, const char*, va_list) = nullptr;

void logLine(int level, const char* format, ...) {
    if (g_log == nullptr) return;
    va_list args;
    va_start(args, format);
    g_log(level, format, args);
    va_end(args);
}

// 0 when delivered or refused by the callback, -1 when the geometry is bad.
int deliver(Handle* h, vvc_decode_frame* f, const Picture& p) {
    const int ux = m_winUnitX[p.chroma], uy = m_winUnitY[p.chroma];
    const int cw = p.w - p.l - p.r, ch = p.h - p.t - p.b;
    if (cw <= 0 || ch <= 0) return -1;
    f->planeCount = 3;
    f->bitDepth = f->outputBitDepth = p.depth;
    f->chromaFormat = p.chroma;
    f->codedWidth = p.w;
    f->codedHeight = p.h;
    f->poc = p.n;
    f->width[0] = cw;
    f->height[0] = ch;
    f->width[1] = f->width[2] = cw / ux;
    f->height[1] = f->height[2] = ch / uy;
    f->pts = p.pts;
    f->dts = p.dts;
    if (h->output(f) != 0) return 0;
    const int planes = p.chroma == 0 ? 1 : 3;
    const int mask = (1 << p.depth) - 1;
    for (int c = 0; c < planes; ++c) {
        const int pw = c == 0 ? cw : cw / ux, ph = c == 0 ? ch : ch / uy;
        for (int y = 0; y < ph; ++y) {
            uint8_t* row = f->plane[c] + static_cast<ptrdiff_t>(y) * f->stride[c];
            for (int x = 0; x < pw; ++x) {
                const int v = (x * 3 + y * 5 + c * 7 + p.n * 11) & mask;
                if (p.depth > 8) {
                    row[2 * x] = static_cast<uint8_t>(v & 0xff);
                    row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    *f->gotPicture = 1;
    return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const vvc_decode_params* fake_kemvvc_last_params(void) {
    return &g_params;
}

const char* kemvvc_decode_get_version(void) { return "kemvvc-ed789be"; }

int kemvvc_decode_api_init(const vvc_decode_params* params, const char*,
                           kemvvc_output_callback output, void** handle) {
    g_params = *params;
    if (params->logCallback != nullptr) g_log = params->logCallback;
    if (params->use_mvpu != 0 && params->use_mvpu != 1) {
        *handle = nullptr;
        return 1;
    }
    *handle = new Handle{output, {}, 0};
    return 0;
}

int kemvvc_decode_api_extradata(void* handle, vvc_stream_info* info) {
    if (handle == nullptr) return 1;
    // Extradata "sps DEPTH CHROMA" (after a start code) reports a sequence.
    int depth = 0, chroma = 0;
    std::string text(reinterpret_cast<const char*>(info->data), static_cast<size_t>(info->size));
    const size_t at = text.find("sps ");
    if (at != std::string::npos && std::sscanf(text.c_str() + at, "sps %d %d", &depth, &chroma) == 2) {
        info->spsSeen = 1;
        info->sequence.sps_bitdepth_minus8 = static_cast<uint8_t>(depth - 8);
        info->sequence.sps_chroma_format_idc = static_cast<uint8_t>(chroma);
    }
    return 0;
}

int kemvvc_decode_api_decode(void* handle, vvc_decode_frame* f) {
    auto* h = static_cast<Handle*>(handle);
    if (h == nullptr) return 1;
    if (f->size == 0) {
        if (h->held.empty()) return 0;
        Picture p = h->held.back();
        h->held.pop_back();
        return deliver(h, f, p);
    }
    // NAL units: payloads between start codes.
    std::string text(reinterpret_cast<const char*>(f->data), static_cast<size_t>(f->size));
    size_t pos = 0;
    while ((pos = text.find(std::string("\0\0\1", 3), pos)) != std::string::npos) {
        pos += 3;
        size_t end = text.find(std::string("\0\0", 2), pos);
        const std::string unit = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        Picture p;
        char word[16] = {};
        if (unit == "fail") return -1;
        int status = 0;
        char function[32] = {};
        if (std::sscanf(unit.c_str(), "fail %d %31s", &status, function) == 2)
            return vvc::logFailure(function, 7, status);
        int poc = 0;
        if (std::sscanf(unit.c_str(), "mismatch %d", &poc) == 1) {
            logLine(24, "[%s] POC %d does not match its decoded picture hash SEI (MD5)\n", "kemvvc", poc);
            continue;
        }
        if (unit == "discard") {
            logLine(24, "\n[%s] Warning: this is not a valid random access point and the data is "
                        "discarded until the first CRA picture", "kemvvc");
            continue;
        }
        if (std::sscanf(unit.c_str(), "%15s %d %d %d %d %d %d %d %d", word, &p.w, &p.h, &p.depth,
                        &p.chroma, &p.l, &p.r, &p.t, &p.b) != 9)
            continue;
        if (p.chroma < 0 || p.chroma > 3) return -1;
        p.n = h->pictures++;
        p.pts = f->pts;
        p.dts = f->dts;
        if (std::strcmp(word, "hold") == 0) {
            h->held.push_back(p);
        } else if (deliver(h, f, p) != 0) {
            return -1;
        }
    }
    return 0;
}

int kemvvc_decode_api_flush(void* handle) { return handle == nullptr ? 1 : 0; }

int kemvvc_decode_api_close(void* handle) {
    if (handle == nullptr) return 1;
    delete static_cast<Handle*>(handle);
    return 0;
}

}  // extern "C"
