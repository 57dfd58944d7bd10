#!/usr/bin/python3
"""Generates the CABAC tables of the VVC block decoder from the H.266 data files.

Reads cabac_init.txt (initialisation values and shift indexes per syntax element)
and misc.txt (the rice-parameter table) and writes cabac_tables.h and
cabac_tables.cpp. The decoder numbers its 378 context models in the order of
H.266's list of context variables (the LAYOUT below); every element's contexts are
placed at its start index, column c of the data table being ctxInc c.

    gen_cabac_tables.py --data DIR --out DIR      write the two files
    gen_cabac_tables.py --data DIR --check DIR    exit 1 unless DIR holds
                                                  exactly what would be written
"""

import argparse
import os
import sys

from h266data import c_array, load_tables, write_or_check

NUM_CONTEXTS = 378
NUM_INIT_TYPES = 3

# (syntax element, number of contexts), in context-index order. Elements that
# share contexts with another (sao_merge_up_flag, sao_type_idx_chroma, ref_idx_l1,
# mvp_l1_flag, merge_gpm_idx0/1) use the range of the element named here.
LAYOUT = [
    ("alf_ctb_flag", 9),
    ("alf_use_aps_flag", 1),
    ("alf_ctb_filter_alt_idx", 2),
    ("alf_ctb_cc_cb_idc", 3),
    ("alf_ctb_cc_cr_idc", 3),
    ("sao_merge_left_flag", 1),
    ("sao_type_idx_luma", 1),
    ("split_cu_flag", 9),
    ("split_qt_flag", 6),
    ("mtt_split_cu_vertical_flag", 5),
    ("mtt_split_cu_binary_flag", 4),
    ("non_inter_flag", 2),
    ("cu_skip_flag", 3),
    ("pred_mode_ibc_flag", 3),
    ("pred_mode_flag", 2),
    ("pred_mode_plt_flag", 1),
    ("cu_act_enabled_flag", 1),
    ("intra_bdpcm_luma_flag", 1),
    ("intra_bdpcm_luma_dir_flag", 1),
    ("intra_mip_flag", 4),
    ("intra_luma_ref_idx", 2),
    ("intra_subpartitions_mode_flag", 1),
    ("intra_subpartitions_split_flag", 1),
    ("intra_luma_mpm_flag", 1),
    ("intra_luma_not_planar_flag", 2),
    ("intra_bdpcm_chroma_flag", 1),
    ("intra_bdpcm_chroma_dir_flag", 1),
    ("cclm_mode_flag", 1),
    ("cclm_mode_idx", 1),
    ("intra_chroma_pred_mode", 1),
    ("general_merge_flag", 1),
    ("inter_pred_idc", 6),
    ("inter_affine_flag", 3),
    ("cu_affine_type_flag", 1),
    ("sym_mvd_flag", 1),
    ("ref_idx_l0", 2),
    ("mvp_l0_flag", 1),
    ("amvr_flag", 2),
    ("amvr_precision_idx", 3),
    ("bcw_idx", 1),
    ("cu_coded_flag", 1),
    ("cu_sbt_flag", 2),
    ("cu_sbt_quad_flag", 1),
    ("cu_sbt_horizontal_flag", 3),
    ("cu_sbt_pos_flag", 1),
    ("lfnst_idx", 3),
    ("mts_idx", 4),
    ("copy_above_palette_indices_flag", 1),
    ("palette_transpose_flag", 1),
    ("run_copy_flag", 8),
    ("regular_merge_flag", 2),
    ("mmvd_merge_flag", 1),
    ("mmvd_cand_flag", 1),
    ("mmvd_distance_idx", 1),
    ("ciip_flag", 1),
    ("merge_subblock_flag", 3),
    ("merge_subblock_idx", 1),
    ("merge_idx", 1),
    ("abs_mvd_greater0_flag", 1),
    ("abs_mvd_greater1_flag", 1),
    ("tu_y_coded_flag", 4),
    ("tu_cb_coded_flag", 2),
    ("tu_cr_coded_flag", 3),
    ("cu_qp_delta_abs", 2),
    ("cu_chroma_qp_offset_flag", 1),
    ("cu_chroma_qp_offset_idx", 1),
    ("transform_skip_flag", 2),
    ("tu_joint_cbcr_residual_flag", 3),
    ("last_sig_coeff_x_prefix", 23),
    ("last_sig_coeff_y_prefix", 23),
    ("sb_coded_flag", 7),
    ("sig_coeff_flag", 63),
    ("par_level_flag", 33),
    ("abs_level_gtx_flag", 72),
    ("coeff_sign_flag", 6),
]

