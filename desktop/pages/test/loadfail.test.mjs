import { test } from "node:test";
import assert from "node:assert/strict";
import { quitText, retryTarget, whyText } from "../src/pages/loadfail_text.js";

test("only web addresses can be tried again", () => {
  for (const to of ["javascript:alert(1)", "JAVASCRIPT:alert(1)", "corvessa://open/today", "file:///etc/passwd",
    "data:text/html,x", " https://x.example", "", null, undefined, "https://"])
    assert.equal(retryTarget(to), null, String(to));
  assert.deepEqual(retryTarget("https://app.example:8443/dashboard?a=1"),
    { href: "https://app.example:8443/dashboard?a=1", host: "app.example:8443" });
});

test("the paragraph names the host and the reason", () => {
  const target = retryTarget("http://127.0.0.1:9/dashboard");
  assert.equal(whyText(target, "slow"), "127.0.0.1:9 took too long to answer. Try again in a moment.");
  assert.equal(whyText(target, "offline"),
    "This computer could not reach 127.0.0.1:9. Check the internet connection, then try again.");
  assert.equal(whyText(target, "anything"), whyText(target, "offline"));
  assert.equal(whyText(null, "slow"), null);
  // Markup in the address is a host name at most, and goes in as text.
  assert.equal(retryTarget("https://<b>x</b>/"), null);
});

test("where no tray icon shows, the advice to quit names the window's menu", () => {
  assert.equal(quitText("menu"),
    "If the window stays empty after that, quit Corvessa from the Corvessa menu of this window and open it again.");
  for (const other of [null, "", "tray", "MENU"]) assert.equal(quitText(other), null, String(other));
});
