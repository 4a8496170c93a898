#pragma once
// Readable failure output for profile drafts: their wire form as JSON text.
#include <ostream>

#include "engine/profiles/processing_profiles.h"

namespace ravlo {

inline void PrintTo(const ProcessingProfileDraft& draft, std::ostream* os) {
    try {
        *os << processing_profile_to_dict(draft).dump(1);
    } catch (const std::exception& error) {
        *os << "(invalid draft: " << error.what() << ")";
    }
}

}  // namespace ravlo
