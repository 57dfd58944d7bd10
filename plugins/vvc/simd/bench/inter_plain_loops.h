// Plain C loops of the inter fetch, combining and blending slots, compiled
// without vectorisation: the baseline of inter_kernels_bench.
#pragma once

#include <cstdint>

// Declares scalar loops that combine, blend, convert, filter and pad prediction blocks. Pixel can
// only be uint8_t or uint16_t, since the definitions live in one source file that instantiates
// just these two. Strides count elements, and int16_t prediction inputs carry an offset of -8192
// and are packed at stride w without one of their own. bd must match the depth of the samples, as
// it sets shifts and clipping.
template <class Pixel>
void plain_bi_average(const int16_t* a, const int16_t* b, Pixel* d, int w, int h, int ds, int bd);
template <class Pixel>
void plain_bi_weighted(const int16_t* a, const int16_t* b, Pixel* d, int w, int h, int ds, int w1, int bd);
template <class Pixel>
void plain_weighted_uni(const int16_t* p, Pixel* d, int ds, int w, int h, int wt, int off, int shift, int bd);
template <class Pixel>
void plain_weighted_bi(const int16_t* a, const int16_t* b, Pixel* d, int ds, int w, int h, int w0, int osum,
                       int w1, int shift, int bd);
template <class Pixel>
void plain_ciip(const Pixel* in, int is, Pixel* d, int w, int h, int ds, int wi);
template <class Pixel>
void plain_gpm(const int16_t* a, const int16_t* b, int w, int h, Pixel* d, int ds, const uint8_t* m, int step,
               int adjust, int bd);
template <class Pixel>
void plain_convert(const Pixel* s, int ss, int16_t* t, int ts, int w, int h, int bd);
template <class Pixel>
void plain_twin_hor(const Pixel* s0, const Pixel* s1, int ss, int16_t* t, int h, const int16_t* c0,
                    const int16_t* c1, int bd);
template <class Pixel>
void plain_ref_pad(const Pixel* s, int ss, Pixel* d, int ds, int w, int h, int border);
