// White space and line terminators trimmed from both ends of an address or a
// search: every Zs space (no-break space included), tab, vertical tab, form
// feed, U+FEFF, LF, CR, U+2028 and U+2029. That is exactly the set the
// built-in trim removes, in linear time; a pattern anchored at the end would
// retry every long inner run of blanks and take quadratic time on a paste.
export function trimText(text: string): string {
  return text.trim();
}

// Locale-independent default lower-casing.
export function lowerText(text: string): string {
  return text.toLowerCase();
}
