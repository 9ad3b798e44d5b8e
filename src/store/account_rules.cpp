// The user administration's rules (see account_rules.h).
#include "store/account_rules.h"

#include "store/db.h"

namespace quorvel::store::account_rules {

User save_user(const User& record, const UserForm& form, const User& me,
               std::int64_t keep_sign_in) {
    const bool is_new = record.id == 0;
    const bool is_self = !is_new && record.id == me.id;
    if (form.username.empty()) throw Refused("Username is required.");
    if (auto other = User::find_by_username(form.username); other && other->id != record.id)
        throw Refused("Username is already taken.");
    // A new account needs a password; an edit keeps the stored one when the field is empty.
    if ((is_new || !form.password.empty()) && !User::password_long_enough(form.password))
        throw Refused(User::password_rule_text());
    if (is_self && !form.is_admin)
        throw Refused("You cannot remove admin rights from your own account.");
    if (is_self && !form.active) throw Refused("You cannot disable your own account.");

    User u = record;
    u.username = form.username;
    u.full_name = form.full_name;
    u.is_admin = form.is_admin;
    u.active = form.active;
    if (me.is_system) u.is_system = form.is_system;
    if (!form.password.empty()) u.set_password(form.password);
    try {
        u.save();
    } catch (const StoreError& e) {
        // A concurrent save of the same name slipped between the check and the write.
        if (!e.is_constraint()) throw;
        throw Refused("Username is already taken.");
    }
    // A disabled account or a password set by an administrator ends the user's sign-ins (one's
    // own current one stays).
    if (!u.active || !form.password.empty())
        UserSession::end_all_for_user(u.id, is_self ? keep_sign_in : 0);
    return u;
}

void disable_user(User& target, const User& me) {
    if (target.id == me.id) throw Refused("You cannot delete your own account.");
    target.active = false;
    target.save();
    UserSession::end_all_for_user(target.id);
}

}  // namespace quorvel::store::account_rules
