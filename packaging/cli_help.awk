# Reads the text quarlex-cli prints for --help (the top level or one
# command's) and writes it as records, one per line, fields separated by a
# tab, for cli_docs.sh:
#   D text        a line of the description above the usage line
#   U text        the usage line, without "Usage: "
#   S name        a list section begins: Positionals, Options, Subcommands
#   I usage desc   an item of that section: "-C,--directory DIR", its text
#   F text        a line of the free text after the lists (may be empty)
# An item's text continued on further lines is joined into one.
function flush() {
  if (have_item) print "I\t" usage "\t" desc
  have_item = 0
}
function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}
BEGIN { state = "description" }
{
  sub(/\r$/, "")
  line = $0
  if (state == "description") {
    if (line ~ /^Usage: /) {
      print "U\t" substr(line, 8)
      state = "between"
    } else if (trim(line) != "") {
      print "D\t" trim(line)
    }
    next
  }
  if (state == "section") {
    if (line ~ /^  [^ ]/) {
      flush()
      item = substr(line, 3)
      if (match(item, /   *[^ ]/)) {
        usage = substr(item, 1, RSTART - 1)
        desc = trim(substr(item, RSTART))
      } else {
        usage = trim(item)
        desc = ""
      }
      have_item = 1
      next
    }
    if (line ~ /^      *[^ ]/ && have_item) {
      desc = trim(desc " " trim(line))
      next
    }
    flush()
    state = "between"
  }
  if (state == "between") {
    if (line ~ /^(Positionals|Options|Subcommands):$/) {
      print "S\t" substr(line, 1, length(line) - 1)
      state = "section"
      next
    }
    if (trim(line) == "") next
    state = "free"
  }
  if (state == "free") print "F\t" line
}
END { flush() }
