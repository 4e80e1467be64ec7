// The load-failure page: says why the app did not load and offers the address again. It calls
// no command and loads no shared module.
const query = new URLSearchParams(location.search);
const to = query.get("to") || "";
if (query.get("why") === "slow") {
  document.getElementById("why").textContent = "The service answered, but the page took too long to load.";
}
const retry = document.getElementById("retry");
if (/^https?:\/\//i.test(to)) retry.href = to;
else retry.remove();
