#pragma once

namespace QIV {

// The platform's API level from "ro.build.version.sdk": the leading decimal
// integer of the value (0 for text that does not start with one); -1 when the
// property yields no characters.
int sdk_level();

}  // namespace QIV
