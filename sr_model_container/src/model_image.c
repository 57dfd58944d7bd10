/* The model container image, linked in from the file model.kbm in the usual
 * form of a linked-in binary file: start and end labels and an absolute size
 * symbol. MODEL_KBM_PATH is the file's path as a string (written at build time). */

__asm__(
    "  .section .rodata\n"
    "  .balign 16\n"
    "  .globl _binary_model_kbm_start\n"
    "  .type _binary_model_kbm_start, %object\n"
    "_binary_model_kbm_start:\n"
    "  .incbin \"" MODEL_KBM_PATH "\"\n"
    "  .globl _binary_model_kbm_end\n"
    "_binary_model_kbm_end:\n"
    "  .size _binary_model_kbm_start, _binary_model_kbm_end - _binary_model_kbm_start\n"
    "  .globl _binary_model_kbm_size\n"
    "  .set _binary_model_kbm_size, _binary_model_kbm_end - _binary_model_kbm_start\n"
    "  .previous\n");
