#pragma once
// Error kinds shared by every layer. The message is the user-facing text.
#include <stdexcept>
#include <string>

namespace ravlo {

// Refused input or data (the host answers 400).
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed outside call (AI provider, download, file system, child process).
class RuntimeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A provider's rate limit: the only failure that is retried.
class RateLimited : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

}  // namespace ravlo
