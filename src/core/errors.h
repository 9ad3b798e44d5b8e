// Base of the module exception types. Every module throws its own subclass whose what() is one
// line meant for the user; the HTTP layer treats anything else as an internal failure.
#pragma once
#include <stdexcept>
#include <string>

namespace quorvel::core {

// A misconfiguration or other failure of the core itself (missing key, bad setting).
class CoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvel::core
