# Turns a binary file into a C++ source that holds its bytes, 64-byte aligned:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -P EmbedBinary.cmake
# The source defines `extern "C" const unsigned char SYMBOL[]` and
# `extern "C" const unsigned long SYMBOL_size`.
file(READ ${INPUT} hex HEX)
# The source names its input relative to the source tree: an absolute path
# would differ between checkouts and keep the compiler cache from matching it.
file(RELATIVE_PATH input_name ${CMAKE_CURRENT_LIST_DIR}/.. ${INPUT})
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${input_name}; do not edit.
extern \"C\" {
alignas(64) extern const unsigned char ${SYMBOL}[${size}] = {
    ${bytes}
};
extern const unsigned long ${SYMBOL}_size = ${size};
}
")
