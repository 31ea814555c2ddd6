# Writes the C++ table of Unicode simple case folding from the Unicode Character Database's
# CaseFolding.txt: the common (C) and simple (S) mappings, which keep one code point for one.
# Output: "{from, to}," lines, ascending by the code point folded.

function hex(text,    i, n, d) {
  n = 0
  for (i = 1; i <= length(text); i++) {
    d = index("0123456789ABCDEF", toupper(substr(text, i, 1)))
    if (d == 0) { print "bad hexadecimal number: " text > "/dev/stderr"; exit 1 }
    n = n * 16 + d - 1
  }
  return n
}

BEGIN { FS = ";"; last = -1 }

/^# CaseFolding-/ { version = $0; sub(/^# CaseFolding-/, "", version); sub(/\.txt.*/, "", version) }

/^[0-9A-F]/ {
  status = $2
  gsub(/[ \t]/, "", status)
  if (status != "C" && status != "S") next
  code = $1; mapping = $3
  gsub(/[ \t]/, "", code); gsub(/[ \t]/, "", mapping)
  from = hex(code)
  if (from <= last) { print "CaseFolding.txt is not in code point order at " code > "/dev/stderr"; exit 1 }
  last = from
  lines[++count] = sprintf("{0x%x, 0x%x},", from, hex(mapping))
}

END {
  if (version == "") { print "CaseFolding.txt has no version line" > "/dev/stderr"; exit 1 }
  if (count == 0) { print "CaseFolding.txt held no mappings" > "/dev/stderr"; exit 1 }
  printf "// Generated from the Unicode Character Database %s by cmake/case_folding_table.awk.\n", version
  for (i = 1; i <= count; i++) print lines[i]
}
