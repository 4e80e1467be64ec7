import { test } from "node:test";
import assert from "node:assert/strict";
import {
  minutesText, hoursText, costText, clockText, durationText, sizeText, checkedMinutes, barShare,
} from "../src/shared/formats.js";

test("each format on its table of cases", () => {
  const cases = [
    [checkedMinutes, 0, 25], [checkedMinutes, "x", 25], [checkedMinutes, 2, 5], [checkedMinutes, 500, 180],
    [checkedMinutes, 12.6, 13], [checkedMinutes, "12.6", 13], [checkedMinutes, "", 25], [checkedMinutes, -40, 5],
    [sizeText, 1200000000, "1.20 GB"], [sizeText, 640000000, "640 MB"], [sizeText, 999999999, "1000 MB"],
    [sizeText, 1000000000, "1.00 GB"],
    [minutesText, 45, "45m"], [minutesText, 75, "1h 15m"], [minutesText, 59.6, "1h 00m"], [minutesText, -3, "0m"],
    [minutesText, null, "0m"],
    [hoursText, 5400000, "1.5 h"], [hoursText, 0, "0.0 h"],
    [costText, 3.456, "$3.46"], [costText, 0, "$0.00"],
    [clockText, 1500000, "25:00"], [clockText, 245000, "4:05"], [clockText, 89600, "1:30"], [clockText, -5, "0:00"],
    [durationText, 65.9, "1:05"], [durationText, 0, "0:00"],
  ];
  for (const [f, input, want] of cases) assert.equal(f(input), want, `${f.name}(${input})`);
});

test("a bar's share is held between 2 and 100 per cent of the list's largest", () => {
  assert.equal(barShare(50, 100), 50);
  assert.equal(barShare(0, 100), 2);
  assert.equal(barShare(300, 100), 100);
  assert.equal(barShare(0.5, 0), 50);  // the largest counts as at least 1
});
