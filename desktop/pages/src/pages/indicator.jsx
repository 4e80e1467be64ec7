// The computer-use indicator page's root component; its controls land with the page's own work.
import { mount, useState, useEvent } from "../shared/index.js";

function Page() {
  const [active, setActive] = useState(null);
  useEvent("computer-active", setActive);
  return <main class="dark" data-page="indicator">{active ? active.agent : null}</main>;
}

mount(Page);
