// The JSON body reader of the API: any bytes give an object or InputError, never a crash,
// and whatever it accepts can be copied, compared and written out (the steps that recursed
// once per level before deep bodies were refused).
#include <cstdint>
#include <string_view>

#include "host/handler_rules.h"
#include "support/errors.h"
#include "support/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const ravlo::Json body = ravlo::parse_json_body(bytes);
        const ravlo::Json copy = body;
        if (!(copy == body)) __builtin_trap();
        (void)ravlo::json_text(copy, ravlo::JsonStyle::Sorted);
        (void)copy.dump(-1, ' ', false, ravlo::Json::error_handler_t::replace);
    } catch (const ravlo::InputError&) {
    }
    try {
        (void)ravlo::parse_json_text(bytes);
    } catch (const ravlo::Json::exception&) {
    }
    return 0;
}
