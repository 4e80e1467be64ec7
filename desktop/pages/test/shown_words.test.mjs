import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

// The local pages are read on Linux: they speak of this computer, its tray icon and its
// settings, never of a Mac, a menu bar or System Settings.
const root = new URL("..", import.meta.url).pathname;
const kMacWords = /\bMac\b|\bmacOS\b|menu bar|system settings|option\+/i;

function pageSources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? pageSources(path) : [path];
  });
}

test("no page source names the Mac, its menu bar or its settings", () => {
  const files = [
    ...pageSources(join(root, "src")),
    ...readdirSync(root).filter((n) => n.endsWith(".html")).map((n) => join(root, n)),
  ];
  assert.ok(files.some((f) => f.endsWith("deploy.jsx")) && files.some((f) => f.endsWith("loadfail.html")));
  const found = files.flatMap((file) =>
    readFileSync(file, "utf8").split("\n").map((line, i) => [file, i + 1, line])
      .filter(([, , line]) => kMacWords.test(line))
      .map(([f, n, line]) => `${f.slice(root.length)}:${n}: ${line.trim()}`));
  assert.deepEqual(found, []);
});
