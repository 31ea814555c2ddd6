# Writes the C++ table of the code points the quoted form escapes, from the Unicode Character
# Database: UnicodeData.txt (general categories) and DerivedCoreProperties.txt (Grapheme_Extend).
# Escaped: unassigned code points (Cn), controls (Cc), format characters (Cf), surrogates (Cs),
# private use (Co), separators (Zs, Zl, Zp) but the plain space U+0020, spacing combining
# marks (Mc), and everything that extends a grapheme (Mn, Me and the few others Unicode adds).
# Output: ranges of such code points, ascending, as "{first, last}," lines.

function hex(text,    i, n, d) {
  n = 0
  for (i = 1; i <= length(text); i++) {
    d = index("0123456789ABCDEF", toupper(substr(text, i, 1)))
    if (d == 0) { print "bad hexadecimal number: " text > "/dev/stderr"; exit 1 }
    n = n * 16 + d - 1
  }
  return n
}

function add(lo, hi) {
  count++
  first[count] = lo
  last[count] = hi
}

BEGIN { FS = ";"; escaped_categories = " Cc Cf Cs Co Zs Zl Zp Mc "; next_assigned = 0 }

FILENAME ~ /UnicodeData/ {
  cp = hex($1)
  if ($2 ~ /, First>$/) { range_start = cp; next }
  lo = ($2 ~ /, Last>$/) ? range_start : cp
  if (lo > next_assigned) add(next_assigned, lo - 1)  # a gap: unassigned
  if (index(escaped_categories, " " $3 " ") && lo != 32) add(lo, cp)
  next_assigned = cp + 1
  next
}

/^# DerivedCoreProperties-/ { version = $0; sub(/^# DerivedCoreProperties-/, "", version); sub(/\.txt.*/, "", version) }

/^[0-9A-F]/ {
  split($1, bounds, /\.\./)
  property = $2
  sub(/#.*/, "", property)
  gsub(/[ \t]/, "", property)
  if (property != "Grapheme_Extend") next
  gsub(/[ \t]/, "", bounds[1])
  gsub(/[ \t]/, "", bounds[2])
  add(hex(bounds[1]), bounds[2] == "" ? hex(bounds[1]) : hex(bounds[2]))
}

END {
  if (next_assigned <= 1114111) add(next_assigned, 1114111)
  if (version == "") { print "DerivedCoreProperties.txt has no version line" > "/dev/stderr"; exit 1 }
  # Sort by first code point (insertion sort: the lists arrive nearly sorted) and merge overlaps.
  for (i = 2; i <= count; i++) {
    f = first[i]; l = last[i]
    for (j = i - 1; j >= 1 && first[j] > f; j--) { first[j + 1] = first[j]; last[j + 1] = last[j] }
    first[j + 1] = f; last[j + 1] = l
  }
  printf "// Generated from the Unicode Character Database %s by cmake/printable_table.awk.\n", version
  merged_lo = first[1]; merged_hi = last[1]
  for (i = 2; i <= count + 1; i++) {
    if (i <= count && first[i] <= merged_hi + 1) {
      if (last[i] > merged_hi) merged_hi = last[i]
      continue
    }
    printf "{0x%x, 0x%x},\n", merged_lo, merged_hi
    if (i <= count) { merged_lo = first[i]; merged_hi = last[i] }
  }
}
