import { describe, expect, it } from "vitest";
import { caretAfterFormat, formatCode } from "../../src/format";

describe("formatCode", () => {
  const cases: [string, string][] = [
    // short input stays as typed, upper-cased
    ["", ""],
    ["el", "EL"],
    ["elvo", "ELVO"],
    // dash after the 4th character from the 5th on
    ["elvom", "ELVO-M"],
    ["elvomapl", "ELVO-MAPL"],
    // and after the 8th from the 9th on
    ["elvomapl9", "ELVO-MAPL-9"],
    // lower case with spaces instead of dashes, as typed by hand
    ["elvo mapl 9f05c2b4", "ELVO-MAPL-9F05C2B4"],
    // typed or pasted dashes vanish and come back at their places
    ["ELVO-MAPL-9f05c2b4", "ELVO-MAPL-9F05C2B4"],
    ["E-L-V-O-M", "ELVO-M"],
    ["ELVO-", "ELVO"],
    // anything but ASCII letters and digits goes, including non-ASCII letters
    [" é!elvo_ma\tpl#9ß", "ELVO-MAPL-9"],
    // only 16 letters and digits are kept
    ["abcdefghijklmnopqrstuvwxyz", "ABCD-EFGH-IJKLMNOP"],
  ];
  it.each(cases)("%j -> %j", (raw, want) => {
    expect(formatCode(raw)).toBe(want);
  });

  it("is stable when applied to its own output", () => {
    for (const [raw] of cases) expect(formatCode(formatCode(raw))).toBe(formatCode(raw));
  });
});

describe("caretAfterFormat", () => {
  // raw field text after an edit, the cursor in it, and where the cursor belongs once formatted
  const cases: [string, string, number, number][] = [
    ["typing at the end", "ELVO-MAPL-9F0", 13, 13],
    ["typed 5th character moves past the new dash", "ELVOM", 5, 6],
    ["letter typed inside the first group", "ELXVO-MAPL-9F05", 3, 3],
    ["letter typed inside the first group, before the dash", "ELVOX-MAPL-9F05", 5, 6],
    ["letter typed inside the second group", "ELVO-MAXPL-9F05", 8, 8],
    ["at the end of the second group", "ELVO-MAPLX-9F05", 10, 11],
    ["deleting a letter inside the code", "ELVO-MPL-9F05C2B4", 6, 6],
    ["deleting the dash keeps the cursor after the 4th character", "ELVOMAPL-9F05", 4, 4],
    ["lower case and spaces count only their letters", "elvo mapl", 9, 9],
    ["at the start", "XELVO-MAPL", 0, 0],
    ["after the 16th character nothing moves further", "ELVO-MAPL-9F05C2B4ZZ", 20, 18],
  ];
  it.each(cases)("%s", (_name, raw, caret, want) => {
    expect(caretAfterFormat(raw, caret)).toBe(want);
    // The cursor lies within the formatted text, behind the same letter or digit.
    const formatted = formatCode(raw);
    expect(want).toBeLessThanOrEqual(formatted.length);
    const before = raw.slice(0, caret).replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, 16);
    expect(formatted.slice(0, want).replace(/-/g, "")).toBe(before);
  });
});
