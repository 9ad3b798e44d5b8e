// Writes seed archives for the reader's fuzz target into a folder: our own format with a cheap
// key derivation (so the fuzzer gets past AES), stored and compressed, one and several members.
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/archive.h"

namespace qa = quorvel::archive;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_archive_seeds DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    qa::WriteOptions opt;
    opt.kdf_cycles_power = 1;
    opt.threads = 2;
    opt.sync = false;
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "INSERT INTO t VALUES (" + std::to_string(i) + ",'x');\n";
    std::vector<qa::MemberSource> members(3);
    members[0].name = "dump.sql";
    members[0].content = text;
    members[1].name = "empty";
    members[2].name = qa::ARCHIVE_META;
    members[2].content = "{\n  \"app\": \"quorvel\"\n}";
    const std::string dir = argv[1];
    qa::write_archive(dir + "/ours_lzma2.7z", members, "fuzz", true, opt);
    qa::write_archive(dir + "/ours_copy.7z", members, "fuzz", false, opt);
    members.resize(1);
    members[0].content = "hello";
    qa::write_archive(dir + "/ours_small.7z", members, "fuzz", false, opt);
    return 0;
}
