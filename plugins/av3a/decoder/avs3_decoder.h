// AVS3 (Audio Vivid) audio decoder library: the exported interface.
//
// The decoder is a set of plain C-linkage functions over plain records with
// fixed arrays; everything a caller may use is declared by the headers below.
#ifndef ORVIA_AV3A_AVS3_DECODER_H
#define ORVIA_AV3A_AVS3_DECODER_H

#include "avs3_types.h"
#include "avs3_frame.h"
#include "avs3_metadata.h"
#include "avs3_range_coder.h"
#include "avs3_vector.h"
#include "avs3_nn.h"
#include "avs3_neural.h"
#include "avs3_band_tools.h"
#include "avs3_tns.h"
#include "avs3_lpc.h"
#include "avs3_core.h"
#include "avs3_synthesis.h"
#include "avs3_side_info.h"
#include "avs3_stereo.h"
#include "avs3_multichannel.h"
#include "avs3_hoa.h"
#include "avs3_lib.h"

#endif
