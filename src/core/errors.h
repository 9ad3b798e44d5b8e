// The one error model. Every module's exception type derives from core::Error, which carries,
// beside what() (one line, meant for the user):
//   - error_code(): a stable snake_case word that JSON error answers carry as "code", so page
//     scripts and agents test codes, never sentences;
//   - status(): the HTTP status an answer uses. Below 500 the failure is a refusal the user may
//     read as it stands, and the HTTP layer answers it with its message wherever no view names it;
//     500 and above is an internal failure that the HTTP layer logs and answers with its one
//     generic internal error;
//   - type_name(): the class's own name, for the few messages that name the kind of a failure
//     ("TargetError: ..."), so no text is ever built from a compiler's class name.
// Header only: the agent program, which links no other project library, uses it too.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::core {

// The codes in use. A new code is a new name here; an existing one never changes meaning.
namespace codes {
inline constexpr const char* bad_request = "bad_request";      // 400: refused as sent
inline constexpr const char* not_signed_in = "not_signed_in";  // 401: no sign-in or unknown token
inline constexpr const char* forbidden = "forbidden";          // 403: missing rights
inline constexpr const char* csrf = "csrf";            // 400: anti-forgery token missing/wrong
inline constexpr const char* not_found = "not_found";  // 404: no such record
inline constexpr const char* conflict = "conflict";    // 409: state does not allow it now
inline constexpr const char* payload_too_large = "payload_too_large";      // 413
inline constexpr const char* too_many_requests = "too_many_requests";      // 429 (sign-in throttle)
inline constexpr const char* too_many_statements = "too_many_statements";  // 429: per-user limit
inline constexpr const char* no_changes = "no_changes";  // Commit/Rollback with nothing held
inline constexpr const char* idle_rolled_back = "idle_rolled_back";  // held changes were reaped
inline constexpr const char* sql_refused = "sql_refused";    // the editor refused the request
inline constexpr const char* driver_error = "driver_error";  // connection attempt, driver, program
inline constexpr const char* target_error = "target_error";  // a statement failed on the target
inline constexpr const char* store_unavailable = "store_unavailable";  // 503: the store failed
inline constexpr const char* internal = "internal";                    // 500: anything else
}  // namespace codes

// The code an answer with this status carries when its failure names none of its own.
constexpr const char* code_for_status(int status) {
    switch (status) {
        case 400:
            return codes::bad_request;
        case 401:
            return codes::not_signed_in;
        case 403:
            return codes::forbidden;
        case 404:
            return codes::not_found;
        case 409:
            return codes::conflict;
        case 413:
            return codes::payload_too_large;
        case 429:
            return codes::too_many_requests;
        case 503:
            return codes::store_unavailable;
        default:
            return status < 500 ? codes::bad_request : codes::internal;
    }
}

class Error : public std::runtime_error {
  public:
    // `code` must be one of core::codes (a literal that outlives the error).
    Error(const std::string& message, const char* code, int status)
        : std::runtime_error(message), code_(code), status_(status) {}
    const char* error_code() const noexcept { return code_; }
    int status() const noexcept { return status_; }
    // True for a refusal meant for the user (status below 500).
    bool refusal() const noexcept { return status_ < 500; }
    virtual const char* type_name() const noexcept { return "Error"; }

  private:
    const char* code_;
    int status_;
};

// The name of an exception's kind for messages: type_name() of a project error, "Error" for
// anything else (a library's or the standard library's own exception).
inline const char* type_name_of(const std::exception& e) {
    auto* own = dynamic_cast<const Error*>(&e);
    return own ? own->type_name() : "Error";
}

// A misconfiguration or other failure of the core itself (missing key, bad setting).
class CoreError : public Error {
  public:
    explicit CoreError(const std::string& message, const char* code = codes::internal,
                       int status = 500)
        : Error(message, code, status) {}
    const char* type_name() const noexcept override { return "CoreError"; }
};

}  // namespace quorvel::core
