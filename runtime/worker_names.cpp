/*
 * Turns a numeric worker id into a readable name by picking one adjective and one noun from fixed
 * lists. The adjective index is the id modulo 49, and the noun index is the quotient by 49 taken
 * modulo 44. Ids 0 to 2155 therefore all give different pairs, and the names repeat every 49 × 44
 * = 2156 ids.
 */
#include "runtime/worker_names.h"

#include <cstdio>

namespace {

// 49 adjectives of at most 7 letters and 44 nouns of at most 8 letters, so
// that every generated name fits the 16-byte worker name.
constexpr const char* worker_name_adjectives[49] = {
    "amber", "bold", "brave", "brisk", "calm", "clever", "cosmic", "crisp", "daring", "eager",
    "fancy", "fast", "fierce", "gentle", "giant", "golden", "grand", "happy", "hardy", "honest",
    "humble", "jolly", "keen", "kind", "lively", "loyal", "lucky", "mighty", "noble", "patient",
    "polite", "proud", "quick", "quiet", "rapid", "ready", "robust", "rustic", "shiny", "silent",
    "smart", "solid", "steady", "stout", "sunny", "swift", "tidy", "vivid", "witty",
};
// The lists must keep exactly 49 and 44 entries, because generated_worker_name divides by those
// literal counts; resizing a list without changing the divisors would index past its end or leave
// words unused.
constexpr const char* worker_name_nouns[44] = {
    "badger", "beaver", "bison", "cactus", "canyon", "cedar", "comet", "condor", "coyote", "falcon",
    "ferret", "fjord", "forest", "glacier", "harbor", "hawk", "heron", "island", "jaguar", "lagoon",
    "lantern", "lynx", "maple", "meadow", "meteor", "monsoon", "nebula", "oasis", "orchard", "otter",
    "panther", "pebble", "pelican", "prairie", "quasar", "raven", "reef", "river", "summit", "thunder",
    "tundra", "valley", "walrus", "willow",
};

}  // namespace

std::string generated_worker_name(uint64_t worker_id)
{
    // If a longer word were added, snprintf would cut the name to fit the buffer rather than write
    // past it.
    char buffer[32];
    // Example: id 50 gives adjective 50 % 49 = 1, bold, and noun (50 / 49) % 44 = 1, beaver, so
    // the name is bold_beaver.
    std::snprintf(buffer, sizeof buffer, "%s_%s", worker_name_adjectives[worker_id % 49],
                  worker_name_nouns[(worker_id / 49) % 44]);
    return buffer;
}
