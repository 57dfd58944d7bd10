# Turns a model file into a C++ source holding its bytes (16-byte aligned, as
# the model's constant buffers expect):
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DNAME=<function> -P embed_network.cmake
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
#include \"embedded_networks.h\"

namespace srlite {
namespace {
alignas(16) const unsigned char kBytes[${size}] = {
    ${bytes}
};
}  // namespace

EmbeddedNetwork ${NAME}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace srlite
")
