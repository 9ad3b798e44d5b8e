// The pieces that the splitter comparisons glue together: quotes, escapes, comment openers and
// closers of both engines, executable comments, dollar quotes, parentheses, semicolons, string
// prefixes, numbers, words and DELIMITER lines. No CREATE, so no procedural bodies (the
// reference splitter does not know them).
#pragma once

#include <string_view>

namespace quorvel::sqltext::reference {

inline constexpr std::string_view kFragments[] = {
    " ",
    "\n",
    "\t",
    "\r",
    ";",
    "'",
    "\"",
    "`",
    "\\",
    "--",
    "-- ",
    "-",
    "#",
    "# ",
    "/*",
    "*/",
    "/",
    "*",
    "(",
    ")",
    "$$",
    "$a$",
    "$",
    "$1",
    "a",
    "E",
    "e",
    "N",
    "B",
    "X",
    "U",
    "&",
    "1",
    ".",
    "\xC3\xA9",
    "select",
    "x = 1",
    "/*!",
    "/*M!",
    "40101",
    "''",
    "\x01",
    ";;",
    "//",
    "DELIMITER ",
    "\nDELIMITER //\n",
    "\nDELIMITER ;\n",
    "delimiter $$\n",
    "DELIMITER ;;",
    "E'",
    "U&'",
    "--\x01",
    "\\G",
    "g",
};

}  // namespace quorvel::sqltext::reference
