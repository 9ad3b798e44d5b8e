// The `archive` command group of the quorvel executable. It lets an operator make, list,
// check and unpack backup archives by hand; the password is never taken from the command
// line (it would show in process lists), only from the environment or a hidden prompt.

#include "archive/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "archive/archive.h"
#include "core/prompt.h"

namespace quorvel::archive {
namespace {

// Wires four subcommands to the archive writer and reader and turns their failures into an exit
// status. Registration only binds options to one shared argument block; the work happens in the
// callbacks, while the command line is parsed. Each callback runs inside guarded, gets its
// password from password_for, and then either calls write_archive or builds an ArchiveReader and
// uses it. A non-empty environment variable is taken as it stands, without a prompt or a repeat.
std::string password_for(bool confirm) {
    if (const char* env = std::getenv("QUORVEL_ARCHIVE_PASSWORD"); env && *env) return env;
    std::string pw = core::read_hidden_from_terminal("Archive password: ");
    // Only create asks for the repeat: a mistyped password there would lock the operator out of
    // the new archive, so the two entries must match before anything is written.
    if (confirm && core::read_hidden_from_terminal("Repeat password: ") != pw)
        throw ArchiveError(FailureKind::invalid_input, "the passwords do not match");
    if (pw.empty()) throw ArchiveError(FailureKind::invalid_input, "no password given");
    return pw;
}

// Runs a command body; any failure becomes one line on stderr and exit status 1.
template <typename F>
void guarded(F&& body) {
    try {
        body();
    } catch (const ArchiveError& e) {
        std::cerr << "quorvel archive: " << e.what() << "\n";
        // Carries exit status 1 out through CLI11's parse call to the code that handles parse
        // errors.
        throw CLI::RuntimeError(1);
    } catch (const std::exception& e) {
        std::cerr << "quorvel archive: " << e.what() << "\n";
        throw CLI::RuntimeError(1);
    }
}

std::string format_time(const std::optional<std::int64_t>& t) {
    // Nineteen blanks equal the width of a formatted time (10 for the date, 1 space, 8 for the
    // clock), so the size and name columns stay aligned.
    if (!t) return std::string(19, ' ');
    std::time_t tt = static_cast<std::time_t>(*t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

void register_archive_commands(CLI::App& app) {
    CLI::App* archive =
        app.add_subcommand("archive", "Create, list, test or extract a backup archive");
    // Exactly one subcommand may run, so list, test and extract can bind their archive path to the
    // same field without a clash.
    archive->require_subcommand(1);

    struct Args {
        std::string out, file, to;
        std::vector<std::string> inputs;
        bool compress = false;
    };
    // The option bindings and callbacks are used after this function has returned. Each callback
    // therefore captures the shared_ptr by value and keeps the block alive.
    auto args = std::make_shared<Args>();

    CLI::App* create = archive->add_subcommand("create", "Pack files into an encrypted archive");
    create->add_option("OUT", args->out, "Archive to write (.7z)")->required();
    create->add_option("FILE", args->inputs, "Files to add, in order")->required();
    create->add_flag("--compress", args->compress, "Compress with LZMA2 (otherwise store)");
    create->callback([args] {
        guarded([&] {
            std::vector<MemberSource> members;
            for (const auto& f : args->inputs) {
                MemberSource m;
                m.file = f;
                // Only the last path component is kept: data/day1/dump.sql becomes dump.sql. Two
                // inputs with the same file name in different folders thus give two members of the
                // same name.
                m.name = std::filesystem::path(f).filename().string();
                members.push_back(std::move(m));
            }
            write_archive(args->out, members, password_for(true), args->compress);
            std::cout << "Created " << args->out << " (" << std::filesystem::file_size(args->out)
                      << " bytes)\n";
        });
    });

    CLI::App* list = archive->add_subcommand("list", "List the members of an archive");
    list->add_option("FILE", args->file, "Archive")->required();
    list->callback([args] {
        guarded([&] {
            ArchiveReader reader(args->file, password_for(false));
            for (const auto& e : reader.entries()) {
                std::printf("%s  %14llu  %s%s\n", format_time(e.mtime_unix).c_str(),
                            static_cast<unsigned long long>(e.size), e.name.c_str(),
                            e.is_directory ? "/"
                            : e.is_link    ? " (link)"
                                           : "");
            }
        });
    });

    CLI::App* test = archive->add_subcommand("test", "Check every member of an archive");
    test->add_option("FILE", args->file, "Archive")->required();
    test->callback([args] {
        guarded([&] {
            ArchiveReader reader(args->file, password_for(false));
            reader.test();
            std::uint64_t total = 0;
            for (const auto& e : reader.entries()) total += e.size;
            std::cout << "OK: " << reader.entries().size() << " members, " << total << " bytes\n";
        });
    });

    CLI::App* extract = archive->add_subcommand("extract", "Unpack an archive into a folder");
    extract->add_option("FILE", args->file, "Archive")->required();
    extract->add_option("--to", args->to, "Target folder")->required();
    extract->callback([args] {
        guarded([&] {
            ArchiveReader reader(args->file, password_for(false));
            auto written = reader.extract(args->to);
            std::cout << "Extracted " << written.size() << " files into " << args->to << "\n";
        });
    });
}

}  // namespace quorvel::archive
