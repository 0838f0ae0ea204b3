// White space and line terminators trimmed from both ends of an address or a
// search: every Zs space (no-break space included), tab, vertical tab, form
// feed, U+FEFF, LF, CR, U+2028 and U+2029.
const EDGE_SPACE = /^[\p{Zs}\t\v\f\uFEFF\n\r\u2028\u2029]+|[\p{Zs}\t\v\f\uFEFF\n\r\u2028\u2029]+$/gu;

export function trimText(text: string): string {
  return text.replace(EDGE_SPACE, '');
}

// Locale-independent default lower-casing.
export function lowerText(text: string): string {
  return text.toLowerCase();
}
