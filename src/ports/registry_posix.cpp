// No system registry here: port discovery finds nothing and the drop-down
// offers only the configured port.
#include "ports/registry.h"

namespace korvel {
namespace {

class NoRegistry final : public RegistryReader {
public:
    KeyPtr open(const std::string&) override { return nullptr; }
    bool platformId(uint32_t&) override { return false; }
};

}  // namespace

RegistryReader& systemRegistry() {
    static NoRegistry registry;
    return registry;
}

}  // namespace korvel
