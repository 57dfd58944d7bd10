// Root of the host's filter interfaces and the event callback they share.
#pragma once

#include <functional>
#include <string>

namespace Orvia {

// The host's event callback: filters report (0, "<filter name>:<event>").
using DCACallback = std::function<void(int, const std::string&)>;

class IFilter {
public:
    virtual ~IFilter() = default;
};

}  // namespace Orvia
