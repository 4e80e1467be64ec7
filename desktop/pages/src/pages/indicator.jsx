// The computer-use indicator: which assistant is using the computer, its actions so far, Stop.
import { mount, useState, useEvent, useRef, invoke } from "../shared/index.js";
import { displayName, actionCount, countText, barText } from "./indicator_text.js";

const kStopRelease = 5000;

function Page() {
  const query = new URLSearchParams(location.search);
  const [name, setName] = useState(displayName(query.get("agent")));
  const [count, setCount] = useState(actionCount(query.get("actions")));
  const [stopping, setStopping] = useState(false);
  const timer = useRef(null);
  useEvent("computer-active", (payload) => {
    if (!payload || typeof payload !== "object" || Array.isArray(payload)) return;
    setName(displayName(payload.agent));
    setCount(actionCount(payload.actions));
  });
  const stop = () => {
    setStopping(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setStopping(false), kStopRelease);
    invoke("computer_stop_now").catch(() => setStopping(false));
  };
  return (
    <main class="indicator" data-page="indicator" title={barText(name, count)}>
      <span class="indicator-dot" />
      <span class="indicator-text">
        <b>{name}</b> is using this computer · {countText(count)}
      </span>
      <button type="button" class="indicator-stop" disabled={stopping} onClick={stop}>
        {stopping ? "Stopping…" : "Stop"}
      </button>
    </main>
  );
}

mount(Page);
