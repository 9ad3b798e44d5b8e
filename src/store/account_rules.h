// The rules of the user administration, kept apart from HTTP: who may open and change which
// account, what an account form must hold, and the sign-ins a change ends. Every operation works
// on the calling thread's store connection inside the caller's unit of work and never commits.
// A refused request throws backup_rules::Refused, whose message is the one to show.
#pragma once
#include <cstdint>
#include <string>

#include "store/backup_rules.h"
#include "store/records.h"

namespace quorvel::store::account_rules {

using backup_rules::Refused;

// System accounts are reserved to other system accounts: a customer administrator can neither
// open nor change them, nor grant the role.
inline bool may_manage(const User& me, const User& target) {
    return !target.is_system || me.is_system;
}

// The posted account form.
struct UserForm {
    std::string username;   // blanks trimmed
    std::string full_name;  // blanks trimmed
    std::string password;   // empty: keep the stored one (a new account needs one)
    bool is_admin = false;
    bool active = true;
    bool is_system = false;  // only taken from a system account's form
};

// Checks the form against `record` (id 0: a new account) and saves the account. Refused, in
// this order: "Username is required.", "Username is already taken.", the password length rule,
// "You cannot remove admin rights from your own account.", "You cannot disable your own
// account.". A disabled account or a new password ends the user's sign-ins, except
// `keep_sign_in` when one edits one's own account. Returns the saved account.
User save_user(const User& record, const UserForm& form, const User& me, std::int64_t keep_sign_in);

// Disables `target` and ends its sign-ins. Refused "You cannot delete your own account.".
void disable_user(User& target, const User& me);

}  // namespace quorvel::store::account_rules
