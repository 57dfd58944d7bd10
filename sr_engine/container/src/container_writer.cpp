/*
 * Builds model containers in the layout that the loader and parser read. pack_model_bytes lays out
 * the networks of one backend, build_model_payload wraps the backends in a FlatBuffers package,
 * and seal_model_container pads, enciphers and digests that package. Optional contents left unset
 * are left out of the package, so incomplete packages can be built too.
 */
#include "srqiv/container_writer.h"

#include <stdexcept>

#include "model_package_generated.h"
#include "srqiv/container_crypto.h"

namespace srqiv {
namespace {

void append_u32_le(std::vector<uint8_t>& out, size_t value) {
    // The header holds 32-bit lengths, and the shifts below would silently drop higher bits. The
    // low byte goes first: 0x0102 is stored as 02 01 00 00.
    if (value > UINT32_MAX) throw std::length_error("network larger than 4 GiB");
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append_complemented(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) {
    // ~b is computed as an int, so the cast keeps the low byte: 0x0F becomes 0xF0. The parser
    // copies the parts as stored, so a loaded container still holds complemented bytes.
    for (uint8_t b : part) out.push_back(static_cast<uint8_t>(~b));
}

flatbuffers::Offset<fb::BackendEntry> build_entry(flatbuffers::FlatBufferBuilder& fbb,
                                                   const BackendContents& contents) {
    flatbuffers::Offset<fb::ModelConfig> config;
    if (contents.model_config) {
        const ModelConfigContents& c = *contents.model_config;
        // FlatBuffers cannot nest construction: strings, vectors and child tables must be complete
        // before the table that refers to them is started.
        auto quant = c.quant_params ? fbb.CreateString(*c.quant_params) : 0;
        fb::ModelConfigBuilder b(fbb);
        if (c.four_channel) b.add_four_channel(*c.four_channel);
        if (c.kernel_input_scale) b.add_kernel_input_scale(*c.kernel_input_scale);
        if (c.model_pad) b.add_model_pad(*c.model_pad);
        if (c.quant_params) b.add_quant_params(quant);
        config = b.Finish();
    }
    flatbuffers::Offset<fb::DCNNOffset> dcnn;
    if (contents.dcnn) {
        fb::DCNNRange range(contents.dcnn->byte_offset, contents.dcnn->element_count, contents.dcnn->element_kind);
        dcnn = fb::CreateDCNNOffset(fbb, &range, fbb.CreateString(contents.dcnn->tensor_name));
    }
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bytes;
    // raw_model_bytes is stored as given, so its header and parts need not agree.
    if (!contents.omit_model_bytes)
        bytes = fbb.CreateVector(contents.raw_model_bytes ? *contents.raw_model_bytes : pack_model_bytes(contents));
    fb::BackendEntryBuilder b(fbb);
    if (contents.model_config) b.add_model_config(config);
    if (contents.dcnn) b.add_dcnn_offset(dcnn);
    if (!contents.omit_model_bytes) b.add_model_bytes(bytes);
    // Goes into the table that b has open. This overload stores the value even if it equals the
    // default, so an explicit 0 is present in the table.
    if (contents.kind) fbb.AddElement<uint8_t>(fb::BackendEntry::VT_KIND, *contents.kind);
    return b.Finish();
}

}  // namespace

std::vector<uint8_t> pack_model_bytes(const BackendContents& backend) {
    // Must match the parser's choice: three lengths (12 bytes) for kind 5, else two (8 bytes).
    // Kind 5 with networks of 3, 2 and 1 bytes packs to 12 + 6 = 18 bytes. For another kind, or
    // none, second_network is ignored.
    const bool with_second = backend.kind && *backend.kind == 5;
    std::vector<uint8_t> out;
    append_u32_le(out, backend.main_network.size());
    if (with_second) append_u32_le(out, backend.second_network.size());
    append_u32_le(out, backend.kernel_network.size());
    append_complemented(out, backend.main_network);
    if (with_second) append_complemented(out, backend.second_network);
    append_complemented(out, backend.kernel_network);
    return out;
}

std::vector<uint8_t> build_model_payload(const PackageContents& contents) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::BackendEntry>> entries;
    // The order is kept, and it matters: the parser takes the first entry that matches.
    for (const BackendContents& backend : contents.backends) entries.push_back(build_entry(fbb, backend));
    auto backends = contents.with_backends ? fbb.CreateVector(entries) : 0;
    flatbuffers::Offset<fb::RuntimeConfig> runtime;
    if (contents.with_runtime_config) runtime = fb::CreateRuntimeConfig(fbb, 0, 0, contents.watermark);
    auto version = contents.converter_version ? fbb.CreateString(*contents.converter_version) : 0;
    fb::ModelPackageBuilder b(fbb);
    if (contents.with_backends) b.add_backends(backends);
    if (contents.with_runtime_config) b.add_runtime_config(runtime);
    if (contents.converter_version) b.add_converter_version(version);
    fbb.Finish(b.Finish());
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

std::vector<uint8_t> seal_model_container(const std::vector<uint8_t>& payload, const ModelKey& key) {
    std::vector<uint8_t> padded(payload);
    // Rounds up to whole blocks: 33 bytes become 48, while 32 stay 32 and 0 stays 0. The original
    // length is not recorded, so the loader hands the zero padding on to the parser.
    padded.resize((payload.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> container(32 + padded.size());
    if (!aes128_ecb(true, key, padded.data(), padded.size(), container.data() + 32))
        throw std::runtime_error("AES-128 enciphering failed");
    Sha256Digest digest;
    // Runs after enciphering because the digest covers the enciphered bytes, which the loader
    // checks before it deciphers.
    if (!sha256(container.data() + 32, padded.size(), &digest))
        throw std::runtime_error("SHA-256 failed");
    std::copy(digest.begin(), digest.end(), container.begin());
    return container;
}

}  // namespace srqiv