# Start indexes the rest of the decoder relies on; a layout edit that moves one
# of them is an error, not a silent renumbering.
EXPECTED_STARTS = {
    "alf_ctb_filter_alt_idx": 10, "sao_merge_left_flag": 18, "split_cu_flag": 20,
    "pred_mode_plt_flag": 54, "general_merge_flag": 74, "mts_idx": 106,
    "regular_merge_flag": 120, "tu_y_coded_flag": 133, "last_sig_coeff_x_prefix": 151,
    "last_sig_coeff_y_prefix": 174, "sb_coded_flag": 197, "sig_coeff_flag": 204,
    "par_level_flag": 267, "abs_level_gtx_flag": 300, "coeff_sign_flag": 372,
}

# Context offset of the luma last-position prefix by log2 of the transform size
# (index 0 unused); the 20 luma contexts end at 15 + 4 for 64-sample blocks.
LAST_POS_LUMA_OFFSET = [0, 0, 0, 3, 6, 10, 15]


def build(data_dir):
    cabac = load_tables(os.path.join(data_dir, "cabac_init.txt"))
    misc = load_tables(os.path.join(data_dir, "misc.txt"))

    layout_names = [name for name, _ in LAYOUT]
    if sorted(layout_names) != sorted(cabac.keys()):
        missing = set(cabac) ^ set(layout_names)
        raise ValueError(f"layout and cabac_init.txt disagree on elements: {sorted(missing)}")

    init = [[None] * NUM_CONTEXTS for _ in range(NUM_INIT_TYPES)]
    shift_idx = [None] * NUM_CONTEXTS
    starts = {}
    pos = 0
    for name, count in LAYOUT:
        dims, values = cabac[name]
        if dims != [4, count]:
            raise ValueError(f"{name}: data shape {dims}, layout expects 4x{count}")
        starts[name] = pos
        for c in range(count):
            for t in range(NUM_INIT_TYPES):
                v = values[t * count + c]
                if not 0 <= v <= 63:
                    raise ValueError(f"{name}[{t}][{c}]: initValue {v} out of range")
                init[t][pos + c] = v
            s = values[3 * count + c]
            if not 0 <= s <= 15:
                raise ValueError(f"{name}[{c}]: shiftIdx {s} out of range")
            shift_idx[pos + c] = s
        pos += count
    if pos != NUM_CONTEXTS:
        raise ValueError(f"layout covers {pos} contexts, expected {NUM_CONTEXTS}")
    for name, start in EXPECTED_STARTS.items():
        if starts[name] != start:
            raise ValueError(f"{name} starts at {starts[name]}, expected {start}")

    rice_dims, rice = misc["cRiceParam"]
    if rice_dims != [32]:
        raise ValueError(f"cRiceParam has shape {rice_dims}, expected 32")

    shift0 = [(s >> 2) + 2 for s in shift_idx]
    shift1 = [(s & 3) + 3 + s0 for s, s0 in zip(shift_idx, shift0)]
    return starts, init, shift0, shift1, rice


HEADER_NOTE = ("// Generated by tools/vvc-tables/gen_cabac_tables.py from the H.266 data\n"
               "// files; do not edit. Regenerate with the script after changing it.\n")


