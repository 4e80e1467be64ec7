// Writes the built pages as a C++ source: every file of the output folder as a byte array, and
// the SHA-256 digest of every script for the content-security policy. The source is rewritten
// only when its text changes, so an unchanged page build recompiles nothing.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync, writeFileSync, existsSync } from "node:fs";
import { join, relative, extname } from "node:path";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node embed.mjs DIST OUT.cpp");
  process.exit(2);
}

const mimes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
  ".png": "image/png", ".json": "application/json" };

function walk(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

const files = walk(dist).map((full) => ({ path: "/" + relative(dist, full).split("\\").join("/"), bytes: readFileSync(full) }));
const lines = [
  "// Made by desktop/pages/embed.mjs from the page build. Do not edit.",
  '#include "desktop/src/app/embedded_pages.hpp"',
  "",
  "namespace pellakin::desktop {",
  "namespace {",
];
files.forEach((f, i) => {
  const bytes = [...f.bytes].map((b) => String(b));
  lines.push(`const unsigned char kPageFile${i}[] = {`);
  for (let at = 0; at < bytes.length; at += 24) lines.push("  " + bytes.slice(at, at + 24).join(",") + ",");
  if (bytes.length === 0) lines.push("  0,");
  lines.push("};");
});
lines.push("}  // namespace", "", "PageTable embedded_pages() {", "  PageTable t;");
files.forEach((f, i) => {
  const mime = (mimes[extname(f.path)] || "application/octet-stream") + (extname(f.path) === ".html" ? "; charset=utf-8" : "");
  lines.push(`  t.files.push_back({"${f.path}", "${mime}", std::string_view(reinterpret_cast<const char*>(kPageFile${i}), ${f.bytes.length})});`);
});
for (const f of files.filter((f) => extname(f.path) === ".js")) {
  const digest = createHash("sha256").update(f.bytes).digest("base64");
  lines.push(`  t.script_digests.push_back("'sha256-${digest}'");`);
}
lines.push("  return t;", "}", "", "}  // namespace pellakin::desktop", "");
const text = lines.join("\n");
if (!existsSync(out) || readFileSync(out, "utf8") !== text) writeFileSync(out, text);
