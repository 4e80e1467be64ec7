// The index page's root component; its tabs and controls land with the page's own work.
import { mount, useState, useEffect, commands, invoke, useEvent } from "../shared/index.js";

function Page() {
  const [info, setInfo] = useState(null);
  useEffect(() => {
    commands.appInfo().then(setInfo, () => {});
  }, []);
  useEvent("goto-tab", () => {});
  return <main class="dark" data-page="index">{info ? `v${info.version}` : null}</main>;
}

mount(Page);
