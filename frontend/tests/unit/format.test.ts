import { describe, expect, it } from "vitest";
import { formatCode } from "../../src/format";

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