def render_header(starts):
    out = [HEADER_NOTE,
           "// Context-model numbering and constant tables of the CABAC engine.",
           "#pragma once", "", "#include <cstdint>", "",
           "// First context of each syntax element; a bin's context is its element's",
           "// first context plus its ctxInc.",
           "enum VVCD_CABAC_CtxStart : int {"]
    for name, _ in LAYOUT:
        out.append(f"  VVCD_CTX_{name.upper()} = {starts[name]},")
    out += ["};", "",
            f"constexpr int VVCD_CABAC_NUM_CTX = {NUM_CONTEXTS};",
            f"constexpr int VVCD_CABAC_NUM_INIT_TYPES = {NUM_INIT_TYPES};", "",
            "// initValue of every context per initType (slopeIdx in bits 3..5, offsetIdx in 0..2).",
            "extern const uint8_t VVCD_CABAC_InitValue[VVCD_CABAC_NUM_INIT_TYPES][VVCD_CABAC_NUM_CTX];",
            "// Adaptation rates of the fast (shift0, 2..5) and slow (shift1, 5..9) estimate.",
            "extern const uint8_t VVCD_CABAC_Shift0[VVCD_CABAC_NUM_CTX];",
            "extern const uint8_t VVCD_CABAC_Shift1[VVCD_CABAC_NUM_CTX];",
            "// State increments by bin value: [bin][ctx] = 0 or 1023 >> shift0 (Inc0),",
            "// 0 or 16383 >> shift1 (Inc1).",
            "extern const int32_t VVCD_CABAC_Inc0[2][VVCD_CABAC_NUM_CTX];",
            "extern const int32_t VVCD_CABAC_Inc1[2][VVCD_CABAC_NUM_CTX];",
            "// Luma last-position prefix context offset by log2 of the transform size.",
            "extern const uint8_t VVCD_CABAC_LastPosLumaOffset[7];",
            "// Rice parameter by the clipped local sum of absolute levels (cRiceParam).",
            "extern const uint8_t VVCD_CABAC_RiceParam[32];", ""]
    return "\n".join(out)


def render_source(init, shift0, shift1, rice):
    inc0_1 = [1023 >> s for s in shift0]
    inc1_1 = [16383 >> s for s in shift1]
    zeros = [0] * NUM_CONTEXTS
    out = [HEADER_NOTE, '#include "cabac_tables.h"', "",
           "const uint8_t VVCD_CABAC_InitValue[VVCD_CABAC_NUM_INIT_TYPES][VVCD_CABAC_NUM_CTX] = {"]
    for t in range(NUM_INIT_TYPES):
        out += ["  {", c_array(init[t]), "  },"]
    out += ["};", "",
            "const uint8_t VVCD_CABAC_Shift0[VVCD_CABAC_NUM_CTX] = {", c_array(shift0, indent="  "), "};", "",
            "const uint8_t VVCD_CABAC_Shift1[VVCD_CABAC_NUM_CTX] = {", c_array(shift1, indent="  "), "};", "",
            "const int32_t VVCD_CABAC_Inc0[2][VVCD_CABAC_NUM_CTX] = {",
            "  {", c_array(zeros), "  },", "  {", c_array(inc0_1), "  },", "};", "",
            "const int32_t VVCD_CABAC_Inc1[2][VVCD_CABAC_NUM_CTX] = {",
            "  {", c_array(zeros), "  },", "  {", c_array(inc1_1), "  },", "};", "",
            "const uint8_t VVCD_CABAC_LastPosLumaOffset[7] = {" + ", ".join(map(str, LAST_POS_LUMA_OFFSET)) + "};",
            "",
            "const uint8_t VVCD_CABAC_RiceParam[32] = {", c_array(rice, indent="  "), "};", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="directory of the H.266 data files")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out", help="directory to write cabac_tables.h/.cpp into")
    group.add_argument("--check", help="directory whose cabac_tables.h/.cpp must match")
    args = parser.parse_args()

    starts, init, shift0, shift1, rice = build(args.data)
    files = {"cabac_tables.h": render_header(starts),
             "cabac_tables.cpp": render_source(init, shift0, shift1, rice)}

    return write_or_check(files, out=args.out, check=args.check)

if __name__ == "__main__":
    sys.exit(main())
