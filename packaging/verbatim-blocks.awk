# Keeps the tables and examples of a program's --help as they are laid out
# in the manual page that help2man made from it. help2man fills the lines
# under a heading ("Example:", "Type keywords of a schema ...:") into
# paragraphs, which runs two example commands together and breaks the
# columns of a table; here the body of each such subsection is replaced by
# the help's own lines, unfilled.
#
#   awk -f verbatim-blocks.awk HELP-TEXT PAGE > NEW-PAGE
#
# A block is a heading line of the help (it begins in the first column and
# ends with ':') followed by lines indented by two blanks that are no
# option ("  -x"); it runs to the next such heading, a blank line, the
# usage line or the end. The usage, option and command lists are help2man's to lay out.
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  sub(/^[.']/, "\\\\\\&&", s)
  return s
}
function unesc(s) {
  gsub(/\\-/, "-", s)
  gsub(/\\e/, "\\", s)
  return s
}
FNR == NR {
  line[++lines] = $0
  next
}
FNR == 1 {
  # Find the blocks of the help.
  for (i = 1; i <= lines; i++) {
    h = line[i]
    if (h !~ /^[^ ].*:$/ || h ~ /^(Usage|Options|Positionals|Subcommands):$/) continue
    if (i == lines || line[i + 1] !~ /^  [^ -]/) continue
    body = ""
    for (j = i + 1; j <= lines && line[j] != "" && line[j] !~ /^[^ ].*:$/ && line[j] !~ /^Usage:/; j++)
      body = body esc(line[j]) "\n"
    block[h] = body
  }
}
skipping && /^\.(SS|SH) / { skipping = 0 }
skipping { next }
/^\.SS "/ {
  title = unesc(substr($0, 6, length($0) - 6))
  print
  if (title in block) {
    printf ".nf\n%s.fi\n", block[title]
    skipping = 1
  }
  next
}
{ print }
