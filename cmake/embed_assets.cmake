# Writes an assembler file that includes every asset file with .incbin, and a C++ table naming
# them, so the executable carries its templates, static files and migrations.
# Inputs: ROOT (repository root), OUT_S, OUT_CPP, FILES (list of paths relative to ROOT).
string(REPLACE "|" ";" FILES "${FILES}")
set(asm "    .section .rodata\n")
set(table "")
set(i 0)
foreach(rel IN LISTS FILES)
  string(APPEND asm "    .global quorvel_asset_${i}\n    .balign 16\nquorvel_asset_${i}:\n    .incbin \"${ROOT}/${rel}\"\nquorvel_asset_${i}_end:\n    .byte 0\n    .global quorvel_asset_${i}_size\n    .balign 8\nquorvel_asset_${i}_size:\n    .quad quorvel_asset_${i}_end - quorvel_asset_${i}\n")
  string(APPEND decls "extern \"C\" const char quorvel_asset_${i}[];\nextern \"C\" const unsigned long long quorvel_asset_${i}_size;\n")
  string(APPEND table "    {\"${rel}\", quorvel_asset_${i}, &quorvel_asset_${i}_size},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${OUT_S}.tmp "${asm}")
file(WRITE ${OUT_CPP}.tmp "// Generated: the table of embedded assets.\n#include \"core/assets.h\"\n${decls}\nnamespace quorvel::core {\nconst EmbeddedAsset kEmbeddedAssets[] = {\n${table}    {nullptr, nullptr, nullptr}};\n}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT_S}.tmp ${OUT_S})
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT_CPP}.tmp ${OUT_CPP})
