/*
 * Builds model containers for tests from the network files in the source tree. The options fill
 * one back-end entry, including deliberately odd values for the DCNN fields, and the entry is then
 * packed and sealed with the build's key. Problems with files or the key are recorded as test
 * failures without stopping the test.
 */
#include "srqiv_test_support/known_weights_container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "srqiv/container_writer.h"
#include "srqiv/model_key.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace srqiv_ext_test {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes = orvia_test::readFileBytes(path);
    EXPECT_FALSE(bytes.empty()) << path;
    return bytes;
}

}  // namespace

std::vector<uint8_t> known_weights_container(const ContainerOptions& o) {
    const std::string dir = orvia_test::sourcePath(SRQIV_MODEL_DIR);
    const std::string c = std::to_string(o.channels);
    srqiv::BackendContents entry;
    entry.kind = 3;
    entry.model_config->four_channel = o.channels == 4;
    entry.model_config->kernel_input_scale = o.kernel_input_scale;
    entry.model_config->model_pad = o.model_pad;
    // The override wins over with_quant; with neither, quant_params is left as constructed.
    if (!o.quant_override.empty()) {
        entry.model_config->quant_params = o.quant_override;
    } else if (o.with_quant) {
        const std::vector<uint8_t> json = read_file(dir + "/quant_c" + c + ".json");
        entry.model_config->quant_params = std::string(json.begin(), json.end());
    }
    entry.dcnn->tensor_name = o.dcnn_name;
    // 4c outputs times 4c inputs times a 3 x 3 kernel: 144 for one channel, 2304 for four, the
    // size bilinear_kernel returns.
    entry.dcnn->element_count = o.dcnn_count != -1 ? o.dcnn_count : 16 * o.channels * o.channels * 9;
    entry.dcnn->byte_offset = o.dcnn_offset;
    entry.dcnn->element_kind = uint8_t(o.dcnn_kind);
    entry.main_network = read_file(dir + "/main_c" + c + ".hnq");
    entry.kernel_network = read_file(dir + "/kernel_c" + c + ".hnq");
    return sealed_single_entry(entry);
}

std::vector<uint8_t> sealed_single_entry(const srqiv::BackendContents& entry) {
    srqiv::PackageContents package;
    package.backends.push_back(entry);
    const auto key = srqiv::model_key();
    EXPECT_TRUE(key.has_value());
    // EXPECT_TRUE does not leave the function, so this return keeps the empty key from being
    // dereferenced.
    if (!key) return {};
    return srqiv::seal_model_container(srqiv::build_model_payload(package), *key);
}

}  // namespace srqiv_ext_test
