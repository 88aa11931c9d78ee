// Setup codes are shown as XXXX-XXXX-XXXXXXXX whatever the user typed or pasted: separators and
// stray characters go, letters become upper case, and the dashes sit at fixed places.
export const codeFieldMaxLength = 18;
// The shortest formatted code worth sending for a check (XXXX-XXXX-XXXX).
export const minCheckableCodeLength = 14;

export function formatCode(raw: string): string {
  const chars = raw.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
  if (chars.length <= 4) return chars;
  if (chars.length <= 8) return `${chars.slice(0, 4)}-${chars.slice(4)}`;
  return `${chars.slice(0, 4)}-${chars.slice(4, 8)}-${chars.slice(8, 16)}`;
}

// Where the cursor belongs after formatting: behind the same letter or digit it was behind in the
// raw text, so that an edit in the middle of the code does not send the cursor to the end.
export function caretAfterFormat(raw: string, caret: number): number {
  const kept = Math.min(raw.slice(0, Math.max(0, caret)).replace(/[^A-Za-z0-9]/g, "").length, 16);
  return kept + (kept > 4 ? 1 : 0) + (kept > 8 ? 1 : 0);
}
