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
