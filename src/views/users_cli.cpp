// The administrative command `create-user`: how the first account is made on a server reached
// over the network, and how an operator resets a forgotten password. It only ever adds rights
// and re-enables the account; it never removes a right.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/password.h"
#include "core/prompt.h"
#include "store/db.h"
#include "store/records.h"
#include "views/views.h"

namespace quorvel::views {

namespace {

struct CreateUserOptions {
    std::string username;
    std::string name;
    bool admin = false;
    bool system = false;
    std::string password;
};

// A refused command; its message is printed and the program exits with status 1.
class CommandFailed : public core::Error {
  public:
    explicit CommandFailed(const std::string& message)
        : core::Error(message, core::codes::bad_request, 400) {}
    const char* type_name() const noexcept override { return "CommandFailed"; }
};

void create_user(const CreateUserOptions& o) {
    std::string password = o.password;
    if (password.empty()) {
        password = core::read_hidden_from_stdin("Password: ");
        std::string again = core::read_hidden_from_stdin("Repeat password: ");
        if (password != again) throw CommandFailed("Passwords do not match.");
    }
    if (!store::User::password_long_enough(password))
        throw CommandFailed(store::User::password_rule_text());

    prepare_store();
    store::UnitOfWork uow;
    auto found = store::User::find_by_username(o.username);
    bool created = !found;
    store::User u = found ? *found : store::User{};
    if (created) {
        u.username = o.username;
        u.is_admin = false;
        u.is_system = false;
    }
    if (!o.name.empty()) u.full_name = o.name;
    if (o.admin || o.system) u.is_admin = true;
    if (o.system) u.is_system = true;
    u.active = true;
    u.set_password(password);
    u.save();
    store::UserSession::end_all_for_user(u.id);  // a reset password ends every sign-in
    uow.commit();
    std::cout << (created ? "User created: " : "User updated: ") << u.username << std::endl;
}

}  // namespace

void register_user_commands(CLI::App& cli) {
    auto opts = std::make_shared<CreateUserOptions>();
    CLI::App* cmd = cli.add_subcommand("create-user",
                                       "Create a user, or reset the password of an existing one");
    cmd->add_option("username", opts->username)->required();
    cmd->add_option("--name", opts->name, "Full name");
    cmd->add_flag("--admin", opts->admin, "Customer admin");
    cmd->add_flag("--system", opts->system,
                  "Quorvel team account (cannot be changed by customer admins)");
    cmd->add_option("--password", opts->password, "Leave empty to type it at a hidden prompt");
    cmd->callback([opts] {
        try {
            create_user(*opts);
        } catch (const core::Error& e) {  // refused, misconfigured, or the store failed
            std::cerr << e.what() << std::endl;
            throw CLI::RuntimeError(1);
        }
    });
}

}  // namespace quorvel::views
