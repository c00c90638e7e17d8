# Reads a program's --help text as the command-line library prints it and
# writes one line per option: its spellings joined by '|', a tab, then "-"
# for a flag, "*" for an option that takes a value, or the choices of an
# option that takes one of a few words (separated by blanks). With
# -v want=commands it writes the names listed under "Subcommands:" instead.
#
# An option line is indented by two blanks; its names and value type come
# first, separated from the description by two or more blanks:
#   --format TEXT:{json,csv}    json (one object per line, ...) or csv
#   -v,--verbose Excludes: --quiet
/^[^ ]/ { in_commands = ($0 == "Subcommands:") }
/^$/ { in_commands = 0 }
want == "commands" && in_commands && /^  [^ -]/ { print $1 }
want != "commands" && /^  -/ {
  line = substr($0, 3)
  option_text = line
  if (match(line, /   */)) option_text = substr(line, 1, RSTART - 1)
  n = split(option_text, token, " ")
  names = token[1]
  gsub(",", "|", names)
  value = "-"
  if (n >= 2 && token[2] ~ /^[A-Z]+(:|$)/) {
    value = "*"
    if (match(token[2], /\{[^}]*\}/)) {
      value = substr(token[2], RSTART + 1, RLENGTH - 2)
      gsub(",", " ", value)
    }
  }
  print names "\t" value
}
