// The load-failure page: says why the app did not open and offers the address again. It calls
// no command and loads no shared module. Texts go in as text, never as markup.
import { quitText, retryTarget, whyText } from "./loadfail_text.js";

const query = new URLSearchParams(location.search);
const target = retryTarget(query.get("to"));
const text = whyText(target, query.get("why"));
if (text) document.getElementById("why").textContent = text;
const quit = quitText(query.get("quit"));
if (quit) document.getElementById("quit").textContent = quit;

const retry = document.getElementById("retry");
if (!target) {
  retry.hidden = true;
} else {
  retry.focus();
  retry.addEventListener("click", () => {
    retry.disabled = true;
    retry.textContent = "Trying…";
    location.href = target.href;
    // Still here after 15 s: another try may be asked for.
    setTimeout(() => {
      retry.disabled = false;
      retry.textContent = "Try again";
    }, 15000);
  });
}
