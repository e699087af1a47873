// The configuration's view of the catalogue: the timeout settings.
#include "libsat/catalogue.h"

namespace ziduve {

namespace {

// Copies one catalogue record's timeout facts, so a key or floor is changed in CATALOGUE alone.
constexpr TimeoutSetting setting(std::size_t i) {
    const CommandInfo &c = CATALOGUE[i];
    return {c.exported_name, c.timeout_key, c.timeout, c.timeout_floor};
}

}  // namespace

// A larger count would otherwise leave trailing entries value-initialised without an error.
static_assert(TIMEOUT_COUNT == 16, "one setting() below per command");
// constinit fills the table before dynamic initialisation, so load-time code can read it.
constinit const TimeoutSetting TIMEOUT_SETTINGS[TIMEOUT_COUNT] = {
    setting(0), setting(1), setting(2),  setting(3),  setting(4),  setting(5),  setting(6),  setting(7),
    setting(8), setting(9), setting(10), setting(11), setting(12), setting(13), setting(14), setting(15),
};

}  // namespace ziduve
