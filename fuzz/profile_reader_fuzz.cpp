// The Processing Profile wire reader: any JSON object gives a draft or InputError, never a
// crash; a draft it accepts writes back to a wire form that reads again to the same draft.
#include <cstdint>
#include <string_view>

#include "engine/profiles/processing_profiles.h"
#include "support/errors.h"
#include "support/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ravlo::Json wire;
    try {
        wire = ravlo::parse_json(text, "The profile");
    } catch (const ravlo::InputError&) {
        return 0;
    }
    try {
        const ravlo::ProcessingProfileDraft draft = ravlo::processing_profile_from_dict(wire);
        const ravlo::Json again = ravlo::processing_profile_to_dict(draft);
        if (!(ravlo::processing_profile_from_dict(again) == draft)) __builtin_trap();
    } catch (const ravlo::InputError&) {
    }
    return 0;
}
