// The writer's configuration: a JSON file naming the network files of every
// back-end entry and the values of the package.
//
// {
//   "converter_version": "1.0.0",          (optional, default "1.0.0")
//   "watermark": false,                    (optional)
//   "backends": [
//     {
//       "kind": 3,                         3 common, 4 NNAPI accelerator, 5 HiAI
//       "four_channel": true,              (optional)
//       "kernel_input_scale": 0.5,         (optional)
//       "model_pad": 0,                    (optional)
//       "quant_params": { ... },           (optional; a JSON object or a string)
//       "dcnn": { "tensor_name": "w", "byte_offset": 0,
//                 "element_count": 0, "element_kind": 1 },     (optional)
//       "main_network": "main.hnq",        file paths, relative to the config file
//       "second_network": "second.hnq",    (kind 5 only, and then required)
//       "kernel_network": "kernel.hnq"
//     }
//   ]
// }
#pragma once

#include <string>

#include "srqiv/container_writer.h"

namespace srqiv_tool {

// Reads the configuration and the network files it names. On failure returns
// false with a message in `error`.
bool load_writer_config(const std::string& config_path, srqiv::PackageContents* contents, std::string* error);

}  // namespace srqiv_tool
